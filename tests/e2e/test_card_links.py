"""A card holding links, FIFOs and devices where the catalog's files and directories belong:
nothing outside the card is ever written or created, the planted thing stays as it is, its
entry alone fails on its own line, and the run never blocks."""
import os
import re
import stat
import unittest

from card_server import ServerCase, entry, marker_path



def mark(file_path):
    """A marker as a cut transfer leaves it, so that the run takes the file up."""
    with open(marker_path(file_path), "w") as f:
        f.write("korval partial file 1\nlength 3000\nlast-modified ?x\n")


class CardLinksTest(ServerCase):
    BODY = b"S" * 3000
    CANARY = b"outside the card, never to change"

    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)
        self.canary = os.path.join(self.outside, "canary")
        with open(self.canary, "wb") as f:
            f.write(self.CANARY)
        self.card = os.path.join(self.tmp, "card")
        os.makedirs(os.path.join(self.card, "games"))
        self.publish([entry("games", "c.rbf", self.BODY), entry("later", "d.rbf", b"d")])

    def assert_outside_untouched(self):
        with open(self.canary, "rb") as f:
            self.assertEqual(f.read(), self.CANARY)
        self.assertEqual(sorted(os.listdir(self.outside)), ["canary"])

    def run_update(self):
        status, out, _ = self.run_exe("-n", "update", self.ARCH, self.card, timeout=60)
        self.assertEqual(status, 0, out)
        self.assertIn("  - Downloading later/d.rbf...OK\n", out, "the run goes on")
        with open(os.path.join(self.card, "later", "d.rbf"), "rb") as f:
            self.assertEqual(f.read(), b"d")
        return out

    def plants(self):
        device = None
        if os.geteuid() == 0:
            def device(path):  # the null device's numbers: harmless, but a device
                os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        cases = [
            ("link to an outside file", lambda p: os.symlink(self.canary, p)),
            ("link to an outside directory", lambda p: os.symlink(self.outside, p)),
            ("dangling link out of the card",
             lambda p: os.symlink(os.path.join(self.outside, "new"), p)),
            ("FIFO", os.mkfifo),
        ]
        if device:
            cases.append(("device", device))
        return cases

    def test_at_a_files_place(self):
        for what, plant in self.plants():
            with self.subTest(what):
                self.setUp()
                target = os.path.join(self.card, "games", "c.rbf")
                plant(target)
                mark(target)  # so that the run takes it up rather than counting it present
                out = self.run_update()
                self.assertRegex(
                    out, r"  - Downloading games/c\.rbf\.\.\.FAIL \([^\n]*"
                    + re.escape(target)
                    + r" is (a link, not a regular file|not a regular file)\)\n")
                self.assertTrue(os.path.lexists(target), "left as it is")
                self.assert_outside_untouched()

    def test_at_a_directorys_place(self):
        for what, plant in self.plants():
            with self.subTest(what):
                self.setUp()
                games = os.path.join(self.card, "games")
                os.rmdir(games)
                plant(games)
                out = self.run_update()
                self.assertIn(f"  - Downloading games/c.rbf...FAIL ({games} is ", out)
                self.assertTrue(os.path.lexists(games), "left as it is")
                self.assert_outside_untouched()

    def test_hard_link_to_an_outside_file_is_never_written_in_place(self):
        target = os.path.join(self.card, "games", "c.rbf")
        os.link(self.canary, target)
        mark(target)
        out = self.run_update()
        self.assertIn("  - Downloading games/c.rbf...OK\n", out)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.BODY, "a file of its own")
        self.assert_outside_untouched()

    def test_card_root_may_be_a_link(self):
        link = os.path.join(self.tmp, "card-link")
        os.symlink(self.card, link)
        status, out, _ = self.run_exe("-n", "update", self.ARCH, link, timeout=60)
        self.assertEqual(status, 0, out)
        with open(os.path.join(self.card, "games", "c.rbf"), "rb") as f:
            self.assertEqual(f.read(), self.BODY)


if __name__ == "__main__":
    unittest.main()
