"""The local update server for every network test and the demo.

Everything listens on 127.0.0.1 with ports chosen by the system. See README.md beside this
file for the route format and the standalone mode used by the C++ tests.
"""
import argparse
import base64
import datetime
import gzip
import http.server
import json
import os
import selectors
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

LOOPBACK = "127.0.0.1"


class TestCA:
    """A throw-away CA (ca.pem) and a server certificate signed by it (server.pem,
    server.key) for `hosts` plus "localhost" and 127.0.0.1. Files already in `directory`
    for the same names are reused."""

    def __init__(self, directory, hosts=()):
        self.dir = os.path.abspath(directory)
        self.hosts = sorted(set(hosts) | {"localhost"})
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.cert_file = os.path.join(self.dir, "server.pem")
        self.key_file = os.path.join(self.dir, "server.key")
        os.makedirs(self.dir, exist_ok=True)
        marker = os.path.join(self.dir, "hosts.txt")
        wanted = "\n".join(self.hosts)
        if os.path.exists(self.cert_file) and os.path.exists(marker):
            with open(marker) as f:
                if f.read() == wanted:
                    return
        # Wine's certificate checks misread an ECDSA signature whose r or s is shorter
        # than the curve's 32 bytes (about one certificate in a hundred): such a pair is
        # made again, so that the Windows tests never meet one.
        for _ in range(50):
            self._generate()
            if all(_full_length_ecdsa(os.path.join(self.dir, name))
                   for name in ("ca.pem", "server.pem")):
                break
        with open(marker, "w") as f:
            f.write(wanted)

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), cwd=self.dir, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def _generate(self):
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem",
                      "-days", "3650", "-subj", "/CN=Korval Test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                      "-subj", "/CN=" + self.hosts[0])
        names = ",".join(["DNS:" + h for h in self.hosts] + ["IP:127.0.0.1"])
        with open(os.path.join(self.dir, "server.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid\n"
                    "subjectAltName=" + names + "\n")
        self._openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "server.pem", "-days", "825",
                      "-extfile", "server.ext")


def _der_item(data, at):
    """(tag, start of contents, length of contents) of the DER item at `at`."""
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, length


def _full_length_ecdsa(pem_file):
    """Whether the certificate's P-256 signature has an r and an s of 32 bytes each."""
    der = subprocess.run(["openssl", "x509", "-in", pem_file, "-outform", "DER"],
                         check=True, capture_output=True).stdout
    _, at, _ = _der_item(der, 0)          # Certificate
    for _ in range(2):                    # tbsCertificate, signatureAlgorithm
        _, start, length = _der_item(der, at)
        at = start + length
    _, at, _ = _der_item(der, at)         # signatureValue (BIT STRING)
    _, at, _ = _der_item(der, at + 1)     # after its unused-bits byte: SEQUENCE {r, s}
    for _ in range(2):
        _, start, length = _der_item(der, at)
        if len(der[start:start + length].lstrip(b"\0")) != 32:
            return False
        at = start + length
    return True


def route_body(route):
    """The bytes a route sends as its body (before any gzip)."""
    if "file" in route:
        with open(route["file"], "rb") as f:
            return f.read()
    if "body_b64" in route:
        return base64.b64decode(route["body_b64"])
    return route.get("body", "").encode("utf-8")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _path_only(self):
        # A proxy forwarding a plain http request sends the absolute form.
        path = self.path
        for scheme in ("http://", "https://"):
            if path.startswith(scheme):
                slash = path.find("/", len(scheme))
                path = path[slash:] if slash >= 0 else "/"
        return path

    def _record(self, path):
        entry = {"method": self.command, "path": path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "http_version": self.request_version,
                 "peer": "%s:%d" % self.client_address[:2], "at": time.monotonic(),
                 "tls_resumed": getattr(self.connection, "session_reused", None)}
        self.server.owner._record(entry)

    def _answer(self):
        path = self._path_only()
        self._record(path)
        route = self.server.owner._route(path)
        if route is None:
            route = {"status": 404, "body": "404 page not found\n"}
        if self.command == "HEAD" and "head" in route:
            route = route["head"]
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        self._send(route, body_wanted=self.command != "HEAD")

    def _send(self, route, body_wanted):
        status = int(route.get("status", 200))
        headers = dict(route.get("headers", {}))
        body = route_body(route)
        length = len(body)
        if route.get("ranges") or route.get("ignore_range"):
            headers.setdefault("Accept-Ranges", "bytes")
        if route.get("last_modified"):
            headers["Last-Modified"] = route["last_modified"]
        rng = self.headers.get("Range", "")
        if route.get("ranges") and not route.get("ignore_range") and rng.startswith("bytes="):
            start_text = rng[len("bytes="):].split("-", 1)[0]
            start = int(start_text) if start_text.isdigit() else 0
            if start >= length:
                status, body = 416, b""
                headers["Content-Range"] = "bytes */%d" % length
            else:
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (start, length - 1, length)
                body = body[start:]
            length = len(body)
        if route.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", ""):
            body = gzip.compress(body)
            length = len(body)
            headers["Content-Encoding"] = "gzip"

        self.send_response_only(status, route.get("reason"))
        self.send_header("Date", self.date_time_string())
        for name, value in headers.items():
            self.send_header(name, value)
        for name, value in route.get("extra_headers", []):
            self.send_header(name, value)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        elif "Content-Length" not in headers:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        if not body_wanted:
            return
        cut = route.get("cut_after")
        if cut is not None:
            self.wfile.write(body[:int(cut)])
            self.wfile.flush()
            if route.get("stall_ms"):
                time.sleep(route["stall_ms"] / 1000.0)
            self.close_connection = True
            return
        self.wfile.write(body)

    def do_GET(self):
        self._answer()

    def do_HEAD(self):
        self._answer()

    def do_POST(self):
        self._answer()


