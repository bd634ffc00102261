"""`arch-list` as a user runs it, against the local update server through the proxy."""
import json
import socket
import tempfile
import unittest

import e2e
import korval_harness as harness

STEP = b"> Getting architecture list..."


class ArchListTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.base_url = harness.build_server_url()
        cls.ca = harness.TestCA(cls.tmp.name, [harness.build_server_host()])
        cls.server = harness.UpdateServer(cls.ca)
        cls.proxy = harness.ConnectProxy(cls.server.port)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.server.stop()
        cls.tmp.cleanup()

    def env(self, **extra):
        env = {"HTTPS_PROXY": self.proxy.url(), "https_proxy": "", "NO_PROXY": "",
               "no_proxy": "", "SSL_CERT_FILE": self.ca.ca_file, "SSL_CERT_DIR": ""}
        env.update(extra)
        return env

    def arch_list(self, route, **env):
        self.server.set_routes({"/api/arch": route})
        return e2e.run(["-n", "arch-list"], env=self.env(**env))

    def assert_fatal(self, result, text):
        status, out, err = result
        self.assertEqual(out, STEP + b"\n> *** ERROR " + text.encode() + b" ***\n")
        self.assertEqual((status, err), (1, b""))

    def test_lists_names_in_server_order_whatever_the_status(self):
        self.proxy.connects.clear()
        status, out, err = self.arch_list({"status": 500, "body": '["neo", "mist", "z\\u00e9"]'})
        self.assertEqual(out, STEP + b"OK\n  - neo\n  - mist\n  - z\xc3\xa9\n")
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(self.proxy.connects, [harness.build_server_host() + ":443"])

    def test_empty_list_and_null_print_nothing_more(self):
        for body in ("[]", "null", " [ ] trailing"):
            with self.subTest(body=body):
                self.assertEqual(self.arch_list({"body": body}), (0, STEP + b"OK\n", b""))

    def test_empty_body_is_eof(self):
        self.assert_fatal(self.arch_list({"body": ""}), "EOF")

    def test_element_of_wrong_kind_fails(self):
        status, out, _ = self.arch_list({"body": json.dumps(["a", 5, "b"])})
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith(STEP + b"\n> *** ERROR cannot decode number"), out)
        self.assertNotIn(b"  - ", out)

    def test_unreachable_server(self):
        url = self.base_url + "/api/arch"
        with closed_port() as port:
            status, out, _ = self.arch_list({"body": "[]"}, HTTPS_PROXY="http://127.0.0.1:%d" % port)
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith(STEP + b'\n> *** ERROR Get "' + url.encode() + b'": '), out)
        self.assertTrue(out.endswith(b" ***\n"), out)

        # Without a proxy the name does not resolve here; with NO_PROXY naming it neither.
        for env in ({"HTTPS_PROXY": ""}, {"NO_PROXY": harness.build_server_host()}):
            with self.subTest(env=env):
                self.proxy.connects.clear()
                status, out, _ = self.arch_list({"body": "[]"}, **env)
                self.assertEqual(status, 1)
                self.assertTrue(out.startswith(
                    STEP + b'\n> *** ERROR Get "' + url.encode() + b'": Could not resolve host'), out)
                self.assertEqual(self.proxy.connects, [])

    def test_untrusted_certificate(self):
        status, out, _ = self.arch_list({"body": "[]"}, SSL_CERT_FILE="")
        self.assertEqual(status, 1)
        self.assertIn(b'": SSL certificate problem', out)


class closed_port:
    """A port on 127.0.0.1 where nothing listens (bound, never listening)."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


if __name__ == "__main__":
    unittest.main()
