"""The keyed Windows build (test keys "first" and "second" built in) under Wine: the version
document's signature checked with the system's own cryptography."""
import json
import os
import re
import shutil
import unittest

import wine
from card_server import content, newer_build
from test_program import WineServerCase
from test_selfupdate import ARCH_LIST, CHECK, progress

VERSION_PATH = "/api/version/client"
DOWNLOAD_PATH = "/download/bin/windows/amd64"


class SignedVersionDocumentTest(WineServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.original, cls.newer, cls.newer_file = newer_build(wine.KEYED_EXE, cls.work)

    def test_signed_version_document_is_verified_and_a_changed_one_refused(self):
        updating = re.escape(CHECK + "v0.1.8...UPDATE\n> Updating myself to windows/amd64 "
                                     "v0.1.8\n") + progress("v0.1.8") + "OK\n"
        # Windows refuses to rename over the running program: as far as a release gets.
        installing = (re.escape("  Update ERROR: rename ") + r"[^\n]+\n"
                      + re.escape("  Please move by yourself ") + r"[^\n]+\n")
        refused = re.escape(CHECK + "FAIL (the version document's signature does not verify "
                                    "with this program's keys)\n")
        cases = [
            # (what, the key, the label changed after signing, the check's lines)
            ("signed by the first key", "first", False, updating + installing),
            ("signed by the second key", "second", False, updating + installing),
            ("one byte changed after signing", "first", True, refused),
        ]
        for what, key, changed, check in cases:
            with self.subTest(what):
                self.setUp()
                bin_dir = os.path.join(self.tmp, "bin")
                os.makedirs(bin_dir)
                exe = os.path.join(bin_dir, "korval-updater.exe")
                shutil.copyfile(wine.KEYED_EXE, exe)
                self.routes[VERSION_PATH] = {"body": json.dumps(
                    {"latest": "v0.1.8", "builds": {"windows/amd64": content(self.newer)}})}
                self.routes[DOWNLOAD_PATH] = {"file": self.newer_file}
                self.sign("/api/arch", key)
                self.sign(VERSION_PATH, key)
                if changed:
                    body = self.routes[VERSION_PATH]["body"]
                    self.routes[VERSION_PATH] = {"body": body.replace("v0.1.8", "v0.1.9")}
                    self.server.set_routes(self.routes)
                self.server.clear_requests()
                status, out, err = self.run_raw("arch-list", exe=exe)
                self.assertEqual((status, err), (0, b""), out)
                self.assertRegex(out.decode(), "^" + check + re.escape(ARCH_LIST) + "$")
                with open(exe, "rb") as f:
                    self.assertEqual(f.read(), self.original)
                paths = [r["path"] for r in self.server.requests]
                self.assertEqual(paths[:2], [VERSION_PATH + ".sig", VERSION_PATH])
                self.assertEqual(DOWNLOAD_PATH in paths, not changed)


if __name__ == "__main__":
    unittest.main()
