"""nginx serving a published update-server tree over HTTPS, as a real deployment does.

    with korval_nginx.NginxTree(prefix, ca, tree) as nginx:
        ... HTTPS on 127.0.0.1:nginx.port (TLS 1.2 and 1.3, HTTP/2, the certificate of `ca`) ...
        nginx.access_lines()   # "GET /api/arch HTTP/2.0 200" per finished request

The configuration is the one a deployment needs, printed by `deployment_config()`: the
tree as the document root, the documents under /api as JSON (gzip-compressed when the
client accepts it), everything else as bytes; nginx itself answers ranges and sends
Last-Modified from each file's time. Runs in the foreground from `prefix` (configuration,
logs, temporary files), on a port the system picks.

The benchmarks use the same start-up with a few options: their own access-log format,
no compression, more lines for the server block, and folders listed with autoindex.
"""
import os
import signal
import socket
import subprocess
import time

NGINX = "/usr/sbin/nginx"

# The part of the configuration that serves a tree; a deployment puts it in its own
# server block (with its own certificate and host name).
SERVER_BODY = """\
    root {tree};
    default_type application/octet-stream;
    location = /api/arch {{ default_type application/json; }}
    location /api/files/catalog/ {{ default_type application/json; }}
    location /api/version/ {{ default_type application/json; }}
"""

CONFIG = """\
{user}daemon off;
master_process off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  log_format korval '{log_format}';
  access_log {p}/access.log korval;
  client_body_temp_path {p}/tmp-body;
  proxy_temp_path {p}/tmp-proxy;
  fastcgi_temp_path {p}/tmp-fastcgi;
  uwsgi_temp_path {p}/tmp-uwsgi;
  scgi_temp_path {p}/tmp-scgi;
  types {{ }}
  sendfile on;
{gzip}  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {cert};
    ssl_certificate_key {key};
{body}  }}
}}
"""


def deployment_config(tree, host="updates.example.org"):
    """A server block for a real deployment serving `tree` (certificate paths to fill in)."""
    return ("server {\n"
            "    listen 443 ssl http2;\n"
            f"    server_name {host};\n"
            "    ssl_protocols TLSv1.2 TLSv1.3;\n"
            "    ssl_certificate /etc/ssl/certs/updates.pem;\n"
            "    ssl_certificate_key /etc/ssl/private/updates.key;\n"
            "    gzip on;\n"
            "    gzip_types application/json;\n"
            + SERVER_BODY.format(tree=tree) + "}\n")


GZIP = """\
  gzip on;
  gzip_types application/json;
  gzip_min_length 256;
"""

LOG_FORMAT = "$request_method $uri $server_protocol $status"


class NginxTree:
    def __init__(self, prefix, ca, tree, log_format=LOG_FORMAT, gzip=True, extra="",
                 listings=None):
        """`log_format`: the nginx variables of an access-log line; `gzip`: whether the
        JSON documents are compressed for clients that accept it; `extra`: more lines for
        the server block; `listings`: URL prefix ("/files/") -> folder, each served with an
        autoindex listing of its directories."""
        self.prefix, self.ca, self.tree = os.path.abspath(prefix), ca, os.path.abspath(tree)
        self.log_format, self.gzip, self.extra = log_format, gzip, extra
        self.listings = dict(listings or {})
        self.proc, self.port = None, 0
        os.makedirs(self.prefix, exist_ok=True)

    def _body(self):
        body = SERVER_BODY.format(tree=self.tree)
        for url, folder in sorted(self.listings.items()):
            body += "    location %s/ { alias %s/; autoindex on; }\n" % (
                url.rstrip("/"), os.path.abspath(folder))
        return body + self.extra

    def start(self):
        # A port picked by the system may be taken again before nginx binds it: retry.
        for _ in range(5):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(CONFIG.format(user="user root;\n" if os.geteuid() == 0 else "",
                                      p=self.prefix, port=self.port, cert=self.ca.cert_file,
                                      key=self.ca.key_file, log_format=self.log_format,
                                      gzip=GZIP if self.gzip else "", body=self._body()))
            pid_file = os.path.join(self.prefix, "nginx.pid")
            if os.path.exists(pid_file):
                os.remove(pid_file)
            self.proc = subprocess.Popen(
                [NGINX, "-p", self.prefix, "-c", conf, "-e", os.path.join(self.prefix, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(200):
                if self.proc.poll() is not None:
                    break
                if os.path.exists(pid_file) and self._accepts():
                    return self
                time.sleep(0.05)
            self.stop()
        raise RuntimeError("nginx did not start; see " + os.path.join(self.prefix, "error.log"))

    def _accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def access_lines(self):
        """The finished requests so far; nginx writes a line when it has sent the answer."""
        try:
            with open(os.path.join(self.prefix, "access.log")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
