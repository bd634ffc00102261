"""Several transfers at once (KORVAL_TRANSFERS): the run prints what the one-at-a-time run
prints, and an interrupt keeps every unfinished file for the next run."""
import base64
import hashlib
import os
import re
import signal
import time
import unittest

from card_server import ServerCase, entry
from test_data_safety import DATE, SLOW, mark, marker_path

REDRAW = re.compile(r"\r[^\r\n]*")
ELAPSED = re.compile(r"> Completed in \d+\.\d\d seconds\n")


def settled(out, card):
    """The output as it reads once every progress line has settled, the card's path and
    the elapsed time left out."""
    lines = []
    for line in out.split("\n"):
        # A redrawn line ends as its last drawing: the first text and what follows the
        # last redraw's figures ("OK", "FAIL ...").
        parts = line.split("\r")
        if len(parts) > 1:
            last = parts[-1]
            line = parts[0] + last[last.rfind("...") + 3:] if last.count("...") > 1 else parts[0]
        lines.append(line)
    return ELAPSED.sub("", "\n".join(lines).replace(card, "CARD"))


def tree(card):
    """Every file under the card with its bytes, markers included."""
    found = {}
    for folder, _, names in os.walk(card):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, card)] = f.read()
    found.pop(".korval-lock", None)
    return found


def digest(body):
    """A short stand-in for a large body, so that a failure prints no megabytes."""
    return f"{len(body)} bytes, sha256 {hashlib.sha256(body).hexdigest()[:16]}"


def digests(card):
    return {name: digest(body) for name, body in tree(card).items()}


# How long the server holds back one file's answer, for later transfers to start meanwhile.
SLOW_ANSWER_S = 1.5


