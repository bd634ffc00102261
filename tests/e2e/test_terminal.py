"""Texts from the server and the card reach the terminal with their control characters
written as escapes: names and paths in every line of a run, the release label, the
architectures, and the error texts that quote them. A terminal receives no command."""
import json
import os
import re
import shutil
import unittest

import card_images
from card_server import ServerCase, entry
import e2e

CLEAR = "\x1b[2J"                        # clear the screen
CLIPBOARD = "\x1b]52;c;SGVsbG8=\x07"     # write the clipboard
CSI = "\u009b"                           # the C1 form of ESC [
SHOWN = {CLEAR: "\\x1b[2J", CLIPBOARD: "\\x1b]52;c;SGVsbG8=\\x07", CSI: "\\x9b"}
# Any control character but the line ends the program writes itself.
RAW_CONTROL = re.compile("[\x00-\x09\x0b\x0c\x0e-\x1f\x7f-\x9f]")


class TerminalTest(ServerCase):
    def card(self):
        path = os.path.join(self.tmp, "card")
        os.makedirs(path, exist_ok=True)
        return path

    def assert_no_raw_control(self, out):
        self.assertIsNone(RAW_CONTROL.search(out), repr(out))

    def test_catalog_names_in_every_line_of_a_run(self):
        name = f"a{CLIPBOARD}.rbf"
        files = [entry(CLEAR + "d", name, b"one"),
                 entry("e", f"b{CSI}.rbf", b"two"),
                 entry("c", "x" + CLEAR, b"first"),
                 entry("c", "x" + CLEAR, b"second", fid="another-id")]
        # The second one stalls long enough for its progress line to be redrawn, then fails.
        self.publish(files, download_route=lambda e: {"cut_after": 1, "stall_ms": 1200}
                     if e["path"] == "e" else {})
        card = self.card()
        status, out, err = self.run_exe("-n", "update", self.ARCH, card)
        self.assertEqual((status, err), (0, ""), out)
        self.assert_no_raw_control(out)
        d, c = SHOWN[CLEAR] + "d", "c/x" + SHOWN[CLEAR]
        self.assertIn(f"> Creating dir {d}...OK\n"
                      f"  - Downloading {d}/a{SHOWN[CLIPBOARD]}.rbf...", out)
        head = re.escape(f"  - Downloading e/b{SHOWN[CSI]}.rbf...")
        self.assertRegex(out, head + r"(?:\r" + head + r"1 B\.\.\.)+FAIL \([^\n]+\)\n"
                         r"  - Deleting failed donwload\n")
        self.assertIn(f"  - Downloading {c}...FAIL (the card cannot tell {c} from {c}, which the"
                      " catalog lists first)\n", out)
        # The card holds the names as the catalog spells them.
        with open(os.path.join(card, CLEAR + "d", name), "rb") as f:
            self.assertEqual(f.read(), b"one")

    def test_error_texts_quoting_names(self):
        def redirect(card):
            self.routes[f"/api/files/catalog/{self.ARCH}"] = {
                "status": 302, "headers": {"Location": f"https://{CLEAR}.invalid/"}}
            self.server.set_routes(self.routes)

        def file_where_a_directory_goes(card):
            with open(os.path.join(card, "d" + CLEAR), "wb"):
                pass
            self.publish([entry("d" + CLEAR, "f.bin", b"f")])

        cases = [("a redirect target", redirect, SHOWN[CLEAR] + ".invalid/"),
                 ("a path on the card", file_where_a_directory_goes,
                  "d" + SHOWN[CLEAR])]
        for name, arrange, shown in cases:
            with self.subTest(name):
                self.setUp()
                card = self.card()
                arrange(card)
                _, out, _ = self.run_exe("-n", "update", self.ARCH, card)
                self.assert_no_raw_control(out)
                self.assertRegex(out, r"(?:FAIL \(|\*\*\* ERROR )[^\n]*" + re.escape(shown))

    def test_architecture_names(self):
        self.routes["/api/arch"] = {"body": json.dumps(["neo", CLEAR + "x", CSI + "y"])}
        self.server.set_routes(self.routes)
        status, out, err = self.run_exe("-n", "arch-list")
        self.assertEqual((status, out, err),
                         (0, "> Getting architecture list...OK\n  - neo\n"
                             f"  - {SHOWN[CLEAR]}x\n  - {SHOWN[CSI]}y\n", ""))

    def test_release_label(self):
        _, version, _ = e2e.run(["version"])
        identity = version.decode().split("KORVAL UPDATER v0.1.7 ")[1].split("\n")[0]
        exe = os.path.join(self.tmp, "bin", "korval-updater")
        os.makedirs(os.path.dirname(exe))
        shutil.copyfile(e2e.EXE, exe)
        os.chmod(exe, 0o755)
        label = "v0.1.8" + CLIPBOARD + CSI
        shown = "v0.1.8" + SHOWN[CLIPBOARD] + SHOWN[CSI]
        cases = [
            (label, f"{shown}...UPDATE\n> Updating myself to {identity} {shown}\n"
                    f"  - Downloading {shown}...FAIL (server returned 404 Not Found)\n"),
            # Not a text: shown as it is printed, with no label to fetch.
            ({"v": CLEAR}, f"map[v:{SHOWN[CLEAR]}]...UPDATE\n> Updating myself to {identity}"
                           f" map[v:{SHOWN[CLEAR]}]\nFAIL (the version document holds no"
                           " release label)\n"),
        ]
        self.routes[f"/download/bin/{identity}"] = {"status": 404}
        for latest, expected in cases:
            with self.subTest(latest=latest):
                self.routes["/api/version/client"] = {"body": json.dumps({"latest": latest})}
                self.server.set_routes(self.routes)
                status, out, _ = self.run_exe("arch-list", exe=exe)
                self.assertEqual(status, 0, out)
                self.assert_no_raw_control(out)
                self.assertTrue(out.startswith("> Cheking for new version...v0.1.7..." + expected),
                                out)

    def test_names_a_card_refuses(self):
        files = [entry(CLEAR + "d", "x.rbf", b"x"), entry("ok", f"f{CLEAR}.rbf", b"f")]
        self.publish(files)
        d = SHOWN[CLEAR] + "d"
        refused = re.escape(f'> Creating dir {d}...FAIL (the card cannot hold the name "{d}": ')
        for fs in card_images.FILE_SYSTEMS:
            with self.subTest(fs=fs), card_images.CardImage(fs, 64, parent=self.tmp) as card:
                status, out, err = self.run_exe("-n", "update", self.ARCH, card.root)
                self.assertEqual((status, err), (0, ""), out)
                self.assert_no_raw_control(out)
                self.assertRegex(out, refused + r"[^\n]+\)\n")
                # The card's own refusal of the file name, quoting its path.
                shown = f"ok/f{SHOWN[CLEAR]}.rbf"
                self.assertRegex(out, re.escape(f"  - Downloading {shown}...FAIL (") + r"[^\n]*"
                                 + re.escape(shown) + r"[^\n]*\)\n")


if __name__ == "__main__":
    unittest.main()
