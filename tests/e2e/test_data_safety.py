"""What a cut, killed or interrupted run leaves on the card, and what the next run makes of
it: a partial file never counts as present and is only ever continued onto the same file."""
import os
import shutil
import signal
import unittest

from card_server import ServerCase, entry
import e2e

SLOW = {"cut_after": 100000, "stall_ms": 20000}


class DataSafetyTest(ServerCase):
    def card(self):
        path = os.path.join(self.tmp, "card")
        os.makedirs(path, exist_ok=True)
        return path

    def stop_mid_transfer(self, card, target, sig):
        return self.run_until(
            card, lambda: os.path.exists(target) and os.path.getsize(target) > 0,
            lambda proc: proc.send_signal(sig))

    def download_requests(self):
        return [(r["method"], r["headers"].get("range", "")) for r in self.server.requests
                if r["path"].startswith("/api/files/download/")]

    def test_cut_transfer_is_fetched_again_and_never_spliced(self):
        body = bytes(range(256)) * 800  # 204,800 bytes
        changed = bytes(reversed(body))  # same length, another file
        cases = [
            # (what, signal, server's file on the next run, Range expected on the next run)
            ("killed, same file", signal.SIGKILL, body, True),
            ("killed, file changed on the server", signal.SIGKILL, changed, False),
            ("ctrl-c, same file", signal.SIGINT, body, True),
        ]
        for what, sig, second, resumed in cases:
            with self.subTest(what):
                self.setUp()
                first = entry("games", "big.rbf", body, ts=1600000000)
                self.publish([first], download_route=lambda e: dict(SLOW, ranges=True))
                card = self.card()
                target = os.path.join(card, "games", "big.rbf")
                status, out = self.stop_mid_transfer(card, target, sig)
                if sig == signal.SIGINT:
                    self.assertEqual(status, 130)
                    self.assertTrue(out.endswith(
                        f"\n> *** INTERRUPTED: kept unfinished {card}/games/big.rbf"
                        " to resume on the next run ***\n"), out)
                self.assertTrue(0 < os.path.getsize(target) < len(body))

                ts = 1600000000 if second == body else 1650000000
                e, _ = entry("games", "big.rbf", second, ts=ts)
                self.publish([(e, second)], download_route=lambda e: {"ranges": True})
                self.server.clear_requests()
                status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
                self.assertEqual(status, 0, out)
                self.assertIn("  - Downloading games/big.rbf...", out)
                gets = [r for r in self.download_requests() if r[0] == "GET"]
                self.assertEqual(len(gets), 1)
                self.assertEqual(gets[0][1].startswith("bytes="), resumed, gets)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), second)
                self.assertEqual(int(os.stat(target).st_mtime), ts)
                self.assertEqual([n for n in os.listdir(os.path.dirname(target))
                                  if n.startswith(".")], [], "no marker remains")

                # Complete now: a third run finds it up to date.
                self.server.clear_requests()
                status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
                self.assertEqual((status, self.download_requests()), (0, []), out)

    def test_core_release_cut_without_a_length_keeps_the_old_release(self):
        card = self.card()
        os.makedirs(os.path.join(card, "cores"))
        with open(os.path.join(card, "cores", "Neo_r1.rbf"), "wb") as f:
            f.write(b"old release")
        new = entry("cores", "Neo_r2.rbf", b"N" * 50000, core="Neo", version="r2")
        # The server closes the connection after half the body and never said a length.
        self.publish([new], download_route=lambda e: {"no_length": True, "cut_after": 25000})
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertNotIn("Deleting", out)
        self.assertTrue(os.path.exists(os.path.join(card, "cores", "Neo_r1.rbf")))

        # With its length the same release does replace the old one.
        os.remove(os.path.join(card, "cores", "Neo_r2.rbf"))
        self.publish([new])
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertIn("Deleting cores/Neo_r1.rbf...OK\n", out)
        self.assertFalse(os.path.exists(os.path.join(card, "cores", "Neo_r1.rbf")))

    def test_entry_too_deep_for_the_scan_is_skipped(self):
        deep = "/".join("d%d" % i for i in range(11))
        files = [entry(deep, "x.bin", b"x"), entry("/".join(deep.split("/")[:10]), "y.bin", b"y")]
        self.publish(files)
        card = self.card()
        for run in range(2):
            status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
            self.assertEqual(status, 0, out)
            self.assertNotIn("max recursion", out)
            self.assertRegex(out, r"  2 files checked, %d were up to date\n" % run)
        self.assertFalse(os.path.exists(os.path.join(card, *deep.split("/"))))

    def test_file_in_place_of_a_directory_fails_that_entry_only(self):
        card = self.card()
        with open(os.path.join(card, "a"), "wb") as f:
            f.write(b"a plain file")
        files = [entry("a/b", "y.bin", b"y"), entry("c", "z.bin", b"z")]
        self.publish(files)
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertNotIn("Creating dir a/b", out)
        self.assertIn(f"  - Downloading a/b/y.bin...FAIL (stat {card}/a/b/y.bin: not a directory)\n",
                      out)
        self.assertEqual(self.server_paths_for(files[0]), [], "no request for the blocked file")
        with open(os.path.join(card, "a"), "rb") as f:
            self.assertEqual(f.read(), b"a plain file")
        with open(os.path.join(card, "c", "z.bin"), "rb") as f:
            self.assertEqual(f.read(), b"z")

    def server_paths_for(self, file):
        e, _ = file
        return [r for r in self.server.requests if r["path"].endswith("/" + e["id"])]

    def test_roots_made_of_separators_are_refused(self):
        for root in ("/", "\\", "//", "/\\", "///", "\\\\"):
            with self.subTest(root=root):
                status, out, _ = self.run_exe("-n", "update", self.ARCH, root)
                self.assertEqual((status, out), (1, "Refusing to work in your root directory\n"))

    def test_card_pulled_mid_run_writes_nothing_where_it_was(self):
        files = [entry("a", "1.bin", b"one"), entry("a", "2.bin", b"two"), entry("b", "3.bin", b"3")]
        self.publish(files, download_route=lambda e: {"delay_ms": 3000}
                     if e["name"] == "2.bin" else {})
        card = self.card()
        _, out = self.run_until(card, lambda: os.path.exists(os.path.join(card, "a", "1.bin")),
                                lambda proc: shutil.rmtree(card))
        self.assertFalse(os.path.exists(card), out)
        # Whichever step meets the missing card first (a transfer, a directory creation),
        # it fails rather than creating the card anew, and so does every entry after it.
        self.assertIn("  - Downloading b/3.bin...FAIL (the card is gone)\n", out)
        self.assertTrue(out.endswith(f"> The card at {card} was removed during the run\n"), out)


if __name__ == "__main__":
    unittest.main()