# socketserver listens with a backlog of 5: a program opening several connections at once on
# a loaded machine then has a SYN dropped and waits a second for the retry.
LISTEN_BACKLOG = 128


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, owner, context):
        self.owner = owner
        self.context = context
        self.live = set()
        self.live_lock = threading.Lock()
        super().__init__((LOOPBACK, 0), _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake happens here, on the connection's own thread, so that a slow or
        # failing client never holds up the accepting loop.
        conn = request
        try:
            if self.context is not None:
                request.settimeout(10)
                conn = self.context.wrap_socket(request, server_side=True)
                conn.settimeout(None)
            with self.live_lock:
                self.live.add(conn)
            _Handler(conn, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            with self.live_lock:
                self.live.discard(conn)
            try:
                conn.close()
            except OSError:
                pass

    def close_live(self):
        with self.live_lock:
            conns = list(self.live)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class UpdateServer:
    """A threaded HTTP/1.1 server on 127.0.0.1 (HTTPS with the test CA's server
    certificate, or plain with tls=False). Routes map exact request paths to what to answer;
    every request is recorded in `.requests`."""

    def __init__(self, ca=None, tls=True, routes=None, log_file=None):
        context = None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(ca.cert_file, ca.key_file)
            context.set_alpn_protocols(["http/1.1"])
        self.tls = tls
        self.requests = []
        self._lock = threading.Lock()
        self._routes = dict(routes or {})
        self._routes_source = None
        self._log_file = log_file
        self._server = _Server(self, context)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()

    def url(self, path="/"):
        return "%s://127.0.0.1:%d%s" % ("https" if self.tls else "http", self.port, path)

    def set_routes(self, routes):
        with self._lock:
            self._routes = dict(routes)

    def watch_routes_file(self, path):
        """Takes the routes from a JSON file, read again whenever its content changes."""
        self._routes_source = [path, None]

    def clear_requests(self):
        with self._lock:
            self.requests.clear()

    def _route(self, path):
        with self._lock:
            if self._routes_source is not None:
                self._reload_routes()
            return self._routes.get(path)

    def _reload_routes(self):
        # Compared by content: a rewrite within one clock tick keeps the same mtime.
        path, seen = self._routes_source
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return
        if data == seen:
            return
        try:
            self._routes = json.loads(data)
            self._routes_source[1] = data
        except ValueError:
            pass  # half-written: the next request tries again

    def _record(self, entry):
        with self._lock:
            self.requests.append(entry)
            if self._log_file:
                with open(self._log_file, "a") as f:
                    f.write(json.dumps(entry) + "\n")

    def stop(self):
        self._server.shutdown()
        self._server.close_live()
        self._server.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server.owner
        sock = self.request
        sock.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                return
            head += chunk
            if len(head) > 65536:
                return
        head_text, rest = head.split(b"\r\n\r\n", 1)
        lines = head_text.decode("latin-1").split("\r\n")
        method, target = (lines[0].split(" ") + ["", ""])[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        with proxy._lock:
            proxy.requests.append({"method": method, "target": target,
                                   "headers": dict(headers)})
        if proxy.auth is not None:
            expected = "Basic " + base64.b64encode(proxy.auth.encode()).decode()
            if headers.get("proxy-authorization") != expected:
                sock.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"korval\"\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
        try:
            if method == "CONNECT":
                with proxy._lock:
                    proxy.connects.append(target)
                upstream = socket.create_connection((LOOPBACK, proxy.target_port), timeout=30)
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
            else:
                # A plain request in absolute form goes to the plain server, unchanged.
                upstream = socket.create_connection(
                    (LOOPBACK, proxy.http_target_port or proxy.target_port), timeout=30)
                upstream.sendall(head)
        except OSError:
            sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            return
        with upstream:
            _pump(sock, upstream)


def _pump(a, b):
    """Copies bytes both ways until either side closes."""
    # Small writes (an HTTP/2 preface, SETTINGS) must not wait for delayed ACKs in here.
    for sock in (a, b):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    a.settimeout(None)
    b.settimeout(None)
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ, b)
    sel.register(b, selectors.EVENT_READ, a)
    try:
        while True:
            ready = sel.select(timeout=120)
            if not ready:
                return  # idle for two minutes: give up on the tunnel
            for key, _ in ready:
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    return
                key.data.sendall(data)
    except OSError:
        return
    finally:
        sel.close()


class _ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, owner):
        self.owner = owner
        super().__init__((LOOPBACK, 0), _ProxyHandler)


class ConnectProxy:
    """An HTTP forward proxy on 127.0.0.1. CONNECT to any host:port is tunnelled to
    127.0.0.1:target_port (recorded in `.connects`); a plain request goes to
    http_target_port. With auth="user:password" it answers 407 without those
    credentials."""

    def __init__(self, target_port, auth=None, http_target_port=None):
        self.target_port = target_port
        self.http_target_port = http_target_port
        self.auth = auth
        self.connects = []
        self.requests = []
        self._lock = threading.Lock()
        self._server = _ProxyServer(self)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def client_env(proxy_url, ca_file, **extra):
    """This process's environment for a client run through `proxy_url` trusting `ca_file`
    alone: no other proxy, trust or transfer setting of the caller's leaks in."""
    env = dict(os.environ, HTTPS_PROXY=proxy_url, SSL_CERT_FILE=ca_file)
    for key in ("https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                "ALL_PROXY", "all_proxy", "SSL_CERT_DIR", "CURL_HOME", "KORVAL_TRANSFERS",
                "KORVAL_VERIFY"):
        env.pop(key, None)
    env.update(extra)
    return env


SIGNATURE_FIRST_LINE = "korval-signature 1\n"


def signature_time(moment):
    """A signature file's time: "2027-01-03T23:10:00Z" for a datetime (naive ones are UTC)
    or seconds since 1970-01-01 UTC."""
    if isinstance(moment, datetime.datetime):
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=datetime.timezone.utc)
        moment = moment.timestamp()
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(moment)))


