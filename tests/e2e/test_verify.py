"""What each card file is: the catalog's size and SHA-256 against the card, a card file of
another length fetched anew, and the card read back and repaired with KORVAL_VERIFY=1."""
import os
import re
import unittest

from card_server import ServerCase, content, entry

SUMMARY = re.compile(r"> Completed in \d+\.\d\d seconds\n"
                     r"  (\d+) files checked, (\d+) were up to date\n"
                     r"  (\d+) dirs created, (\d+) files download, ([^\n]+)\n")
VERIFIED = re.compile(r"\n  (\d+) files verified, (\d+) repaired\n$")


def described(path, name, body, **kwargs):
    """An entry whose catalog gives the length and digest of its body."""
    e, body = entry(path, name, body, **kwargs)
    e.update(content(body))
    return e, body


class VerifyTest(ServerCase):
    FILES = [described("games", "a.rbf", b"A" * 3000 + b"end"),
             described("games", "b.rbf", bytes(range(256)) * 9),
             described("", "menu.rbf", b"menu"),
             described("docs", "empty.txt", b"")]

    def setUp(self):
        super().setUp()
        self.card = os.path.join(self.tmp, "card")
        os.makedirs(self.card)

    def path(self, e):
        return os.path.join(self.card, e["path"], e["name"])

    def sync(self, **env):
        status, out, err = self.run_exe("-n", "update", self.ARCH, self.card, env=self.env(**env))
        self.assertEqual((status, err), (0, ""), out)
        return out

    def summary(self, out):
        m = SUMMARY.search(out)
        self.assertIsNotNone(m, out)
        return tuple(int(x) for x in m.groups()[:4])

    def verified(self, out):
        m = VERIFIED.search(out)
        self.assertIsNotNone(m, out)
        return int(m.group(1)), int(m.group(2))

    def assertCardExact(self, files):
        for e, body in files:
            with open(self.path(e), "rb") as f:
                self.assertEqual(f.read(), body, e["name"])

    def alter(self, e, change):
        with open(self.path(e), "rb") as f:
            data = f.read()
        with open(self.path(e), "wb") as f:
            f.write(change(data))

    def download_requests(self):
        return [r for r in self.server.requests if r["path"].startswith("/api/files/download/")]

    def test_a_card_file_of_another_length_is_fetched_from_its_start(self):
        # The server offers ranges: a file continued from its kept part would ask for one.
        self.publish(self.FILES, download_route=lambda e: {"ranges": True})
        self.sync()
        a, _ = self.FILES[0]
        self.alter(a, lambda data: data[:1000])
        self.server.clear_requests()
        out = self.sync()
        self.assertIn("> Syncing:\n  - Downloading games/a.rbf...OK\n", out)
        self.assertEqual(self.summary(out), (4, 3, 0, 1))
        self.assertCardExact(self.FILES)
        requests = self.download_requests()
        self.assertEqual([(r["method"], "range" in r["headers"]) for r in requests],
                         [("GET", False)], requests)
        self.assertNotIn("verified", out)

    def test_a_file_published_again_with_a_new_length_is_fetched_by_the_next_run(self):
        self.publish(self.FILES)
        self.sync()
        # The identifier is the path's: only the length tells the new file from the old.
        changed = [described("games", "a.rbf", b"new core " * 50), self.FILES[1],
                   described("", "menu.rbf", b"new menu"), self.FILES[3]]
        self.publish(changed)
        self.server.clear_requests()
        out = self.sync(KORVAL_TRANSFERS="4")
        self.assertEqual(self.summary(out), (4, 2, 0, 2))
        self.assertCardExact(changed)
        self.assertEqual(len(self.download_requests()), 2)

    def test_one_byte_changed_is_kept_by_a_normal_run_and_repaired_on_request(self):
        self.publish(self.FILES)
        self.sync()
        a, b = self.FILES[0][0], self.FILES[1][0]
        self.alter(a, lambda data: data[:100] + b"B" + data[101:])
        self.alter(b, lambda data: data[:-1] + b"\x00")

        self.server.clear_requests()
        out = self.sync()
        self.assertEqual(self.summary(out), (4, 4, 0, 0))
        self.assertNotIn("Verifying", out)
        self.assertEqual(self.download_requests(), [])

        for transfers in ("1", "4"):
            with self.subTest(transfers=transfers):
                self.alter(a, lambda data: data[:100] + b"B" + data[101:])
                self.alter(b, lambda data: data[:-1] + b"\x00")
                self.server.clear_requests()
                out = self.sync(KORVAL_VERIFY="1", KORVAL_TRANSFERS=transfers)
                self.assertIn("> Getting local catalog...OK\n> Verifying card files...", out)
                self.assertRegex(out, r"> Verifying card files\.\.\.(\r[^\n]*)?OK\n> Syncing:\n"
                                      r"  - Downloading games/a\.rbf\.\.\.OK\n"
                                      r"  - Downloading games/b\.rbf\.\.\.OK\n> Completed")
                self.assertEqual(self.summary(out), (4, 2, 0, 2))
                self.assertEqual(self.verified(out), (4, 2))
                self.assertCardExact(self.FILES)
                self.assertEqual(len(self.download_requests()), 2)

        self.server.clear_requests()
        out = self.sync(KORVAL_VERIFY="1")
        self.assertEqual(self.summary(out), (4, 4, 0, 0))
        self.assertEqual(self.verified(out), (4, 0))
        self.assertEqual(self.download_requests(), [])

    def test_verified_run_counts_the_files_it_writes(self):
        plain = entry("docs", "plain.txt", b"no digest")
        self.publish(self.FILES + [plain])
        out = self.sync(KORVAL_VERIFY="1")
        self.assertIn("> Verifying card files...OK\n> Syncing:\n", out)
        self.assertEqual(self.summary(out), (5, 0, 2, 5))
        # Nothing on the card to check yet; every file written is read back.
        self.assertEqual(self.verified(out), (5, 0))
        self.assertCardExact(self.FILES + [plain])
        out = self.sync(KORVAL_VERIFY="1")
        # The file without a digest has nothing to be checked against.
        self.assertEqual(self.verified(out), (4, 0))

    def test_a_size_or_digest_that_cannot_be_used_fails_its_entry_alone(self):
        bad_digest, _ = described("new", "bad.rbf", b"x")
        bad_digest["sha256"] = "9BC1" * 16
        bad_size, _ = described("games", "half.rbf", b"y")
        bad_size["size"] = 1.5
        files = [self.FILES[0], (bad_digest, b"x"), (bad_size, b"y"), self.FILES[2]]
        self.publish(files)
        out = self.sync()
        self.assertIn(
            "  - Downloading games/a.rbf...OK\n"
            "  - Downloading new/bad.rbf...FAIL (the catalog's sha256 \"" + "9BC1" * 16 +
            "\" is not 64 lowercase hexadecimal digits)\n"
            "  - Downloading games/half.rbf...FAIL (the catalog's size 1.5 is not a number "
            "of bytes)\n"
            "  - Downloading /menu.rbf...OK\n", out)
        self.assertEqual(self.summary(out), (4, 0, 1, 4))
        self.assertCardExact([files[0], files[3]])
        self.assertFalse(os.path.exists(os.path.join(self.card, "new")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.card, "games"))), ["a.rbf"])
        asked = {r["path"] for r in self.download_requests()}
        self.assertEqual(asked, {f"/api/files/download/{self.ARCH}/{e['id']}"
                                 for e, _ in (files[0], files[3])})

    def test_a_verify_setting_other_than_1_is_refused_before_any_request(self):
        self.publish(self.FILES)
        for value in ("yes", "0", "true", " 1"):
            with self.subTest(value=value):
                self.server.clear_requests()
                # Without -n: not even the program's own update is looked for.
                status, out, err = self.run_exe("update", self.ARCH, self.card,
                                                env=self.env(KORVAL_VERIFY=value))
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, f'korval-updater: error: KORVAL_VERIFY="{value}": set it '
                                      "to 1 to verify the card's files, or leave it empty\n")
                self.assertEqual(self.server.requests, [])
        self.assertEqual(os.listdir(self.card), [])


if __name__ == "__main__":
    unittest.main()
