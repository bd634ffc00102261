"""What a hostile server may send: lengths that no 64-bit number holds, documents that never
end, and documents holding one enormous text. A file fails on its own line and is never
counted present; a document ends the run with a clear report; nothing aborts, and memory
stays within a fixed bound however much the server sends."""
import base64
import http.server
import json
import os
import resource
import shutil
import socketserver
import ssl
import subprocess
import threading
import unittest
import zlib

from card_server import ServerCase, entry
import e2e
import korval_harness
import test_data_safety as data_safety

# A normal run needs well under a quarter of this much address space; a document held
# whole, or a text of hundreds of MiB, needs more.
MEMORY_LIMIT = 256 << 20
PAST_63_BITS = "100000000000000000000"
INVALID_LENGTH = "Invalid Content-Length: value"
CATALOG_REPORT = "> Getting remote catalog...\n> *** ERROR {} ***\n"


def sanitized():
    """Whether the executable runs under AddressSanitizer, which reserves more address
    space than any limit a test could set."""
    with open(e2e.EXE, "rb") as f:
        return b"__asan_init" in f.read()


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def gzip_stream(pieces):
    """One gzip member of the pieces, compressed as they come (never held whole)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = [packer.compress(piece) for piece in pieces]
    out.append(packer.flush())
    return b"".join(out)


class _Endless(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        head, piece = self.server.body
        self.send_response(200)
        self.send_header("Connection", "close")  # no length: the body ends with the connection
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(head)
            while not self.server.stopping:
                self.wfile.write(piece)
        except OSError:
            pass  # the client has gone


class EndlessServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """An HTTPS server on 127.0.0.1 that answers every GET with `head` and then `piece`
    again and again, for as long as the client reads."""
    daemon_threads = True

    def __init__(self, ca, head, piece):
        super().__init__(("127.0.0.1", 0), _Endless)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca.cert_file, ca.key_file)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        self.body = (head, piece)
        self.stopping = False
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return f"https://127.0.0.1:{self.server_address[1]}{path}"

    def stop(self):
        self.stopping = True
        self.shutdown()
        self.server_close()


class HostileServerTest(ServerCase):
    def card(self):
        path = os.path.join(self.tmp, "card")
        os.makedirs(path, exist_ok=True)
        return path

    def download_url(self, e):
        return f"{korval_harness.build_server_url()}/api/files/download/{self.ARCH}/{e['id']}"

    def run_limited(self, *args, exe=None):
        """A run with its address space bounded; a sanitized build cannot run so."""
        if sanitized():
            self.skipTest("AddressSanitizer reserves more address space than the limit")
        proc = subprocess.run([exe or e2e.EXE] + list(args), env=dict(os.environ, **self.env()),
                              cwd=self.tmp, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=300, preexec_fn=limit_memory)
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode(
            "utf-8", "replace")

    def test_lengths_past_63_bits_fail_their_file_like_malformed_ones(self):
        body = bytes(range(256)) * 120  # 30,720 bytes
        e, _ = entry("", "a.bin", body)
        cases = [
            # (what, the download's route)
            ("a length past 63 bits, 30 kB sent and the connection closed",
             {"headers": {"Content-Length": PAST_63_BITS}, "cut_after": len(body)}),
            ("one past the largest length",
             {"headers": {"Content-Length": "9223372036854775808"}, "cut_after": len(body)}),
            ("a malformed length", {"headers": {"Content-Length": "3e4"}, "cut_after": len(body)}),
        ]
        for what, route in cases:
            with self.subTest(what):
                self.setUp()
                self.publish([(e, body)], download_route=lambda _: route)
                card = self.card()
                for _ in range(2):  # never counted present: the next run fails it again
                    status, out, err = self.run_exe("-n", "update", self.ARCH, card)
                    self.assertEqual(status, 0, out + err)
                    self.assertIn(f'  - Downloading /a.bin...FAIL (Get "{self.download_url(e)}": '
                                  f"{INVALID_LENGTH})\n  - Deleting failed donwload\n", out)
                    self.assertIn("1 files checked, 0 were up to date", out)
                    self.assertFalse(os.path.exists(os.path.join(card, "a.bin")))

    def test_lengths_past_63_bits_fail_a_continued_file(self):
        body = bytes(range(256)) * 468 + b"x" * 192  # 120,000 bytes
        e, _ = entry("games", "big.rbf", body)
        head = {"body_b64": data_safety.b64(body), "ranges": True,
                "last_modified": data_safety.DATE}
        rest = data_safety.b64(body[40000:])

        def part(content_range):
            return {"status": 206, "body_b64": rest, "head": head,
                    "headers": {"Content-Range": content_range}}

        not_continued = "server returned a range that does not continue the file"
        cases = [
            # (what, the download's route, the failure)
            ("the probe's length past 63 bits",
             dict(head, head=dict(head, headers={"Content-Length": PAST_63_BITS})),
             f'Head "{self.download_url(e)}": {INVALID_LENGTH}'),
            ("a range that ends past 63 bits",
             part(f"bytes 40000-{PAST_63_BITS}/{PAST_63_BITS}1"), not_continued),
            # 2^64 + 120,000: read modulo 2^64 it would be the file's length.
            ("a total that wraps around 64 bits", part("bytes 40000-119999/18446744073709671616"),
             not_continued),
            ("a malformed total", part("bytes 40000-119999/12e4"), not_continued),
            # Fits alone, but not added to the 40,000 bytes kept.
            ("a length that the kept part carries past 63 bits",
             dict(part("bytes 40000-119999/120000"),
                  headers={"Content-Range": "bytes 40000-119999/120000",
                           "Content-Length": "9223372036854775000"}),
             "the server announced a length past what a file can hold"),
        ]
        for what, route, failure in cases:
            with self.subTest(what):
                self.setUp()
                card = self.card()
                target = os.path.join(card, "games", "big.rbf")
                os.makedirs(os.path.dirname(target))
                with open(target, "wb") as f:
                    f.write(body[:40000])
                data_safety.mark(target, len(body), data_safety.DATE)
                self.routes[f"/api/files/catalog/{self.ARCH}"] = {"body": json.dumps([e])}
                self.routes[f"/api/files/download/{self.ARCH}/{e['id']}"] = route
                self.server.set_routes(self.routes)
                status, out, err = self.run_exe("-n", "update", self.ARCH, card)
                self.assertEqual(status, 0, out + err)
                self.assertIn(f"  - Downloading games/big.rbf...FAIL ({failure})\n"
                              "  - Deleting failed donwload\n", out)
                self.assertIn("0 were up to date", out)
                # Nothing was kept: the next run writes the server's file whole.
                self.publish([(e, body)], download_route=lambda _: {"ranges": True})
                status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
                self.assertEqual(status, 0, out)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), body)

    def test_a_catalog_that_never_ends(self):
        skipped = json.dumps({"id": "x", "name": "n.bin", "notes": "z" * 4000}) + ","
        cases = [
            # (what, the first bytes, what follows again and again, the report)
            ("entries with long texts that are skipped", b"[", skipped.encode(),
             f"document larger than {1 << 30} bytes"),
            ("entries that take more memory than their text", b"[", b"null," * 1000,
             "out of memory"),
            ("one name that never ends", b'[{"id":"x","name":"', b"n" * 65536,
             "string longer than 4096 bytes"),
        ]
        for what, head, piece, report in cases:
            with self.subTest(what):
                self.setUp()
                endless = EndlessServer(self.ca, head, piece)
                try:
                    self.routes[f"/api/files/catalog/{self.ARCH}"] = {
                        "status": 302, "headers": {"Location": endless.url("/catalog")}}
                    self.server.set_routes(self.routes)
                    status, out, err = self.run_limited("-n", "update", self.ARCH, self.card())
                finally:
                    endless.stop()
                self.assertEqual((status, err), (1, ""), out)
                self.assertTrue(out.endswith(CATALOG_REPORT.format(report)), out)

    def test_gzip_documents_holding_one_enormous_text(self):
        name = [b"n" * (1 << 20)] * 512  # 512 MiB once inflated
        catalog = gzip_stream([b'[{"id":"x","path":"","name":"'] + name + [b'","ts":1}]'])
        latest = gzip_stream([b'{"latest":"v'] + name + [b'"}'])
        self.assertLess(len(catalog), 1 << 20)

        def zipped(data):
            return {"body_b64": base64.b64encode(data).decode(),
                    "headers": {"Content-Encoding": "gzip"}}

        self.routes[f"/api/files/catalog/{self.ARCH}"] = zipped(catalog)
        self.routes["/api/version/client"] = zipped(latest)
        self.server.set_routes(self.routes)
        status, out, err = self.run_limited("-n", "update", self.ARCH, self.card())
        self.assertEqual((status, err), (1, ""), out)
        self.assertTrue(out.endswith(CATALOG_REPORT.format("string longer than 4096 bytes")), out)

        # The version document fails its check, and the run goes on.
        exe = os.path.join(self.tmp, "bin", "korval-updater")
        os.makedirs(os.path.dirname(exe))
        shutil.copy2(e2e.EXE, exe)
        status, out, err = self.run_limited("arch-list", exe=exe)
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.startswith("> Cheking for new version...v0.1.7..."
                                       "FAIL (string longer than 4096 bytes)\n"
                                       "> Getting architecture list...OK\n"), out)


if __name__ == "__main__":
    unittest.main()
