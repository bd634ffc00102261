"""The catalog's "size" and "sha256" of a file against the bytes a run writes: a file that
differs fails on its line, goes, and is fetched whole by a later run."""
import email.utils
import os
import re

from card_server import ServerCase, content, entry, marker_path

DIFFERS = "the file differs from the catalog: "
DELETING = "  - Deleting failed donwload\n"


def listed(e, body):
    """The entry `e` with the size and digest of `body`, as a publisher lists them."""
    return dict(e, **content(body))


def sha256(data):
    return content(data)["sha256"]



class ContentCheckTest(ServerCase):
    BODY = bytes(range(256)) * 1200  # 307,200 bytes

    def card(self, name="card"):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def publish_sent(self, listed_entry, sent, **route):
        """Publishes one entry as listed, whose download sends `sent` instead."""
        self.publish([(listed_entry, sent)], download_route=lambda e: route)

    def run_card(self, card):
        self.server.clear_requests()
        status, out, err = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual((status, err), (0, ""), out)
        return out

    def ranges_asked(self):
        """The Range of every download GET ("" for none)."""
        return [r["headers"].get("range", "") for r in self.server.requests
                if r["method"] == "GET" and r["path"].startswith("/api/files/download/")]

    def assert_gone(self, target):
        self.assertFalse(os.path.exists(target))
        self.assertFalse(os.path.exists(marker_path(target)), "no marker remains")

    def test_file_that_differs_fails_and_the_next_run_fetches_it_exactly(self):
        e, body = entry("games", "x.rbf", self.BODY)
        e = listed(e, body)
        shorter, longer = body[:-100], body + b"tail"
        other = body[:1000] + b"?" + body[1001:]
        cases = [
            # (what, bytes the server sends with their own Content-Length, failure)
            ("other bytes of the listed length", other,
             f"SHA-256 {sha256(other)}, expected {e['sha256']}"),
            ("a shorter body", shorter, f"{len(shorter)} bytes, expected {len(body)} bytes"),
            ("a longer body", longer, f"{len(longer)} bytes, expected {len(body)} bytes"),
        ]
        for what, sent, failure in cases:
            with self.subTest(what):
                card = self.card(what.replace(" ", "-"))
                target = os.path.join(card, "games", "x.rbf")
                self.publish_sent(e, sent)
                out = self.run_card(card)
                self.assertIn(f"  - Downloading games/x.rbf...FAIL ({DIFFERS}{failure})\n"
                              + DELETING, out)
                self.assert_gone(target)

                # The server fixed: the next run writes the listed file, the one after
                # finds it up to date.
                self.publish_sent(e, body)
                out = self.run_card(card)
                self.assertIn("  - Downloading games/x.rbf...OK\n", out)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), body)
                self.assertEqual(self.run_card(card).count("Downloading"), 0)
                self.assertEqual(self.downloads(), [])

    def test_kept_part_altered_on_the_card_never_ends_ok(self):
        e, body = entry("games", "big.rbf", self.BODY, ts=1600000000)
        e = listed(e, body)
        self.publish_sent(e, body, ranges=True)
        card = self.card()
        target = os.path.join(card, "games", "big.rbf")
        os.makedirs(os.path.dirname(target))
        # What a cut transfer left, with one byte changed on the card since.
        kept = bytearray(body[:120000])
        kept[5000] ^= 0xFF
        with open(target, "wb") as f:
            f.write(kept)
        with open(marker_path(target), "w") as f:
            f.write(f"korval partial file 1\nlength {len(body)}\n"
                    f"last-modified {email.utils.formatdate(e['ts'], usegmt=True)}\n")
        altered = bytes(kept) + body[120000:]

        out = self.run_card(card)
        self.assertIn("  - Downloading games/big.rbf...FAIL "
                      f"({DIFFERS}SHA-256 {sha256(altered)}, expected {e['sha256']})\n"
                      + DELETING, out)
        self.assertEqual(self.ranges_asked(), ["bytes=120000-"], "the kept part was continued")
        self.assert_gone(target)

        # Fetched anew from its start.
        out = self.run_card(card)
        self.assertIn("  - Downloading games/big.rbf...OK\n", out)
        self.assertEqual(self.ranges_asked(), [""])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), body)

    def test_size_and_digest_listed_change_nothing_of_a_run_that_matches(self):
        files = [entry("games", "a.rbf", b"A" * 3000, ts=1600000000),
                 entry("games/extra", "b.txt", b"bee", ts=1600000100),
                 entry("", "menu.rbf", self.BODY, ts=1600000200),
                 entry("docs", "empty.txt", b"", ts=1600000300)]
        outputs = []
        for name, published in (("plain", files),
                                ("listed", [(listed(e, body), body) for e, body in files])):
            card = self.card(name)
            self.publish(published)
            out = self.run_card(card)
            out = re.sub(r"Completed in \d+\.\d\d seconds", "Completed in T seconds", out)
            outputs.append(out.replace(card, "CARD"))
            for e, body in files:
                with open(os.path.join(card, e["path"], e["name"]), "rb") as f:
                    self.assertEqual(f.read(), body)
        self.assertIn("  3 dirs created, 4 files download, 310 kB\n", outputs[0])
        self.assertEqual(outputs[1], outputs[0])
