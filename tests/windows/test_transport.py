"""The WinHTTP transport against the harness: starts the servers and proxies the C++ test
program (transport_winhttp_test.exe) expects and runs it under Wine."""
import os
import socket
import tempfile
import unittest

import korval_harness
import wine


class WinHttpTransportTest(unittest.TestCase):
    def test_transport_against_the_harness(self):
        ca = wine.test_ca()
        with tempfile.TemporaryDirectory() as work:
            routes = os.path.join(work, "routes.json")
            with open(routes, "w") as f:
                f.write("{}")
            other_ca = korval_harness.TestCA(os.path.join(work, "other-ca"), ["localhost"])
            closed = socket.socket()
            closed.bind(("127.0.0.1", 0))
            closed_port = closed.getsockname()[1]
            closed.close()
            # Accepts connections (the system completes them) but never says a word.
            silent = socket.socket()
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            try:
                with korval_harness.UpdateServer(ca, log_file=os.path.join(work, "requests.jsonl")) as server, \
                        korval_harness.ConnectProxy(server.port) as proxy, \
                        korval_harness.ConnectProxy(server.port, auth="user:p@ss word") as auth_proxy, \
                        korval_harness.UpdateServer(other_ca) as untrusted:
                    server.watch_routes_file(routes)
                    env = {
                        "KORVAL_HARNESS_DIR": wine.windows_path(work),
                        "KORVAL_SERVER_PORT": str(server.port),
                        "KORVAL_PROXY_PORT": str(proxy.port),
                        "KORVAL_AUTH_PROXY_PORT": str(auth_proxy.port),
                        "KORVAL_UNTRUSTED_PORT": str(untrusted.port),
                        "KORVAL_CLOSED_PORT": str(closed_port),
                        "KORVAL_SILENT_PORT": str(silent.getsockname()[1]),
                    }
                    status, out, err = wine.run(
                        os.path.join(wine.BUILD_DIR, "tests", "windows_transport_winhttp_test.exe"),
                        ["--gtest_brief=1"], env=env, timeout=300)
                    self.assertEqual(status, 0, (out + err).decode("utf-8", "replace"))
                    self.assertIn(b"PASSED", out)
                    self.assertIn("update.korval.invalid:443", proxy.connects)
            finally:
                silent.close()


if __name__ == "__main__":
    unittest.main()
