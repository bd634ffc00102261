"""The update run, executable against the local update server, as a user runs it."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from card_server import ServerCase, entry
import e2e

SUMMARY = re.compile(r"> Completed in \d+\.\d\d seconds\n"
                     r"  (\d+) files checked, (\d+) were up to date\n"
                     r"  (\d+) dirs created, (\d+) files download, ([^\n]+)\n$")


class SyncTest(ServerCase):
    def card(self, name="card"):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def summary(self, out):
        m = SUMMARY.search(out)
        self.assertIsNotNone(m, out)
        return tuple(int(x) for x in m.groups()[:4]) + (m.group(5),)

    def test_full_sync_then_everything_up_to_date(self):
        files = [entry("games", "a.rbf", b"A" * 1000, ts=1600000000),
                 entry("games", "b.rbf", b"B" * 20, ts=1600000100),
                 entry("", "menu.rbf", b"menu", ts=1600000200),
                 entry("games/extra", "c.txt", b"", ts=1600000300)]
        self.publish(files)
        card = self.card()
        status, out, err = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("> Getting remote catalog...OK\n> Getting local catalog...OK\n"
                      "> Syncing:\n> Creating dir games...OK\n  - Downloading games/a.rbf...",
                      out)
        self.assertEqual(out.count("> Creating dir games..."), 1)
        self.assertEqual(out.count("> Creating dir games/extra...OK"), 1)
        self.assertIn("  - Downloading /menu.rbf...", out)
        self.assertEqual(self.summary(out), (4, 0, 2, 4, "1.0 kB"))
        for e, body in files:
            path = os.path.join(card, e["path"], e["name"])
            with open(path, "rb") as f:
                self.assertEqual(f.read(), body)
            self.assertEqual(int(os.stat(path).st_mtime), e["ts"])

        self.server.clear_requests()
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0)
        self.assertNotIn("Downloading", out)
        self.assertEqual(self.summary(out), (4, 4, 0, 0, "0 B"))
        self.assertEqual(self.downloads(), [])

    def test_empty_catalog(self):
        self.publish([])
        status, out, _ = self.run_exe("-n", "update", self.ARCH, self.card())
        self.assertEqual(status, 0)
        self.assertRegex(out, r"> Syncing:\n> Completed in \d+\.\d\d seconds\n"
                              r"  0 files checked, 0 were up to date\n"
                              r"  0 dirs created, 0 files download, 0 B\n$")
        self.assertTrue(out.startswith("\n"), "banner first")

    def test_failed_transfer_in_the_middle_does_not_stop_the_run(self):
        files = [entry("d", "1.bin", b"one"), entry("d", "2.bin", b"two"),
                 entry("d", "3.bin", b"three")]
        self.publish(files, download_route=lambda e: {"status": 404} if e["name"] == "2.bin"
                     else {})
        card = self.card()
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0)
        self.assertIn("  - Downloading d/2.bin...FAIL (server returned 404 Not Found)\n"
                      "  - Deleting failed donwload\n", out)
        self.assertEqual(self.summary(out), (3, 0, 1, 3, "8 B"))
        self.assertEqual(sorted(os.listdir(os.path.join(card, "d"))), ["1.bin", "3.bin"])

    def test_entries_escaping_the_card_are_counted_and_skipped(self):
        bad = [entry("../outside", "x.rbf", b"x"), entry("games/../../x", "y.rbf", b"y"),
               entry("/abs", "z.rbf", b"z"), entry("C:", "w.rbf", b"w"),
               entry("games\\..\\..", "v.rbf", b"v"), entry("games", "a/b.rbf", b"b"),
               entry("games", "..", b"d"), entry("games", "", b"e")]
        self.publish(bad + [entry("ok", "fine.rbf", b"fine")])
        card = self.card("sub/card")
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.summary(out), (9, 0, 1, 1, "4 B"))
        self.assertEqual(self.downloads(), [f"/api/files/download/{self.ARCH}/" +
                                            entry("ok", "fine.rbf")[0]["id"]])
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "sub"))), ["card"])
        self.assertEqual(sorted(os.listdir(card)), ["ok"])

    def test_refusals_and_fatal_errors(self):
        self.publish([])
        card = self.card()
        cases = [
            (["update", "NEO", card], "Unknown architecture. Please try 'arch-list'.\n"),
            (["update", "neo ", card], "Unknown architecture. Please try 'arch-list'.\n"),
            (["update", self.ARCH, "/"], "Refusing to work in your root directory\n"),
            (["update", self.ARCH, "\\"], "Refusing to work in your root directory\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = self.run_exe("-n", *args)
                self.assertEqual((status, out, err), (1, expected, ""))
        status, out, _ = self.run_exe("-n", "update", self.ARCH, os.path.join(self.tmp, "nope"))
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith("\n> *** ERROR stat %s: no such file or directory ***\n"
                                     % os.path.join(self.tmp, "nope")), out)

    def test_unreachable_server_fails_architecture_validation(self):
        env = self.env(HTTPS_PROXY="http://127.0.0.1:9")
        status, out, _ = self.run_exe("-n", "update", self.ARCH, self.card(), env=env)
        self.assertEqual((status, out), (1, "Unknown architecture. Please try 'arch-list'.\n"))

    def test_root_with_trailing_separators_is_normalised(self):
        self.publish([entry("g", "a.rbf", b"a")])
        self.card("cards/sd")
        for root in ("cards/sd/", "cards/sd\\/"):
            with self.subTest(root=root):
                status, out, _ = self.run_exe("-n", "update", self.ARCH, root)
                self.assertEqual(status, 0, out)
                self.assertTrue(os.path.exists(os.path.join(self.tmp, "cards/sd/g/a.rbf")))

    def test_superseded_core_releases_are_removed_and_nothing_else(self):
        card = self.card()
        os.makedirs(os.path.join(card, "Computer"))
        os.makedirs(os.path.join(card, "Other"))
        old = ["Computer/Amstrad_r1.rbf", "Computer/Amstrad_r2.rbf", "Computer/C64_r1.rbf",
               "Computer/Amstrad.txt", "Other/Amstrad_r1.rbf", "Computer/Amstrad_r0.rbf"]
        for rel in old:
            with open(os.path.join(card, rel), "w") as f:
                f.write("old")
        self.publish([entry("Computer", "Amstrad_r3.rbf", b"new", core="Amstrad", version="r3"),
                      # still wanted by the server (identifier computed differently)
                      entry("Computer", "Amstrad_r0.rbf", b"keep", core="Amstrad",
                            version="r0", fid="server-side-id")])
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertIn("  - Downloading Computer/Amstrad_r3.rbf...OK\n"
                      "Deleting Computer/Amstrad_r1.rbf...OK\n"
                      "Deleting Computer/Amstrad_r2.rbf...OK\n", out)
        self.assertEqual(out.count("Deleting"), 2)
        left = sorted(os.listdir(os.path.join(card, "Computer")))
        self.assertEqual(left, ["Amstrad.txt", "Amstrad_r0.rbf", "Amstrad_r3.rbf", "C64_r1.rbf"])
        self.assertTrue(os.path.exists(os.path.join(card, "Other/Amstrad_r1.rbf")))

    def test_no_release_is_removed_after_a_failed_transfer(self):
        card = self.card()
        os.makedirs(os.path.join(card, "Computer"))
        with open(os.path.join(card, "Computer/Amstrad_r1.rbf"), "w") as f:
            f.write("old")
        self.publish([entry("Computer", "Amstrad_r2.rbf", b"new", core="Amstrad", version="r2")],
                     download_route=lambda e: {"cut_after": 1})
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertNotIn("Deleting Computer", out)
        self.assertEqual(os.listdir(os.path.join(card, "Computer")), ["Amstrad_r1.rbf"])


class SyncSafetyTest(ServerCase):
    """No interruption or refusal leaves a truncated file that the next run would count
    as present."""

    def as_nobody(self):
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

    def test_read_only_card(self):
        files = [entry("games", "a.rbf", b"A" * 100), entry("", "b.rbf", b"B")]
        self.publish(files)
        card = os.path.join(self.tmp, "card")
        os.makedirs(os.path.join(card, "games"))
        exe = e2e.EXE
        proc = subprocess.run(self.as_nobody() + [exe, "-n", "update", self.ARCH, card],
                              env=dict(os.environ, **self.env()), cwd=self.tmp,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        # The errors name the user's files, not the program's own partial-file markers.
        for path in (f"{card}/games/a.rbf", f"{card}//b.rbf"):
            self.assertIn(f"FAIL (open {path}: permission denied)\n", proc.stdout)
        self.assertEqual(proc.stdout.count("  - Deleting failed donwload"), 2)
        self.assertEqual(os.listdir(os.path.join(card, "games")), [])

    def test_card_directory_vanishing_mid_run(self):
        files = [entry("a", "1.bin", b"one"), entry("a", "2.bin", b"two"),
                 entry("a", "3.bin", b"three")]
        self.publish(files, download_route=lambda e: {"delay_ms": 3000}
                     if e["name"] == "2.bin" else {})
        card = os.path.join(self.tmp, "card")
        os.makedirs(card)
        proc = subprocess.Popen([e2e.EXE, "-n", "update", self.ARCH, card],
                                env=dict(os.environ, **self.env()), cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(card, "a", "1.bin")):
                self.assertLess(time.monotonic(), deadline, "first transfer never ended")
                time.sleep(0.05)
            shutil.rmtree(os.path.join(card, "a"))
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, out)
        self.assertEqual(sorted(os.listdir(os.path.join(card, "a"))), ["2.bin", "3.bin"])

        # The next run fetches exactly what went missing.
        self.server.clear_requests()
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.downloads(), [f"/api/files/download/{self.ARCH}/" + files[0][0]["id"]])
        for e, body in files:
            with open(os.path.join(card, "a", e["name"]), "rb") as f:
                self.assertEqual(f.read(), body)


if __name__ == "__main__":
    unittest.main()