class SameOutput:
    """The output comparison, for any way of running the program (a mixin of a ServerCase
    that defines sync(card, transfers) -> (status, stdout text, stderr text))."""
    RESUMES_TLS = True  # whether the build's TLS sessions are seen resumed here
    OWN_CONNECTIONS = True  # whether each transfer's connection is seen as its own here

    def card(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        return path

    def prepared_card(self, name, resumed_body):
        """A card with an up-to-date file, an older release and a marked partial file."""
        card = self.card(name)
        os.makedirs(os.path.join(card, "cores"))
        os.makedirs(os.path.join(card, "games"))
        with open(os.path.join(card, "cores", "Neo_r1.rbf"), "wb") as f:
            f.write(b"old release")
        with open(os.path.join(card, "games", "kept.rbf"), "wb") as f:
            f.write(b"kept")
        resumed = os.path.join(card, "games", "resumed.rbf")
        with open(resumed, "wb") as f:
            f.write(resumed_body[:3000])
        mark(resumed, len(resumed_body), DATE)
        return card

    def test_output_is_the_same_at_any_number_of_transfers(self):
        resumed_body = bytes(range(256)) * 40
        files = [entry("games", "kept.rbf", b"kept"),
                 entry("../outside", "evil.rbf", b"no"),          # escapes the card: skipped
                 entry("games", "slow.rbf", b"S" * 30000),         # answered late
                 entry("games/new/deep", "a.rbf", b"A" * 5000),
                 entry("games", "resumed.rbf", resumed_body),
                 entry("cores", "Neo_r2.rbf", b"N" * 7000, core="Neo", version="r2"),
                 entry("missing", "gone.rbf", b""),                # the server has no such file
                 entry("games/new", "b.rbf", b"B" * 100),
                 entry("menu", "menu.rbf", b"M" * 64)]
        files += [entry(f"set{i % 3}", f"f{i}.bin", bytes([i]) * (1000 + i)) for i in range(12)]
        slow_id = files[2][0]["id"]
        missing_id = files[6][0]["id"]

        def route(e):
            if e["id"] == missing_id:
                return {"status": 404, "body": "404 page not found\n"}
            extra = {"ranges": True}
            if e["id"] == slow_id:
                extra["delay_ms"] = int(SLOW_ANSWER_S * 1000)
            return extra

        runs = {}
        for transfers in ("", "8"):
            with self.subTest(transfers=transfers or "default"):
                self.publish(files, download_route=route)
                self.server.clear_requests()
                card = self.prepared_card(f"card{transfers}", resumed_body)
                status, out, err = self.sync(card, transfers)
                self.assertEqual((status, err), (0, ""), out)
                runs[transfers] = (settled(out, card), tree(card), list(self.server.requests))

        (one_out, one_tree, _), (many_out, many_tree, requests) = runs[""], runs["8"]
        self.assertEqual(many_out, one_out)
        self.assertEqual(many_tree, one_tree)
        # What the one-at-a-time run did, to be sure the comparison covers it all.
        for text in ("> Creating dir games/new/deep...OK\n", "Deleting cores/Neo_r1.rbf...OK\n",
                     "  - Downloading missing/gone.rbf...FAIL", "  - Deleting failed donwload\n",
                     "  - Downloading games/resumed.rbf...OK\n"):
            self.assertIn(text, one_out)
        self.assertNotIn("evil", one_out)
        self.assertEqual(one_tree["games/resumed.rbf"], resumed_body)
        self.assertNotIn("cores/Neo_r1.rbf", one_tree)
        # The transfers did overlap: a later file was asked for before the slow one was
        # answered, which one transfer at a time never does.
        slow_get = next(r for r in requests
                        if r["method"] == "GET" and r["path"].endswith(slow_id))
        later = [r for r in requests if r["method"] == "GET" and r["path"].endswith(files[7][0]["id"])]
        self.assertLess(later[0]["at"], slow_get["at"] + SLOW_ANSWER_S)
        # Each transfer has a connection of its own, and resumes a TLS session an earlier
        # one made instead of a full handshake.
        gets = [r for r in requests if r["method"] == "GET" and "/download/" in r["path"]]
        if self.OWN_CONNECTIONS:
            self.assertEqual(len({r["peer"] for r in gets}), len(gets))
        if self.RESUMES_TLS:
            self.assertGreater(sum(1 for r in gets if r["tls_resumed"]), len(gets) // 2, gets)



class OverlapTest(SameOutput, ServerCase):
    def sync(self, card, transfers):
        return self.run_exe("-n", "update", self.ARCH, card,
                            env=self.env(KORVAL_TRANSFERS=transfers))

    def test_interrupt_keeps_every_unfinished_file(self):
        bodies = {f"f{i}.rbf": bytes([i]) * 300000 for i in range(3)}
        files = [entry("games", name, body) for name, body in bodies.items()]
        self.publish(files, download_route=lambda e: dict(SLOW, ranges=True, last_modified=DATE))
        card = self.card("card")
        targets = [os.path.join(card, "games", name) for name in bodies]
        proc = self.start(card, KORVAL_TRANSFERS="4")
        try:
            deadline = time.monotonic() + 60
            while not all(os.path.exists(t) and os.path.getsize(t) > 0 for t in targets):
                self.assertLess(time.monotonic(), deadline, "the transfers never all began")
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out = out.decode()
        self.assertEqual(proc.returncode, 130, out)
        for target in targets:
            self.assertIn(f"> *** INTERRUPTED: kept unfinished {target} to resume on the next "
                          "run ***\n", out)
            self.assertTrue(os.path.exists(marker_path(target)))

        self.publish(files, download_route=lambda e: {"ranges": True, "last_modified": DATE})
        self.server.clear_requests()
        status, out, _ = self.run_exe("-n", "update", self.ARCH, card,
                                      env=self.env(KORVAL_TRANSFERS="4"))
        self.assertEqual(status, 0, out)
        gets = [r for r in self.server.requests if r["method"] == "GET"
                and r["path"].startswith("/api/files/download/")]
        self.assertEqual(len(gets), 3)
        self.assertTrue(all(r["headers"].get("range", "").startswith("bytes=") for r in gets))
        for target, body in zip(targets, bodies.values()):
            with open(target, "rb") as f:
                self.assertEqual(f.read(), body)
            self.assertFalse(os.path.exists(marker_path(target)))

    def test_entry_into_a_directory_never_shares_its_file(self):
        # "d/x" and "d", a directory on the card, whose answer names the file "x": both
        # resolve to d/x, so they take their turns one after the other, whatever their
        # order. The later one may find the file whole (same length, no marker) and keep
        # it: the card then holds exactly one of the bodies, never a mix.
        named = {"headers": {"Content-Disposition": 'attachment; filename="x"'}}
        into_x = entry("d", "x", b"1" * (3 << 20))
        into_d = entry("", "d", b"2" * (3 << 20))
        bodies = {digest(into_x[1]), digest(into_d[1])}
        ANSWER_DELAY_S = 0.3
        for files in ([into_x, into_d], [into_d, into_x]):
            with self.subTest(first=files[0][0]["name"]):
                self.setUp()
                self.publish(files, download_route=lambda e: dict(
                    named if e["path"] == "" else {}, ranges=True, delay_ms=int(ANSWER_DELAY_S * 1000)))
                card = self.card("card")
                os.makedirs(os.path.join(card, "d"))
                status, out, err = self.sync(card, "16")
                self.assertEqual((status, err), (0, ""), out)
                # Not one request of the later entry before the earlier one was answered.
                asked = {e["id"]: [r["at"] for r in self.server.requests
                                   if r["path"].endswith("/" + e["id"])] for e, _ in files}
                self.assertGreater(min(asked[files[1][0]["id"]]),
                                   max(asked[files[0][0]["id"]]) + ANSWER_DELAY_S * 0.9, asked)
                on_card = digests(card)
                self.assertEqual(list(on_card), ["d/x"], out)
                self.assertIn(on_card["d/x"], bodies, out)
                lines = [line for line in settled(out, card).split("\n") if line.startswith("  - ")]
                self.assertEqual(lines, ["  - Downloading %s...OK" % ("/d" if e["path"] == "" else
                                                                      "d/x") for e, _ in files])
                self.assertIn("  2 files checked, 0 were up to date\n", out)
                # The next run finds the same whole file and writes no other into it.
                status, out, _ = self.sync(card, "16")
                self.assertEqual(status, 0, out)
                self.assertIn("  2 files checked, 1 were up to date\n", out)
                self.assertEqual(digests(card), on_card, out)

    def test_bad_settings_are_refused_before_any_request(self):
        self.publish([entry("games", "a.rbf", b"a")])
        for value in ("0", "17", "-1", "abc", "8x", " 8", "99999999999999999999999"):
            with self.subTest(value=value):
                self.server.clear_requests()
                card = os.path.join(self.tmp, "card")
                os.makedirs(card, exist_ok=True)
                status, out, err = self.run_exe("update", self.ARCH, card,
                                                env=self.env(KORVAL_TRANSFERS=value))
                self.assertEqual((status, out), (1, ""))
                self.assertIn(f'KORVAL_TRANSFERS="{value}": the number of files fetched at '
                              "once must be a whole number from 1 to 16", err)
                self.assertEqual(self.server.requests, [])
                self.assertEqual(os.listdir(card), [])


if __name__ == "__main__":
    unittest.main()
