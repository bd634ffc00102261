"""What a cut, killed or interrupted run leaves on the card, and what the next run makes of
it: a partial file never counts as present and is only ever continued onto the same file."""
import base64
import gzip
import hashlib
import os
import shutil
import signal
import time
import unittest

from card_server import ServerCase, entry, marker_path
import e2e

SLOW = {"cut_after": 100000, "stall_ms": 20000}
DATE = "Sun, 06 Nov 1994 08:49:37 GMT"
OTHER_DATE = "Mon, 07 Nov 1994 08:49:37 GMT"



def mark(file_path, length, last_modified):
    """What a cut transfer leaves: the partial file's marker."""
    with open(marker_path(file_path), "w") as f:
        f.write(f"korval partial file 1\nlength {length}\nlast-modified {last_modified}\n")


def b64(data):
    return base64.b64encode(data).decode()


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
        link = os.path.join(self.tmp, "to-root")
        os.symlink("/", link)
        for root in ("/", "\\", "//", "/\\", "///", "\\\\", "/.", "/..", "/tmp/..", link,
                     link + "/"):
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


    def partial_card(self, body, kept, length=None, last_modified=DATE):
        """A card holding the first `kept` bytes of games/big.rbf, marked."""
        card = self.card()
        os.makedirs(os.path.join(card, "games"), exist_ok=True)
        target = os.path.join(card, "games", "big.rbf")
        with open(target, "wb") as f:
            f.write(body[:kept])
        mark(target, len(body) if length is None else length, last_modified)
        return card, target

    def test_resumed_file_is_only_ever_the_servers_file(self):
        body = bytes(range(256)) * 468 + b"x" * 192  # 120,000 bytes
        newer = bytes(reversed(body))
        e, _ = entry("games", "big.rbf", body)
        head = {"body_b64": b64(body), "ranges": True, "last_modified": DATE}

        def part(data, first, last, total, **extra):
            route = {"status": 206, "body_b64": b64(data[first:last + 1]),
                     "headers": {"Content-Range": f"bytes {first}-{last}/{total}"}}
            route.update(extra)
            return route

        cases = [
            # (what, the GET's answer to "Range: bytes=40000-", the failure)
            ("a 206 of another version",
             part(newer, 40000, 119999, 120000, last_modified=OTHER_DATE),
             "server returned a range that does not continue the file"),
            ("a 206 of a longer file", part(newer + b"y", 40000, 120000, 120001),
             "server returned a range that does not continue the file"),
            ("a short 206", part(body, 40000, 40999, 120000, last_modified=DATE),
             "unexpected EOF"),
            ("a coded 206",
             {"status": 206, "body_b64": b64(gzip.compress(body[40000:])),
              "headers": {"Content-Range": "bytes 40000-119999/120000",
                          "Content-Encoding": "gzip"}},
             'server sent the content coding "gzip" that was not asked for'),
            ("two Content-Lengths",
             dict(part(body, 40000, 119999, 120000),
                  extra_headers=[["Content-Length", "1000"]]),
             "differing Content-Length values"),
        ]
        for what, get, failure in cases:
            with self.subTest(what):
                self.setUp()
                card, target = self.partial_card(body, 40000)
                self.routes[f"/api/files/catalog/{self.ARCH}"] = {"body": __import__("json").dumps([e])}
                self.routes[f"/api/files/download/{self.ARCH}/{e['id']}"] = dict(get, head=head)
                self.server.set_routes(self.routes)
                status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
                self.assertEqual(status, 0, out)
                self.assertIn("  - Downloading games/big.rbf...FAIL (", out)
                self.assertIn(failure + ")\n  - Deleting failed donwload\n", out)
                self.assertIn("0 were up to date", out)
                gets = [h for m, h in self.download_requests() if m == "GET"]
                self.assertEqual(gets, ["bytes=40000-"])
                if_range = [r["headers"].get("if-range") for r in self.server.requests
                            if r["method"] == "GET" and r["path"].endswith(e["id"])]
                self.assertEqual(if_range, [DATE])
                # Never counted present: the next run writes the server's file whole.
                self.publish([(e, body)], download_route=lambda e: {"ranges": True})
                status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
                self.assertEqual(status, 0, out)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), body)

    def test_two_content_lengths_on_a_fresh_file(self):
        files = [entry("", "a.bin", b"A" * 5000)]
        self.publish(files, download_route=lambda e: {"extra_headers": [["Content-Length", "10"]]})
        card = self.card()
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"  - Downloading /a.bin\.\.\.FAIL \(Get \"https://[^\"]+\": "
                              r"differing Content-Length values\)\n")
        self.assertFalse(os.path.exists(os.path.join(card, "a.bin")))

    def test_second_run_on_a_card_stops_before_writing(self):
        body = bytes(range(256)) * 7813  # 2,000,128 bytes
        e, _ = entry("games", "big.rbf", body)
        self.publish([(e, body)], download_route=lambda e: {"delay_ms": 3000, "ranges": True})
        card = self.card()
        first = self.start(card)
        try:
            deadline = time.monotonic() + 60
            while not [r for r in self.server.requests if r["path"].endswith(e["id"])]:
                self.assertLess(time.monotonic(), deadline, "the first run never asked for the file")
                time.sleep(0.05)
            self.server.clear_requests()
            status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
            self.assertEqual((status, out),
                             (1, "Another run is updating this card; try again once it has finished\n"))
            self.assertEqual(self.downloads(), [], "the second run fetched nothing")
            out, _ = first.communicate(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        self.assertEqual(first.returncode, 0, out)
        with open(os.path.join(card, "games", "big.rbf"), "rb") as f:
            self.assertEqual(f.read(), body)
        # Once the first has ended the card is free again.
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertIn("1 files checked, 1 were up to date", out)

    def test_run_leaves_no_lock_file_however_it_ends(self):
        body = bytes(range(256)) * 800
        cases = [
            # (what, how the run is ended: None to let it end, the catalog's route, status)
            ("normal", None, {}, 0),
            ("unknown architecture", None, {}, 1),
            ("fatal: the catalog fails", None, {"body": "<html>down</html>"}, 1),
            ("ctrl-c mid-download", signal.SIGINT, {}, 130),
            # No notice to give: the signal ends the run as it would without a lock.
            ("SIGTERM while waiting for the catalog", signal.SIGTERM, {"delay_ms": 30000},
             -signal.SIGTERM),
        ]
        for what, sig, catalog_route, expected_status in cases:
            with self.subTest(what):
                self.setUp()
                self.publish([entry("games", "big.rbf", body)],
                             download_route=lambda e: SLOW if sig == signal.SIGINT else {})
                self.routes[f"/api/files/catalog/{self.ARCH}"].update(catalog_route)
                self.server.set_routes(self.routes)
                card = self.card()
                target = os.path.join(card, "games", "big.rbf")
                if sig == signal.SIGINT:
                    status, out = self.stop_mid_transfer(card, target, sig)
                elif sig is not None:
                    status, out = self.run_until(
                        card, lambda: [r for r in self.server.requests
                                       if r["path"].startswith("/api/files/catalog/")],
                        lambda proc: (time.sleep(0.3), proc.send_signal(sig)))
                else:
                    arch = "zzz" if what == "unknown architecture" else self.ARCH
                    status, out, _ = self.run_exe("-n", "update", arch, card)
                self.assertEqual(status, expected_status, out)
                self.assertEqual(sorted(os.listdir(card)),
                                 ["games"] if what in ("normal", "ctrl-c mid-download") else [])

    def test_marker_paths_that_are_no_markers(self):
        body = b"B" * 50000
        e, _ = entry("games", "big.rbf", body)
        outside_dir = os.path.join(self.tmp, "outside")
        os.makedirs(outside_dir)
        outside = os.path.join(outside_dir, "precious")

        def symlink_to(target):
            return lambda path: os.symlink(target, path)

        def directory(path):
            os.makedirs(os.path.join(path, "sub"))

        cases = [
            # (what, plant, the entry fails while the kept bytes are there)
            ("link to an outside file", symlink_to(outside), True),
            ("dangling link out of the card", symlink_to(os.path.join(outside_dir, "new")), True),
            ("FIFO", os.mkfifo, True),
            ("link to /dev/zero", symlink_to("/dev/zero"), True),
            ("non-empty directory", directory, True),
            ("hard link to an outside file", lambda path: os.link(outside, path), False),
        ]
        for what, plant, fails in cases:
            with self.subTest(what):
                self.setUp()
                with open(outside, "wb") as f:
                    f.write(b"outside the card")
                self.publish([(e, body)], download_route=lambda e: {"ranges": True})
                card = self.card()
                target = os.path.join(card, "games", "big.rbf")
                os.makedirs(os.path.dirname(target))
                with open(target, "wb") as f:
                    f.write(body[:1000])
                plant(marker_path(target))
                for _ in range(2):  # the same on every run: the kept bytes stay
                    status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
                    self.assertEqual(status, 0, out)
                    self.assertIn("> Completed in", out)
                    if fails:
                        self.assertRegex(out, r"  - Downloading games/big.rbf\.\.\.FAIL \(the "
                                              r"partial-file marker cannot be used: [^\n]*"
                                              + __import__("re").escape(marker_path(target))
                                              + r" is (a link|a directory|not a regular file)"
                                              r"[^\n]*\)\n")
                        self.assertNotIn("Deleting failed", out)
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), body[:1000])
                    else:
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), body)
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), b"outside the card")
                self.assertEqual(os.listdir(outside_dir), ["precious"])

    def test_dangling_marker_link_without_a_file_is_replaced(self):
        body = b"C" * 3000
        e, _ = entry("games", "c.rbf", body)
        self.publish([(e, body)])
        card = self.card()
        os.makedirs(os.path.join(card, "games"))
        outside = os.path.join(self.tmp, "created-outside")
        os.symlink(outside, marker_path(os.path.join(card, "games", "c.rbf")))
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertFalse(os.path.lexists(outside))
        with open(os.path.join(card, "games", "c.rbf"), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(sorted(os.listdir(os.path.join(card, "games"))), ["c.rbf"])

    def test_catalog_entry_named_like_a_marker_is_skipped(self):
        name = ".korval-partial-" + hashlib.md5(b"a.rbf").hexdigest()
        # In any letter case: a FAT or exFAT card would take either for the run's own.
        files = [entry("games", name, b"not a marker"), entry("", ".korval-lock", b"x"),
                 entry("games", name.upper(), b"not a marker"), entry("", ".KORVAL-Lock", b"x"),
                 entry("games", "a.rbf", b"a")]
        self.publish(files)
        card = self.card()
        for run in range(2):
            status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
            self.assertEqual(status, 0, out)
            self.assertIn("  5 files checked, %d were up to date\n" % run, out)
            self.assertNotIn("korval-", out.lower())
        self.assertEqual(self.downloads(), [f"/api/files/download/{self.ARCH}/{files[4][0]['id']}"])

    def test_superseded_releases_cut_ones_included(self):
        card = self.card()
        cores = os.path.join(card, "cores")
        os.makedirs(cores)
        # A release whose transfer was cut, marked, and one beside it that the server
        # still lists.
        with open(os.path.join(cores, "Amstrad_r2.rbf"), "wb") as f:
            f.write(b"half of r2")
        mark(os.path.join(cores, "Amstrad_r2.rbf"), 20, DATE)
        with open(os.path.join(cores, "Amstrad_beta.rbf"), "wb") as f:
            f.write(b"half of beta")
        mark(os.path.join(cores, "Amstrad_beta.rbf"), 20, DATE)
        r3 = entry("cores", "Amstrad_r3.rbf", b"R3" * 100, core="Amstrad", version="r3")
        beta = entry("cores", "Amstrad_beta.rbf", b"beta" * 5, core="Amstrad", version="beta")
        self.publish([r3, beta])
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertIn("Deleting cores/Amstrad_r2.rbf...OK\n", out)
        self.assertNotIn("Deleting cores/Amstrad_beta.rbf", out)
        self.assertEqual(sorted(os.listdir(cores)), ["Amstrad_beta.rbf", "Amstrad_r3.rbf"])

        # An older release whose removal was cut stays beside the current one: the next
        # run removes it, though it writes nothing.
        with open(os.path.join(cores, "Amstrad_r1.rbf"), "wb") as f:
            f.write(b"r1")
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertIn("Deleting cores/Amstrad_r1.rbf...OK\n", out)
        self.assertIn("2 files checked, 2 were up to date", out)
        self.assertEqual(sorted(os.listdir(cores)), ["Amstrad_beta.rbf", "Amstrad_r3.rbf"])

    def test_partial_file_the_catalog_no_longer_lists_goes_with_its_marker(self):
        body = b"P" * 300000
        gone = entry("games", "gone.rbf", body)
        kept = entry("games", "kept.rbf", b"K" * 3000)
        self.publish([gone, kept], download_route=lambda e: dict(SLOW, ranges=True,
                                                                 last_modified=DATE))
        card = self.card()
        target = os.path.join(card, "games", "gone.rbf")
        status, _ = self.stop_mid_transfer(card, target, signal.SIGINT)
        self.assertEqual(status, 130)
        self.assertTrue(os.path.exists(marker_path(target)))
        # Beside it: a marked file the catalog still lists, a marker of no file, a
        # marker beside a folder, and the user's own files, marked by nothing.
        games = os.path.join(card, "games")
        with open(os.path.join(games, "kept.rbf"), "wb") as f:
            f.write(b"K" * 1000)
        mark(os.path.join(games, "kept.rbf"), 3000, DATE)
        mark(os.path.join(games, "never.rbf"), 10, DATE)
        os.makedirs(os.path.join(games, "folder"))
        mark(os.path.join(games, "folder"), 10, DATE)
        with open(os.path.join(games, "mine.txt"), "wb") as f:
            f.write(b"mine")

        self.publish([kept], download_route=lambda e: {"ranges": True, "last_modified": DATE})
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"  - Downloading games/kept.rbf\.\.\.[^\n]*OK\n"
                              r"Deleting games/gone.rbf\.\.\.OK\n> Completed in ")
        self.assertEqual(sorted(os.listdir(games)), ["folder", "kept.rbf", "mine.txt"])
        with open(os.path.join(games, "kept.rbf"), "rb") as f:
            self.assertEqual(f.read(), b"K" * 3000)
        # Nothing is left to remove: the next run tells no removal.
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual(status, 0, out)
        self.assertNotIn("Deleting", out)
        self.assertEqual(sorted(os.listdir(games)), ["folder", "kept.rbf", "mine.txt"])

    def test_interrupt_while_waiting_for_the_answer(self):
        body = b"D" * 60000
        e, _ = entry("games", "big.rbf", body)
        cases = [
            ("nothing kept", False, "\n> *** INTERRUPTED ***\n"),
            ("a marked partial file kept", True, None),
        ]
        for what, kept, ending in cases:
            with self.subTest(what):
                self.setUp()
                head = {"body_b64": b64(body), "ranges": True, "last_modified": DATE}
                self.publish([(e, body)], download_route=lambda e: dict(
                    head, delay_ms=30000, head=head))
                if kept:
                    card, target = self.partial_card(body, 1000)
                    ending = (f"\n> *** INTERRUPTED: kept unfinished {target}"
                              " to resume on the next run ***\n")
                else:
                    card = self.card()
                status, out = self.run_until(
                    card, lambda: [r for r in self.server.requests
                                   if r["method"] == "GET" and r["path"].endswith(e["id"])],
                    lambda proc: (time.sleep(0.3), proc.send_signal(signal.SIGINT)))
                self.assertEqual(status, 130, out)
                self.assertTrue(out.endswith("  - Downloading games/big.rbf..." + ending), out)


if __name__ == "__main__":
    unittest.main()
