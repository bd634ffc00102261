"""The self-update, with the executable copied into a scratch folder and run as a user
would; the local server offers a second build labelled with another version."""
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from card_server import ServerCase, content, newer_build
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
        status, out, _ = e2e.run(["version"])
        cls.identity = out.decode().split("KORVAL UPDATER v0.1.7 ")[1].split("\n")[0]
        cls.blobs = os.path.join(cls.work, "blobs")
        os.makedirs(cls.blobs)
        cls.original, cls.newer, cls.newer_file = newer_build(e2e.EXE, cls.blobs)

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

    def stop_mid_download(self, sig):
        """Starts a self-update to release v0.1.8, which the server stalls part-way, and
        sends `sig` once the download has begun; returns the status and the output."""
        self.offer("v0.1.8", {"file": self.newer_file, "ranges": True, "cut_after": 400000,
                              "stall_ms": 20000, "last_modified": "Mon, 01 Jun 2026 10:00:00 GMT"})
        proc = subprocess.Popen([self.exe, "arch-list"], env=dict(os.environ, **self.env()),
                                cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        tmp = self.exe + ".tmp"
        try:
            deadline = time.monotonic() + 60
            while not (os.path.exists(tmp) and os.path.getsize(tmp) > 0):
                self.assertLess(time.monotonic(), deadline, "download never started")
                time.sleep(0.05)
            proc.send_signal(sig)
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return proc.returncode, out.decode()

    def test_killed_update_is_never_spliced_with_another_release(self):
        # The first attempt is killed half-way through release v0.1.8.
        self.stop_mid_download(signal.SIGKILL)
        tmp = self.exe + ".tmp"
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

    def tmp_marker(self):
        name = os.path.basename(self.exe) + ".tmp"
        return os.path.join(self.bin, ".korval-partial-" + hashlib.md5(name.encode()).hexdigest())

    def test_tmp_left_by_an_earlier_run_is_taken_up_only_for_the_same_release(self):
        newest = self.newer.replace(b"v0.1.8", b"v0.1.9") + b"\0" * 4096
        newest_file = os.path.join(self.tmp, "newest")
        with open(newest_file, "wb") as f:
            f.write(newest)
        date = "Tue, 02 Jun 2026 10:00:00 GMT"
        tmp = self.exe + ".tmp"
        cases = [
            # (what, the .tmp, its marker (length, Last-Modified) or None, Range expected)
            ("complete older release without a marker", self.newer, None, None),
            ("prefix of the release without a marker", newest[:300000], None, None),
            ("marked with another Last-Modified, same length", self.newer,
             (len(newest), "Mon, 01 Jun 2026 10:00:00 GMT"), None),
            ("marked prefix of the same release", newest[:300000], (len(newest), date),
             "bytes=300000-"),
            ("marked, complete, same release", newest, (len(newest), date), "no GET"),
        ]
        for what, left, marker, expected in cases:
            with self.subTest(what):
                shutil.copyfile(e2e.EXE, self.exe)
                with open(tmp, "wb") as f:
                    f.write(left)
                if marker:
                    with open(self.tmp_marker(), "w") as f:
                        f.write("korval partial file 1\nlength %d\nlast-modified %s\n" % marker)
                self.offer("v0.1.9", {"file": newest_file, "ranges": True, "last_modified": date})
                self.server.clear_requests()
                status, out, err = self.run_copy("arch-list")
                self.assertEqual(status, 0, out + err)
                self.assertIn("v0.1.9...OK\n" + ARCH_LIST, out)
                gets = [r["headers"].get("range") for r in self.server.requests
                        if r["path"].startswith("/download/bin/") and r["method"] == "GET"]
                self.assertEqual(gets, [] if expected == "no GET" else [expected])
                with open(self.exe, "rb") as f:
                    self.assertEqual(f.read(), newest, "installed exactly")
                self.assertFalse(os.path.exists(tmp))
                self.assertFalse(os.path.exists(self.tmp_marker()), "the marker went with it")

    def test_refused_rename_keeps_the_marker_and_reuses_the_download(self):
        os.chmod(self.bin, 0o1777)
        self.offer("v0.1.8", {"file": self.newer_file, "ranges": True,
                              "last_modified": "Mon, 01 Jun 2026 10:00:00 GMT"})
        for run in range(2):
            self.server.clear_requests()
            proc = subprocess.run(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.exe,
                 "arch-list"], env=dict(os.environ, **self.env()), cwd=self.tmp,
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
            self.assertIn("  Please move by yourself", proc.stdout)
            methods = [r["method"] for r in self.server.requests
                       if r["path"].startswith("/download/bin/")]
            self.assertEqual(methods, ["GET"] if run == 0 else ["HEAD"])
            self.assertTrue(os.path.exists(self.tmp_marker()))
        with open(self.exe + ".tmp", "rb") as f:
            self.assertEqual(f.read(), self.newer)

    def test_two_self_updates_at_once_install_one_release(self):
        self.offer("v0.1.8", {"file": self.newer_file, "delay_ms": 3000})
        first = subprocess.Popen([self.exe, "arch-list"], env=dict(os.environ, **self.env()),
                                 cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not [r for r in self.server.requests if r["path"].startswith("/download/bin/")]:
                self.assertLess(time.monotonic(), deadline, "download never started")
                time.sleep(0.05)
            status, out, err = self.run_copy("arch-list")
            self.assertEqual(status, 0, out + err)
            self.assertIn("v0.1.8\nFAIL (another copy of the program is updating it)\n"
                          + ARCH_LIST, out)
            first_out, _ = first.communicate(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        self.assertEqual(first.returncode, 0, first_out)
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.newer)
        self.assertFalse(os.path.exists(self.exe + ".tmp"))

    def run_release_check(self, script):
        """Offers /bin/sh as the release: its check runs `sh version`, which reads the
        script "version" in the working directory. Returns status, output, peak memory."""
        with open(os.path.join(self.tmp, "version"), "w") as f:
            f.write(script)
        self.offer("v0.1.8", {"file": "/bin/sh"})
        with tempfile.TemporaryFile() as out:
            proc = subprocess.Popen([self.exe, "arch-list"], env=dict(os.environ, **self.env()),
                                    cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=out)
            # The program's own peak (VmHWM), looked at while it runs.
            peak = 0
            while proc.poll() is None:
                try:
                    with open(f"/proc/{proc.pid}/status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                peak = max(peak, int(line.split()[1]) * 1024)
                except FileNotFoundError:
                    pass
                time.sleep(0.05)
            out.seek(0)
            return proc.returncode, out.read().decode(), peak

    def test_release_that_writes_forever_is_cut_off_with_bounded_memory(self):
        status, out, peak = self.run_release_check("exec yes 0123456789abcdef\n")
        self.assertEqual(status, 0, out)
        self.assertIn("OK\nFAIL (the new release did not run: %s.tmp did not finish within 10 s)\n"
                      % self.exe, out)
        self.assertLess(peak, 64 << 20)
        self.assert_unchanged()

    def test_release_that_leaves_a_child_behind_is_ended_whole(self):
        pid_file = os.path.join(self.tmp, "child.pid")
        status, out, _ = self.run_release_check(
            "sleep 300 &\necho $! > %s\necho not the title\n" % pid_file)
        self.assertEqual(status, 0, out)
        self.assertIn("OK\nFAIL (the new release is not a build for %s)\n" % self.identity, out)
        with open(pid_file) as f:
            child = int(f.read())
        deadline = time.monotonic() + 10
        while True:
            try:
                with open(f"/proc/{child}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                break
            if state == "Z":  # killed, waiting for whoever adopted it
                break
            self.assertLess(time.monotonic(), deadline, "the child is still running")
            time.sleep(0.05)
        self.assert_unchanged()

    def test_release_that_daemonizes_is_ended_whole(self):
        # A grandchild in a session of its own, which the kill of the group misses.
        pid_file = os.path.join(self.tmp, "daemon.pid")
        status, out, _ = self.run_release_check(
            "( setsid sh -c 'sleep 300 & echo $! > %s' & )\n"
            "while [ ! -s %s ]; do sleep 0.05; done\necho not the title\n"
            % (pid_file, pid_file))
        self.assertEqual(status, 0, out)
        self.assertIn("OK\nFAIL (the new release is not a build for %s)\n" % self.identity, out)
        with open(pid_file) as f:
            daemon = int(f.read())
        # Killed and reaped by the program itself before it went on.
        self.assertFalse(os.path.exists(f"/proc/{daemon}"), "the daemon is still there")
        self.assert_unchanged()

    def test_check_leaves_nothing_but_the_program(self):
        cases = [
            ("no new release", "v0.1.7", 0),
            ("new release installed", "v0.1.8", 0),
            ("release refused", "v0.1.8", 0),
        ]
        for what, latest, expected_status in cases:
            with self.subTest(what):
                shutil.copyfile(e2e.EXE, self.exe)
                self.offer(latest, {"file": "/bin/true" if what == "release refused"
                                    else self.newer_file})
                status, out, err = self.run_copy("arch-list")
                self.assertEqual(status, expected_status, out + err)
                self.assertTrue(out.endswith(ARCH_LIST), out)
                self.assertEqual(os.listdir(self.bin), ["korval-updater"])

    def test_interrupted_update_keeps_only_what_it_resumes(self):
        status, out = self.stop_mid_download(signal.SIGINT)
        self.assertEqual(status, 130, out)
        self.assertTrue(out.endswith("\n> *** INTERRUPTED: kept unfinished %s.tmp to resume on"
                                     " the next run ***\n" % self.exe), out)
        self.assertEqual(sorted(os.listdir(self.bin)), sorted(
            ["korval-updater", "korval-updater.tmp", os.path.basename(self.tmp_marker())]))

    def test_download_left_for_an_older_release_goes_with_the_next_check(self):
        tmp = self.exe + ".tmp"
        cases = [
            # (what, a marker beside the .tmp, another copy holding the lock, what stays)
            ("cut download of a release no longer offered", True, False, []),
            ("a .tmp of no check's", False, False, ["korval-updater.tmp"]),
            ("another copy is updating", True, True,
             ["korval-updater.lock", "korval-updater.tmp",
              os.path.basename(self.tmp_marker())]),
        ]
        for what, marked, locked, stays in cases:
            with self.subTest(what):
                for name in os.listdir(self.bin):
                    if name != "korval-updater":
                        os.remove(os.path.join(self.bin, name))
                with open(tmp, "wb") as f:
                    f.write(self.newer[:300000])
                if marked:
                    with open(self.tmp_marker(), "w") as f:
                        f.write("korval partial file 1\nlength %d\nlast-modified %s\n"
                                % (len(self.newer), "Mon, 01 Jun 2026 10:00:00 GMT"))
                self.offer("v0.1.7", {"status": 500})
                with open(self.exe + ".lock", "w") as lock:
                    if locked:
                        fcntl.flock(lock, fcntl.LOCK_EX)
                    else:
                        os.remove(self.exe + ".lock")
                    status, out, _ = self.run_copy("arch-list")
                self.assertEqual((status, out), (0, CHECK + "v0.1.7...OK\n" + ARCH_LIST))
                self.assertEqual(sorted(os.listdir(self.bin)), sorted(["korval-updater"] + stays))

    def offer_content(self, builds, download):
        """Offers v0.1.8 with the version document's "builds" member set to `builds`."""
        self.offer({"body": json.dumps({"latest": "v0.1.8", "builds": builds})}, download)

    def updating(self):
        return re.escape(CHECK + "v0.1.8...UPDATE\n> Updating myself to " + self.identity
                         + " v0.1.8\n")

    def test_release_unlike_the_version_document_never_runs(self):
        """/bin/sh is offered as the release: its check would run the script "version",
        which leaves a witness and prints the title line, so that a release that ran would
        be installed too."""
        witness = os.path.join(self.tmp, "witness")
        with open(os.path.join(self.tmp, "version"), "w") as f:
            f.write("touch %s\necho 'KORVAL UPDATER v0.1.8 %s'\n" % (witness, self.identity))
        with open("/bin/sh", "rb") as f:
            sent = f.read()
        middle = len(sent) // 2
        changed = sent[:middle] + bytes([sent[middle] ^ 1]) + sent[middle + 1:]
        malformed = "the version document's builds entry for %s is malformed: " % self.identity
        cases = [
            # (what, this build's entry, the check line's end; None: the release runs)
            ("described as sent: the witness works", content(sent), None),
            ("one byte changed", content(changed),
             "the release differs from the version document: SHA-256 %s, expected %s"
             % (content(sent)["sha256"], content(changed)["sha256"])),
            ("one byte longer", content(sent + b"\0"),
             "the release differs from the version document: %d bytes, expected %d bytes"
             % (len(sent), len(sent) + 1)),
            ("one byte shorter", content(sent[:-1]),
             "the release differs from the version document: %d bytes, expected %d bytes"
             % (len(sent), len(sent) - 1)),
            ("size a fraction", dict(content(sent), size=len(sent) + 0.5),
             malformed + "its size %s is not a number of bytes" % (len(sent) + 0.5)),
            ("sha256 in capitals", dict(content(sent), sha256=content(sent)["sha256"].upper()),
             malformed + "its sha256 \"%s\" is not 64 lowercase hexadecimal digits"
             % content(sent)["sha256"].upper()),
            ("no sha256", {"size": len(sent)}, malformed + "it has no sha256"),
            ("not an object", content(sent)["sha256"],
             malformed + "it is not an object but a string"),
        ]
        for what, build, refusal in cases:
            with self.subTest(what):
                shutil.copyfile(e2e.EXE, self.exe)
                if os.path.exists(witness):
                    os.remove(witness)
                self.offer_content({self.identity: build, "other/arch": content(b"")},
                                     {"file": "/bin/sh"})
                self.server.clear_requests()
                status, out, _ = self.run_copy("arch-list")
                if refusal is None:
                    self.assertTrue(os.path.exists(witness), out)
                    continue
                self.assertEqual(status, 0, out)
                fetched = not refusal.startswith(malformed)
                self.assertRegex(out, "^" + self.updating() + (progress("v0.1.8") + "OK\n"
                                                               if fetched else "")
                                 + re.escape("FAIL (%s)\n" % refusal + ARCH_LIST) + "$")
                self.assertFalse(os.path.exists(witness), "the release ran")
                self.assert_unchanged()
                self.assertEqual(os.listdir(self.bin), ["korval-updater"])
                downloads = [r for r in self.server.requests
                             if r["path"].startswith("/download/bin/")]
                self.assertEqual(bool(downloads), fetched, "no request for a malformed entry")

    def test_release_as_the_version_document_describes_it_is_installed(self):
        cases = [
            ("this build described", {self.identity: content(self.newer),
                                      "other/arch": content(b"")}),
            # Nothing for this build: the run-check alone, as without the member.
            ("other builds only", {"other/arch": content(b"")}),
            ("no builds", None),
        ]
        for what, builds in cases:
            with self.subTest(what):
                shutil.copyfile(e2e.EXE, self.exe)
                self.offer_content(builds, {"file": self.newer_file})
                status, out, err = self.run_copy("arch-list")
                self.assertEqual(status, 0, out + err)
                self.assertRegex(out, "^" + self.updating() + progress("v0.1.8")
                                 + re.escape("OK\n" + ARCH_LIST) + "$")
                with open(self.exe, "rb") as f:
                    self.assertEqual(f.read(), self.newer)
                self.assertEqual(os.listdir(self.bin), ["korval-updater"])

    def test_continued_download_is_checked_whole(self):
        """A marked .tmp whose kept part was altered is completed with a range, refused
        as a whole, and fetched anew by the next run."""
        date = "Mon, 01 Jun 2026 10:00:00 GMT"
        kept = bytearray(self.newer[:300000])
        kept[1000] ^= 1
        with open(self.exe + ".tmp", "wb") as f:
            f.write(kept)
        with open(self.tmp_marker(), "w") as f:
            f.write("korval partial file 1\nlength %d\nlast-modified %s\n"
                    % (len(self.newer), date))
        self.offer_content({self.identity: content(self.newer)},
                             {"file": self.newer_file, "ranges": True, "last_modified": date})
        altered = bytes(kept) + self.newer[300000:]
        runs = [
            # (Range asked for, the check's refusal)
            ("bytes=300000-", "FAIL (the release differs from the version document: SHA-256 %s,"
                              " expected %s)\n" % (content(altered)["sha256"],
                                                   content(self.newer)["sha256"])),
            (None, ""),
        ]
        for run, (wanted_range, refusal) in enumerate(runs):
            with self.subTest(run=run):
                self.server.clear_requests()
                status, out, err = self.run_copy("arch-list")
                self.assertEqual(status, 0, out + err)
                self.assertRegex(out, "^" + self.updating() + progress("v0.1.8")
                                 + re.escape("OK\n" + refusal + ARCH_LIST) + "$")
                gets = [r["headers"].get("range") for r in self.server.requests
                        if r["path"].startswith("/download/bin/") and r["method"] == "GET"]
                self.assertEqual(gets, [wanted_range])
                self.assertEqual(os.listdir(self.bin), ["korval-updater"])
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.newer)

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
