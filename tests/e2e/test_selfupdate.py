"""The self-update, with the executable copied into a scratch folder and run as a user
would; the local server offers a second build labelled with another version."""
import json
import os
import re
import shutil
import subprocess
import time
import unittest

from card_server import ServerCase
import e2e

CHECK = "> Cheking for new version...v0.1.7..."
ARCH_LIST = "> Getting architecture list...OK\n  - neo\n  - other\n"


def progress(label):
    """The transfer line up to its end, with any number of redraws."""
    head = re.escape(f"  - Downloading {label}...")
    return head + r"(?:\r" + head + r"[^\r\n]*?\.\.\.)*"


class SelfUpdateTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(e2e.EXE, "rb") as f:
            cls.original = f.read()
        # Another build: the same program with its version label changed.
        cls.newer = cls.original.replace(b"v0.1.7", b"v0.1.8")
        status, out, _ = e2e.run(["version"])
        cls.identity = out.decode().split("KORVAL UPDATER v0.1.7 ")[1].split("\n")[0]
        cls.blobs = os.path.join(cls.work, "blobs")
        os.makedirs(cls.blobs)
        cls.newer_file = os.path.join(cls.blobs, "newer")
        with open(cls.newer_file, "wb") as f:
            f.write(cls.newer)

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "korval-updater")
        shutil.copyfile(e2e.EXE, self.exe)
        os.chmod(self.exe, 0o755)
        self.offer("v0.1.8", {"file": self.newer_file})

    def offer(self, latest_body, download):
        self.routes["/api/version/client"] = (
            {"body": json.dumps({"latest": latest_body})} if isinstance(latest_body, str)
            else latest_body)
        self.routes[f"/download/bin/{self.identity}"] = download
        self.server.set_routes(self.routes)

    def run_copy(self, *args, **kwargs):
        return self.run_exe(*args, exe=self.exe, **kwargs)

    def assert_unchanged(self):
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.original)
        self.assertFalse(os.path.exists(self.exe + ".tmp"))

    def test_same_release_goes_on(self):
        self.offer("v0.1.7", {"status": 500})
        status, out, _ = self.run_copy("arch-list")
        self.assertEqual((status, out), (0, CHECK + "v0.1.7...OK\n" + ARCH_LIST))

    def test_different_release_replaces_the_program_and_runs_it(self):
        status, out, err = self.run_copy("arch-list")
        self.assertEqual(status, 0, out + err)
        self.assertRegex(out, "^" + re.escape(
            CHECK + "v0.1.8...UPDATE\n> Updating myself to " + self.identity + " v0.1.8\n")
            + progress("v0.1.8") + re.escape("OK\n" + ARCH_LIST) + "$")
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.newer)
        self.assertFalse(os.path.exists(self.exe + ".tmp"))
        self.assertEqual([r["path"] for r in self.server.requests].count("/api/version/client"),
                         1, "the new copy runs with -n")
        _, out, _ = e2e.run(["version"], exe=self.exe)
        self.assertIn(b"KORVAL UPDATER v0.1.8 ", out)

    def test_failing_new_copy_ends_with_its_status(self):
        status, out, _ = self.run_copy("update", "zzz", self.tmp)
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith("OK\nUnknown architecture. Please try 'arch-list'.\n"
                                     "exit status 1\n"), out)

    def test_failures_leave_the_program_as_it_was(self):
        host = "update.korval.invalid"
        cases = [
            ("unreachable", None, {"file": self.newer_file}, dict(HTTPS_PROXY="http://127.0.0.1:9"),
             r"FAIL \(Get \"https://[^\"]+/api/version/client\": [^\n]+\)\n"),
            ("html version", {"body": "<html>down</html>"}, {"file": self.newer_file}, {},
             re.escape("FAIL (invalid character '<' looking for beginning of value)\n")),
            ("latest missing", {"body": "{\"other\": 1}"}, {"file": self.newer_file}, {},
             re.escape("<nil>...UPDATE\n> Updating myself to " + self.identity + " <nil>\n"
                       "FAIL (the version document holds no release label)\n")),
            ("latest a number", {"body": "{\"latest\": 8}"}, {"file": self.newer_file}, {},
             re.escape("8...UPDATE\n> Updating myself to " + self.identity + " 8\n"
                       "FAIL (the version document holds no release label)\n")),
            ("download 404", "v0.1.8", {"status": 404}, {},
             re.escape("v0.1.8...UPDATE\n> Updating myself to " + self.identity + " v0.1.8\n")
             + progress("v0.1.8") + re.escape(
                 "FAIL (server returned 404 Not Found)\n  - Deleting failed donwload\n"
                 "FAIL (server returned 404 Not Found)\n")),
            ("not an executable", "v0.1.8", {"body": "<html>a page</html>"}, {},
             re.escape("v0.1.8...UPDATE\n> Updating myself to " + self.identity + " v0.1.8\n")
             + progress("v0.1.8") + re.escape(
                 f"OK\nFAIL ({self.exe}.tmp is not an executable for this system)\n")),
            # A body that the server's closing ended early: it would not run.
            ("cut without a length", "v0.1.8",
             {"file": self.newer_file, "no_length": True, "cut_after": len(self.newer) // 2}, {},
             re.escape("v0.1.8...UPDATE\n> Updating myself to " + self.identity + " v0.1.8\n")
             + progress("v0.1.8") + re.escape(
                 "OK\nFAIL (the new release may be cut short: the server closed the connection"
                 " without a length)\n")),
            ("a program that fails", "v0.1.8", {"file": "/bin/false"}, {},
             progress("v0.1.8") + re.escape(
                 "OK\nFAIL (the new release did not run: exit status 1)\n")),
            ("a program of another kind", "v0.1.8", {"file": "/bin/true"}, {},
             progress("v0.1.8") + re.escape(
                 f"OK\nFAIL (the new release is not a build for {self.identity})\n")),
        ]
        del host
        for name, version_route, download, env, expected in cases:
            with self.subTest(name):
                if version_route is not None:
                    self.offer(version_route, download)
                status, out, _ = self.run_copy("arch-list", env=self.env(**env))
                self.assertRegex(out, "^" + re.escape(CHECK) + r"(?:v0\.1\.8\.\.\.UPDATE\n[^\n]*\n)?"
                                 + expected)
                if name != "unreachable":
                    self.assertEqual(status, 0)
                    self.assertTrue(out.endswith(ARCH_LIST), out)
                self.assert_unchanged()

    def test_refused_rename_keeps_the_download_and_goes_on(self):
        os.chmod(self.bin, 0o1777)  # sticky: an unprivileged user cannot replace root's file
        proc = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.exe,
             "arch-list"], env=dict(os.environ, **self.env()), cwd=self.tmp,
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        tmp = self.exe + ".tmp"
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertRegex(proc.stdout, re.escape("OK\n  Update ERROR: rename %s %s: operation not "
                                                "permitted\n  Please move by yourself %s to %s\n"
                                                % (tmp, self.exe, tmp, self.exe)) + re.escape(ARCH_LIST) + "$")
        with open(tmp, "rb") as f:
            self.assertEqual(f.read(), self.newer)
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.original)

    def test_killed_update_is_never_spliced_with_another_release(self):
        # The first attempt is killed half-way through release v0.1.8.
        self.offer("v0.1.8", {"file": self.newer_file, "ranges": True, "cut_after": 400000,
                              "stall_ms": 20000, "last_modified": "Mon, 01 Jun 2026 10:00:00 GMT"})
        proc = subprocess.Popen([self.exe, "arch-list"], env=dict(os.environ, **self.env()),
                                cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        tmp = self.exe + ".tmp"
        try:
            deadline = time.monotonic() + 60
            while not (os.path.exists(tmp) and os.path.getsize(tmp) > 0):
                self.assertLess(time.monotonic(), deadline, "download never started")
                time.sleep(0.05)
            proc.kill()
        finally:
            proc.wait()
        self.assertLess(os.path.getsize(tmp), len(self.newer))

        # Meanwhile the server moved on to v0.1.9, whose bytes differ past the cut.
        newest = self.newer.replace(b"v0.1.8", b"v0.1.9") + b"\0" * 4096
        newest_file = os.path.join(self.tmp, "newest")
        with open(newest_file, "wb") as f:
            f.write(newest)
        self.offer("v0.1.9", {"file": newest_file, "ranges": True,
                              "last_modified": "Tue, 02 Jun 2026 10:00:00 GMT"})
        self.server.clear_requests()
        status, out, err = self.run_copy("arch-list")
        self.assertEqual(status, 0, out + err)
        gets = [r for r in self.server.requests
                if r["path"].startswith("/download/bin/") and r["method"] == "GET"]
        self.assertEqual([r["headers"].get("range") for r in gets], [None], "written anew")
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), newest)
        _, out, _ = e2e.run(["version"], exe=self.exe)
        self.assertIn(b"KORVAL UPDATER v0.1.9 ", out)

    def test_no_version_request_without_the_check(self):
        self.routes["/api/files/catalog/neo"] = {"body": "[]"}
        self.server.set_routes(self.routes)
        for args in (["version"], ["-n", "arch-list"], ["-n", "update", "neo", self.tmp]):
            with self.subTest(args=args):
                self.server.clear_requests()
                status, out, _ = self.run_copy(*args)
                self.assertEqual(status, 0, out)
                self.assertNotIn("/api/version/client", [r["path"] for r in self.server.requests])
                self.assertNotIn("Cheking", out)
        self.assert_unchanged()


if __name__ == "__main__":
    unittest.main()