def sign_document(path, body, key_file, signed, expires=None):
    """The text of the `.sig` file for the document served at `path` (e.g. "/api/arch")
    with the bytes `body` (str: UTF-8), signed with the PEM private key `key_file`: the
    head lines, then the ECDSA P-256 signature over the head followed by the body. Made
    with the openssl command, apart from the program's own code."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = SIGNATURE_FIRST_LINE + "path %s\nsigned %s\n" % (path, signature_time(signed))
    if expires is not None:
        head += "expires %s\n" % signature_time(expires)
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_file],
                         input=head.encode("ascii") + body, check=True,
                         capture_output=True).stdout
    return head + "ecdsa-p256-sha256 " + base64.b64encode(der).decode("ascii") + "\n"


def build_server_url(build_dir=None):
    """The build's server base URL (KORVAL_SERVER_URL in $KORVAL_BUILD_DIR/CMakeCache.txt)."""
    build_dir = build_dir or os.environ.get("KORVAL_BUILD_DIR", "")
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("KORVAL_SERVER_URL:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "https://update.korval.invalid"


def build_server_host(build_dir=None):
    """The host name of the build's server base URL."""
    url = build_server_url(build_dir)
    return url.split("://", 1)[-1].split("/", 1)[0].split(":", 1)[0]


def main():
    parser = argparse.ArgumentParser(description="Local update server and CONNECT proxy.")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--routes")
    parser.add_argument("--host", action="append", default=[])
    parser.add_argument("--proxy-auth")
    args = parser.parse_args()

    ca = TestCA(args.dir, args.host or ["update.korval.invalid"])
    routes_file = args.routes or os.path.join(args.dir, "routes.json")
    log = os.path.join(args.dir, "requests.jsonl")
    server = UpdateServer(ca, log_file=log)
    server.watch_routes_file(routes_file)
    plain = UpdateServer(tls=False, log_file=log)
    plain.watch_routes_file(routes_file)
    proxy = ConnectProxy(server.port, auth=args.proxy_auth, http_target_port=plain.port)
    with open(os.path.join(args.dir, "ports.json"), "w") as f:
        json.dump({"server": server.port, "proxy": proxy.port, "plain": plain.port}, f)

    # A plain flag, not an Event: a signal handler that takes the Event's lock while the
    # main thread holds it inside wait() would deadlock.
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))

    def watch_stdin():
        try:
            while sys.stdin.buffer.read1(4096):
                pass
        except (OSError, ValueError):
            pass
        stopping.append(True)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("READY %d %d" % (server.port, proxy.port), flush=True)
    while not stopping:
        time.sleep(0.1)
    proxy.stop()
    plain.stop()
    server.stop()


if __name__ == "__main__":
    main()
