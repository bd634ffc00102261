"""The update run onto real card file systems: exFAT and FAT32 images mounted through FUSE
on loop devices, as a Linux card reader mounts a card. Each test runs once per file
system (a subtest each); a machine that cannot mount them skips with one line.

The cards are remounted between runs wherever a run must see the card as it is on the
medium: exfat-fuse can serve a stale size for a name just unlinked under another
spelling. Files on fusefat stay below 1 MiB (it corrupts writes that extend a re-opened
file that large)."""
import os
import re
import signal
import unittest

import card_images
from card_server import ServerCase, entry
import e2e

SUMMARY = re.compile(r"> Completed in \d+\.\d\d seconds\n"
                     r"  (\d+) files checked, (\d+) were up to date\n"
                     r"  (\d+) dirs created, (\d+) files download, ([^\n]+)\n")
# A transfer the server stalls after its first 100,000 bytes, then cuts.
SLOW = {"cut_after": 100000, "stall_ms": 20000}
# FAT32 keeps times in 2-second steps: every time here is even.
TS = 1700000000



def on_card(folder):
    """The names in a card folder: the run's lock file is gone once it has ended."""
    return sorted(os.listdir(folder))

class CardTest(ServerCase):
    def card(self, fs, size_mib=64):
        """A fresh mounted card of `fs` for one subtest (skips it where none can be made)."""
        self.server.clear_requests()
        return card_images.CardImage(fs, size_mib, parent=self.tmp)

    def put(self, card, rel, data):
        path = os.path.join(card.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, card, rel):
        with open(os.path.join(card.root, rel), "rb") as f:
            return f.read()

    def sync(self, card, remount=True):
        """One run onto the card, after taking it out and putting it back."""
        if remount:
            card.remount()
        self.server.clear_requests()
        status, out, err = self.run_exe("-n", "update", self.ARCH, card.root)
        self.assertEqual((status, err), (0, ""), out)
        return out

    def summary(self, out):
        m = SUMMARY.search(out)
        self.assertIsNotNone(m, out)
        return tuple(int(x) for x in m.groups()[:4]) + (m.group(5),)

    def requests_for(self, file):
        e, _ = file
        return [r["method"] for r in self.server.requests if r["path"].endswith("/" + e["id"])]

    def growing(self, path):
        return lambda: os.path.exists(path) and os.path.getsize(path) > 0

    # --- what worked before on every card, kept working ---

    def test_first_sync_then_a_run_with_nothing_to_do(self):
        files = [entry("games", "a.rbf", b"A" * 1000, ts=TS),
                 entry("games", "b.rbf", bytes(range(256)) * 1200, ts=TS + 100),
                 entry("", "menu.rbf", b"menu", ts=TS + 200),
                 entry("games/extra", "c.txt", b"", ts=TS + 300),
                 entry("docs/deep/er", "read me.txt", b"r" * 70000, ts=TS + 400)]
        self.publish(files)
        for fs in card_images.FILE_SYSTEMS:
            with self.subTest(fs=fs), self.card(fs) as card:
                out = self.sync(card, remount=False)
                self.assertEqual(self.summary(out)[:4], (5, 0, 3, 5))
                card.remount()
                for e, body in files:
                    rel = os.path.join(e["path"], e["name"])
                    self.assertEqual(self.read(card, rel), body, rel)
                    self.assertEqual(int(os.stat(os.path.join(card.root, rel)).st_mtime),
                                     e["ts"], rel)
                self.assertEqual(on_card(card.root), ["docs", "games", "menu.rbf"])

                out = self.sync(card)
                self.assertNotIn("Downloading", out)
                self.assertEqual(self.summary(out), (5, 5, 0, 0, "0 B"))
                self.assertEqual(self.downloads(), [])

    def test_killed_run_resumes_onto_the_same_file(self):
        body = bytes(range(256)) * 800  # 204,800 bytes
        first = entry("games", "big.rbf", body, ts=TS)
        # exFAT only: fusefat corrupts writes that extend a re-opened file (measured here
        # from 200 KB under load: the file reads back short though every byte was written).
        for fs in ("exfat",):
            with self.subTest(fs=fs), self.card(fs) as card:
                self.publish([first], download_route=lambda e: dict(SLOW, ranges=True))
                target = os.path.join(card.root, "games", "big.rbf")
                self.run_until(card.root, self.growing(target),
                               lambda proc: proc.send_signal(signal.SIGKILL))
                card.remount()
                self.assertTrue(0 < os.path.getsize(target) < len(body))

                self.publish([first], download_route=lambda e: {"ranges": True})
                out = self.sync(card)
                gets = [r["headers"].get("range", "") for r in self.server.requests
                        if r["method"] == "GET" and "/download/" in r["path"]]
                self.assertEqual(len(gets), 1, out)
                self.assertTrue(gets[0].startswith("bytes="), gets)
                card.remount()
                self.assertEqual(self.read(card, "games/big.rbf"), body)
                self.assertEqual(int(os.stat(target).st_mtime), TS)
                self.assertEqual([n for n in os.listdir(os.path.dirname(target))
                                  if n.startswith(".")], [], "no marker remains")

                self.sync(card)
                self.assertEqual(self.downloads(), [])

    def test_card_full_then_resumed_once_there_is_room(self):
        files = [entry("g", "a.bin", b"a" * 10000, ts=TS),
                 entry("g", "big.bin", bytes(range(256)) * 2400, ts=TS + 2),  # 614,400 bytes
                 entry("g", "c.bin", b"c" * 10000, ts=TS + 4)]
        self.publish(files)
        # The smallest images each driver formats; FAT32 needs 65,525 clusters.
        for fs, size in (("exfat", 8), ("fat32", 34)):
            with self.subTest(fs=fs), self.card(fs, size) as card:
                # Fill the card, then free 300,000 bytes: room for the small files only.
                self.put(card, "spare", b"s" * 300000)
                try:
                    with open(os.path.join(card.root, "filler"), "wb") as f:
                        while True:
                            f.write(b"\0" * (1 << 20))
                            f.flush()
                except OSError:  # ENOSPC on exFAT, EPERM from fusefat
                    pass
                os.remove(os.path.join(card.root, "spare"))

                out = self.sync(card)
                self.assertRegex(out, r"  - Downloading g/big\.bin\.\.\.[^\n]*FAIL \(")
                card.remount()
                for e, body in (files[0], files[2]):
                    self.assertEqual(self.read(card, "g/" + e["name"]), body)

                os.remove(os.path.join(card.root, "filler"))
                out = self.sync(card)
                self.assertEqual(self.requests_for(files[0]) + self.requests_for(files[2]), [])
                self.assertIn("GET", self.requests_for(files[1]), out)
                card.remount()
                for e, body in files:
                    self.assertEqual(self.read(card, "g/" + e["name"]), body)
                self.assertEqual(sorted(os.listdir(os.path.join(card.root, "g"))),
                                 ["a.bin", "big.bin", "c.bin"])

                self.sync(card)
                self.assertEqual(self.downloads(), [])

    def test_superseded_release_is_removed(self):
        new = entry("Computer", "Amstrad_r2.rbf", b"new release", core="Amstrad", version="r2")
        self.publish([new])
        for fs in card_images.FILE_SYSTEMS:
            with self.subTest(fs=fs), self.card(fs) as card:
                self.put(card, "Computer/Amstrad_r1.rbf", b"old")
                out = self.sync(card)
                self.assertIn("  - Downloading Computer/Amstrad_r2.rbf...OK\n"
                              "Deleting Computer/Amstrad_r1.rbf...OK\n", out)
                card.remount()
                self.assertEqual(os.listdir(os.path.join(card.root, "Computer")),
                                 ["Amstrad_r2.rbf"])
                self.assertEqual(self.read(card, "Computer/Amstrad_r2.rbf"), b"new release")

    # --- names the card matches without regard to case ---

    def test_release_differing_only_in_case_is_kept_under_the_catalogs_name(self):
        # The same core and release: the card's file is it, spelt the old way.
        self.publish([entry("Computer", "Amstrad_r2.rbf", b"server bytes", core="Amstrad",
                            version="r2")])
        for fs in card_images.FILE_SYSTEMS:
            with self.subTest(fs=fs), self.card(fs) as card:
                self.put(card, "Computer/Amstrad_R2.rbf", b"the card's bytes")
                out = self.sync(card)
                self.assertNotIn("Deleting", out)
                self.assertEqual(self.downloads(), [])
                card.remount()
                self.assertEqual(os.listdir(os.path.join(card.root, "Computer")),
                                 ["Amstrad_r2.rbf"])
                self.assertEqual(self.read(card, "Computer/Amstrad_r2.rbf"), b"the card's bytes")

                out = self.sync(card)
                self.assertEqual(self.summary(out), (1, 1, 0, 0, "0 B"))
                self.assertEqual(self.downloads(), [])

    def test_catalog_names_the_card_cannot_tell_apart(self):
        first = entry("games", "Foo.bin", b"F" * 4000, ts=TS)
        second = entry("games", "foo.bin", b"f" * 6000, ts=TS + 2)
        self.publish([first, second], download_route=lambda e: {"ranges": True})
        fail = ("  - Downloading games/foo.bin...FAIL (the card cannot tell games/foo.bin from "
                "games/Foo.bin, which the catalog lists first)\n")
        for fs in card_images.FILE_SYSTEMS:
            with self.subTest(fs=fs), self.card(fs) as card:
                for run in range(3):
                    out = self.sync(card)
                    self.assertIn(fail, out)
                    self.assertEqual(self.requests_for(second), [], f"run {run}")
                    if run > 0:
                        self.assertEqual(self.downloads(), [], f"run {run}")
                    card.remount()
                    self.assertEqual(os.listdir(os.path.join(card.root, "games")), ["Foo.bin"])
                    self.assertEqual(self.read(card, "games/Foo.bin"), b"F" * 4000)

    def test_card_directory_in_another_case_settles_in_one_run(self):
        files = [entry("Games", "a.bin", b"a" * 3000, ts=TS),
                 entry("Games/sub", "b.bin", b"b" * 5000, ts=TS + 2)]
        self.publish(files)
        # fusefat refuses to rename a directory: there the card keeps its spelling.
        for fs, kept in (("exfat", "Games"), ("fat32", "games")):
            with self.subTest(fs=fs), self.card(fs) as card:
                for e, body in files:
                    self.put(card, os.path.join(e["path"].lower(), e["name"]), body)
                self.sync(card)
                card.remount()
                self.assertEqual(on_card(card.root), [kept])
                for e, body in files:
                    self.assertEqual(self.read(card, os.path.join(e["path"], e["name"])), body)

                out = self.sync(card)
                self.assertEqual(self.summary(out), (2, 2, 0, 0, "0 B"))
                self.assertEqual(self.downloads(), [])
                self.assertEqual(on_card(card.root), [kept])

    # --- names and cards the file system refuses ---

    def test_directory_name_the_card_cannot_hold_fails_its_entries_only(self):
        files = [entry("a", "1.bin", b"one"), entry("Arcade: Neo", "x.rbf", b"x"),
                 entry("Arcade: Neo", "y.rbf", b"y"), entry("z", "2.bin", b"two")]
        self.publish(files)
        fail = ('> Creating dir Arcade: Neo...FAIL (the card cannot hold the name "Arcade: Neo":'
                ' FAT, exFAT and Windows refuse the characters \\ : * ? " < > | and control'
                " characters)\n")
        for fs in card_images.FILE_SYSTEMS:
            with self.subTest(fs=fs), self.card(fs) as card:
                out = self.sync(card)
                self.assertEqual(out.count(fail), 2, out)
                self.assertEqual(self.requests_for(files[1]) + self.requests_for(files[2]), [])
                card.remount()
                self.assertEqual(on_card(card.root), ["a", "z"])
                self.assertEqual(self.read(card, "a/1.bin"), b"one")
                self.assertEqual(self.read(card, "z/2.bin"), b"two")

    def test_directory_name_holding_a_backslash_fails_its_entries_only(self):
        files = [entry("a", "1.bin", b"one"), entry("back\\slash", "x.rbf", b"x"),
                 entry("back\\slash/deeper", "y.rbf", b"y"), entry("z", "2.bin", b"two")]
        self.publish(files)
        why = ('(the card cannot hold the name "back\\\\slash": FAT, exFAT and Windows refuse'
               ' the characters \\ : * ? " < > | and control characters)')
        for fs in card_images.FILE_SYSTEMS:
            with self.subTest(fs=fs), self.card(fs) as card:
                out = self.sync(card)
                for path in ("back\\slash", "back\\slash/deeper"):
                    self.assertIn(f"> Creating dir {path}...FAIL {why}\n", out)
                self.assertEqual(self.requests_for(files[1]) + self.requests_for(files[2]), [])
                self.assertEqual(self.summary(out), (4, 0, 2, 2, "6 B"))
                card.remount()
                self.assertEqual(on_card(card.root), ["a", "z"])
                self.assertEqual(self.read(card, "z/2.bin"), b"two")

    def test_two_spellings_in_one_folder_make_a_card_that_keeps_case(self):
        # A card folder on the host: a file "a" and a folder "A" beside it. The user's
        # games/foo.bin is another file than the catalog's games/Foo.bin.
        card = os.path.join(self.tmp, "card")
        for rel, data in (("a", b"file a"), ("A/inside", b"in A"), ("games/foo.bin", b"mine")):
            os.makedirs(os.path.dirname(os.path.join(card, rel)), exist_ok=True)
            with open(os.path.join(card, rel), "wb") as f:
                f.write(data)
        self.publish([entry("games", "Foo.bin", b"catalog's", fid="another-id")])
        status, out, err = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("  - Downloading games/Foo.bin...OK\n", out)
        self.assertEqual(sorted(os.listdir(os.path.join(card, "games"))), ["Foo.bin", "foo.bin"])
        with open(os.path.join(card, "games", "foo.bin"), "rb") as f:
            self.assertEqual(f.read(), b"mine")

    def test_card_pulled_mid_run_leaves_the_host_untouched(self):
        files = [entry("a", "1.bin", b"one"), entry("a", "2.bin", b"2" * 200000),
                 entry("a", "3.bin", b"three"), entry("b", "4.bin", b"four"),
                 entry("", "5.bin", b"five")]
        self.publish(files, download_route=lambda e: {"cut_after": 100000, "stall_ms": 2000}
                     if e["name"] == "2.bin" else {})
        for fs in card_images.FILE_SYSTEMS:
            with self.subTest(fs=fs), self.card(fs) as card:
                _, out = self.run_until(card.root, self.growing(os.path.join(card.root, "a", "2.bin")),
                                        lambda proc: card.pull())
                # The mount-point folder is the host's own: nothing landed in it.
                self.assertEqual(on_card(card.root), [], out)
                # Every entry after the cut one fails on its own line, without a request.
                for e, _ in files[2:]:
                    line = r"  - Downloading " + re.escape(f"{e['path']}/{e['name']}")
                    if e["path"]:
                        line = f"(?:{line}|> Creating dir {re.escape(e['path'])})"
                    self.assertRegex(out, re.compile(
                        "^" + line + r"\.\.\.FAIL \(the card is gone\)$", re.M))
                    self.assertEqual(self.requests_for((e, None)), [])
                self.assertRegex(out, SUMMARY.pattern + "> The card at %s was removed during "
                                 "the run\n$" % re.escape(card.root))


if __name__ == "__main__":
    unittest.main()
