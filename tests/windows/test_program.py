"""The Windows executable under Wine, run as a user would: the command line with the Windows
application name, the sync against the local update server (directories, file times, a cut
transfer resumed, a card at the root of its own drive), the self-update up to the rename
Windows refuses, the exact bytes of standard output and the text a console shows.

The server is reached through the CONNECT proxy under the build's host name (Wine does not
match IP addresses in certificates); the harness's CA is in the Wine prefix's root store.
"""
import fcntl
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import struct
import tempfile
import termios
import time
import unittest

import korval_harness
import wine
from card_server import ServerCase, content, entry, newer_build
import test_cli
from test_overlap import SameOutput
from test_selfupdate import ARCH_LIST, CHECK, progress
from test_verify import described

NAME = b"korval-updater.exe"
WINEPREFIX = os.environ.get("WINEPREFIX", os.path.join(wine.ROOT, "build", "wine-prefix"))
LAUNCH = os.path.join(wine.BUILD_DIR, "tests", "launch.exe")
PROXY_VARIABLES = ("https_proxy", "http_proxy", "all_proxy", "no_proxy")


def named(text, name):
    """A help text of the Linux table with another application name."""
    return text.replace(b"Usage: upd ", b"Usage: " + name + b" ").replace(
        b'Run "upd ', b'Run "' + name + b" ")


def error(name, message):
    return name + b": error: " + message + b"\n"


class CommandLineTest(unittest.TestCase):
    def check(self, args, expected):
        got = wine.run(wine.EXE, args)
        self.assertEqual(got, expected, msg=repr(args))

    def test_table_with_the_windows_name(self):
        for args, text in test_cli.HELP_CASES:
            with self.subTest(args=args):
                self.check(args, (0, named(text, NAME), b""))
        for args, message in test_cli.ERROR_CASES:
            with self.subTest(args=args):
                self.check(args, (1, b"", error(NAME, message)))
        # The continuation lines are indented under the message, past the longer name.
        self.check(["version", "a\nb"],
                   (1, b"", error(NAME, b"unexpected argument a\n" + b" " * 27 + b"b")))

    def test_version_bytes_and_accepted_forms(self):
        status, out, err = wine.run(wine.EXE, ["version"])
        self.assertEqual((status, err), (0, b""))
        # Binary standard output: every line ends in one "\n", nothing is translated.
        self.assertNotIn(b"\r", out)
        self.assertTrue(out.startswith(b"\n"), out)
        self.assertTrue(out.endswith(b"\n\nKORVAL UPDATER v0.1.7 windows/amd64\n\n"), out)
        self.assertEqual([len(line) for line in out.split(b"\n")[1:5]], [54, 55, 55, 55])
        for args in test_cli.ACCEPTED_VERSION:
            with self.subTest(args=args):
                self.check(args, (0, out, b""))

    def test_started_under_another_name(self):
        """A Windows launcher gives the program the command line a shell would."""
        upd = b"upd.exe"
        cases = [
            (r"C:\tools\upd.exe --help", 0, named(test_cli.PROGRAM_HELP, upd), b""),
            (r"C:\tools\upd.exe foo", 1, b"", error(upd, b"unexpected argument foo")),
            (r'"C:\Program Files\tools\upd.exe" -n', 1, b"", error(upd, test_cli.NO_COMMAND)),
            # Arguments come from the wide command line: no code page loses them.
            (r'C:\tools\upd.exe "日本 é"', 1, b"",
             error(upd, "unexpected argument 日本 é".encode())),
            (r'C:\tools\upd.exe version "a\"b"', 1, b"",
             error(upd, b'unexpected argument a"b')),
        ]
        for command_line, status, out, err in cases:
            with self.subTest(command_line=command_line):
                got = wine.run(LAUNCH, [wine.windows_path(wine.EXE), command_line])
                self.assertEqual(got, (status, out, err))


class WineServerCase(ServerCase):
    """The end-to-end server of the Linux tests, with the CA the Wine prefix trusts."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="korval-wine-")
        cls.ca = wine.test_ca()
        cls.server = korval_harness.UpdateServer(cls.ca)
        cls.proxy = korval_harness.ConnectProxy(cls.server.port)

    def env(self, **extra):
        # Windows has one variable per name whatever its case: the lower-case forms of the
        # host's environment must not shadow the one set here.
        env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        env["HTTPS_PROXY"] = self.proxy.url()
        env.update(extra)
        return env

    def start(self, exe, args):
        return subprocess.Popen([wine.WINE_RUN, exe] + list(args), env=self.env(), cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run_raw(self, *args, exe=None):
        proc = self.start(exe or wine.EXE, args)
        out, err = proc.communicate(timeout=180)
        return proc.returncode, out, err

    def card(self):
        path = os.path.join(self.tmp, "card")
        os.makedirs(path, exist_ok=True)
        return path

    def first_sync(self, card, root):
        """Publishes three files in two directories and the root, syncs the empty card
        folder `card` given as `root`, and checks every line and file."""
        files = [entry("games", "a.rbf", b"A" * 1000, ts=1600000000),
                 entry("games/extra", "c.txt", b"", ts=1600000300),
                 entry("", "menu.rbf", b"menu\r\n", ts=1600000200)]
        self.publish(files)
        status, out, err = self.run_raw("-n", "update", self.ARCH, root)
        self.assertEqual((status, err), (0, b""), out)
        self.assertNotIn(b"\r\n", out)
        self.assertRegex(out.decode(), re.escape(
            "> Getting remote catalog...OK\n> Getting local catalog...OK\n> Syncing:\n"
            "> Creating dir games...OK\n") + progress("games/a.rbf") + re.escape(
                "OK\n> Creating dir games/extra...OK\n") + progress("games/extra/c.txt")
            + re.escape("OK\n") + progress("/menu.rbf") + re.escape("OK\n")
            + r"> Completed in \d+\.\d\d seconds\n  3 files checked, 0 were up to date\n"
              r"  2 dirs created, 3 files download, 1.0 kB\n$")
        for e, body in files:
            path = os.path.join(card, e["path"], e["name"])
            with open(path, "rb") as f:
                self.assertEqual(f.read(), body)
            self.assertEqual(int(os.stat(path).st_mtime), e["ts"])


class SyncTest(WineServerCase):
    def test_sync_creates_directories_and_sets_file_times(self):
        card = self.card()
        self.first_sync(card, wine.windows_path(card))

        self.server.clear_requests()
        status, out, _ = self.run_raw("-n", "update", self.ARCH, wine.windows_path(card))
        self.assertEqual(status, 0, out)
        self.assertIn(b"  3 files checked, 3 were up to date\n", out)
        self.assertEqual(self.downloads(), [])

    def test_names_windows_would_store_under_another_name(self):
        files = [entry("x", "trail.", b"dot"), entry("x", "trail", b"plain"),
                 entry("x", "dots..", b"dots"), entry("x", "dots", b"no dots"),
                 entry("x", ". ", b"here"), entry("x ", "a", b"space"),
                 entry("x", "nul.rbf", b"device")]
        self.publish(files)
        card = self.card()
        refused = {"x/trail.": '"trail." cannot be stored on Windows: it ends in a dot or a space',
                   "x/dots..": '"dots.." cannot be stored on Windows: it ends in a dot or a space',
                   "x /a": '"x " cannot be stored on Windows: it ends in a dot or a space',
                   "x/nul.rbf": '"nul.rbf" cannot be stored on Windows: it is a device name'}
        for run in range(2):
            with self.subTest(run=run):
                self.server.clear_requests()
                status, out, _ = self.run_raw("-n", "update", self.ARCH, wine.windows_path(card))
                self.assertEqual(status, 0, out)
                for name, why in refused.items():
                    self.assertIn(f"  - Downloading {name}...FAIL (the name {why})\n".encode(), out)
                # ". " would become the directory itself: skipped like "..".
                self.assertNotIn(b"Downloading x/. ", out)
                self.assertIn(b"  7 files checked, %d were up to date\n" % (2 * run), out)
                self.assertEqual(sorted(n for n in os.listdir(card) if n[0] != "."), ["x"])
                self.assertEqual(sorted(os.listdir(os.path.join(card, "x"))), ["dots", "trail"])
                with open(os.path.join(card, "x", "trail"), "rb") as f:
                    self.assertEqual(f.read(), b"plain")
                wanted = {files[1][0]["id"], files[3][0]["id"]} if run == 0 else set()
                self.assertEqual({p.rsplit("/", 1)[1] for p in self.downloads()}, wanted)

    def test_cut_run_is_resumed_with_a_range(self):
        body = bytes(range(256)) * 800
        big = entry("games", "big.rbf", body, ts=1600000000)
        # Wine turns SIGINT into the console's Ctrl-C event.
        for what, sig in (("killed", signal.SIGKILL), ("ctrl-c", signal.SIGINT)):
            with self.subTest(what):
                self.setUp()
                self.publish([big], download_route=lambda e: {"ranges": True, "cut_after": 100000,
                                                              "stall_ms": 20000})
                card = self.card()
                target = os.path.join(card, "games", "big.rbf")
                proc = self.start(wine.EXE, ["-n", "update", self.ARCH, wine.windows_path(card)])
                try:
                    deadline = time.monotonic() + 60
                    while not (os.path.exists(target) and os.path.getsize(target) > 0):
                        self.assertLess(time.monotonic(), deadline, "the transfer never got there")
                        time.sleep(0.05)
                    time.sleep(0.5)  # the server stalls after its first 100,000 bytes
                    proc.send_signal(sig)
                finally:
                    out, _ = proc.communicate(timeout=60)
                if sig == signal.SIGINT:
                    # STATUS_CONTROL_C_EXIT, of which the caller sees the low 8 bits.
                    self.assertEqual(proc.returncode, 0xC000013A & 0xFF)
                    self.assertTrue(out.endswith(
                        b"...\n> *** INTERRUPTED: kept unfinished %s/games/big.rbf to resume on"
                        b" the next run ***\n" % wine.windows_path(card).encode()), out)
                kept = os.path.getsize(target)
                self.assertTrue(0 < kept <= 100000, kept)
                markers = [n for n in os.listdir(os.path.dirname(target)) if n.startswith(".")]
                self.assertEqual(len(markers), 1, "the partial file carries its marker")

                self.publish([big], download_route=lambda e: {"ranges": True})
                self.server.clear_requests()
                status, out, _ = self.run_raw("-n", "update", self.ARCH, wine.windows_path(card))
                self.assertEqual(status, 0, out)
                gets = [r["headers"].get("range") for r in self.server.requests
                        if r["path"].startswith("/api/files/download/") and r["method"] == "GET"]
                self.assertEqual(gets, ["bytes=%d-" % kept])
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), body)
                self.assertEqual(int(os.stat(target).st_mtime), 1600000000)
                self.assertEqual([n for n in os.listdir(os.path.dirname(target))
                                  if n.startswith(".")], [], "no marker remains")

    def test_verify_repairs_a_file_changed_on_the_card(self):
        """The card read past the system's cache (unbuffered on Windows): a byte changed on
        the card is found and the file fetched anew."""
        files = [described("games", "a.rbf", bytes(range(256)) * 40),
                 described("", "menu.rbf", b"menu\r\n")]
        self.publish(files)
        card = self.card()
        root = wine.windows_path(card)
        status, out, _ = self.run_raw("-n", "update", self.ARCH, root)
        self.assertEqual(status, 0, out)
        target = os.path.join(card, "games", "a.rbf")
        with open(target, "r+b") as f:
            f.seek(5000)
            f.write(b"\x00")
        self.server.clear_requests()
        proc = subprocess.Popen([wine.WINE_RUN, wine.EXE, "-n", "update", self.ARCH, root],
                                env=self.env(KORVAL_VERIFY="1"), cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=180)
        self.assertEqual((proc.returncode, err), (0, b""), out)
        self.assertRegex(out.decode(), r"> Verifying card files\.\.\.(\r[^\n]*)?OK\n> Syncing:\n"
                         + progress("games/a.rbf") + r"OK\n> Completed in [^\n]+\n"
                         r"  2 files checked, 1 were up to date\n"
                         r"  0 dirs created, 1 files download, 10 kB\n"
                         r"  2 files verified, 1 repaired\n$")
        self.assertEqual(len(self.downloads()), 1)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), files[0][1])

    def test_second_run_on_a_card_stops_before_writing(self):
        body = bytes(range(256)) * 400
        big = entry("games", "big.rbf", body)
        self.publish([big], download_route=lambda e: {"delay_ms": 4000})
        card = self.card()
        first = self.start(wine.EXE, ["-n", "update", self.ARCH, wine.windows_path(card)])
        try:
            deadline = time.monotonic() + 60
            while not self.downloads():
                self.assertLess(time.monotonic(), deadline, "the first run never asked for the file")
                time.sleep(0.05)
            self.server.clear_requests()
            status, out, _ = self.run_raw("-n", "update", self.ARCH, wine.windows_path(card))
            self.assertEqual((status, out), (1, b"Another run is updating this card; try again "
                                                b"once it has finished\n"))
            self.assertEqual(self.downloads(), [])
        finally:
            out, _ = first.communicate(timeout=60)
        self.assertEqual(first.returncode, 0, out)
        with open(os.path.join(card, "games", "big.rbf"), "rb") as f:
            self.assertEqual(f.read(), body)


    def test_a_run_leaves_no_lock_file_on_the_card(self):
        """The card's lock file is the run's own: it is there while the run is, and gone
        however the run ends (Wine, like Windows, deletes it when the killed process's
        handles are closed)."""
        big = entry("games", "big.rbf", bytes(range(256)) * 800)
        stalled = {"ranges": True, "cut_after": 100000, "stall_ms": 20000}
        for end in ("normal", "fatal", "killed", "ctrl-c"):
            with self.subTest(end):
                self.setUp()
                card = self.card()
                lock = os.path.join(card, ".korval-lock")
                self.publish([big], download_route=(lambda e: stalled)
                             if end in ("killed", "ctrl-c") else None)
                if end == "fatal":
                    self.routes[f"/api/files/catalog/{self.ARCH}"] = {"status": 500,
                                                                    "body": "down\n"}
                    self.server.set_routes(self.routes)
                proc = self.start(wine.EXE, ["-n", "update", self.ARCH, wine.windows_path(card)])
                try:
                    if end in ("killed", "ctrl-c"):
                        target = os.path.join(card, "games", "big.rbf")
                        deadline = time.monotonic() + 60
                        while not (os.path.exists(target) and os.path.getsize(target) > 0):
                            self.assertLess(time.monotonic(), deadline, "the transfer never began")
                            time.sleep(0.05)
                        self.assertTrue(os.path.exists(lock), "held while the run goes on")
                        proc.send_signal(signal.SIGKILL if end == "killed" else signal.SIGINT)
                finally:
                    out, _ = proc.communicate(timeout=60)
                wanted = {"normal": 0, "fatal": 1}.get(end)
                if wanted is not None:
                    self.assertEqual(proc.returncode, wanted, out)
                    self.assertIn(b"> Getting remote catalog...", out)
                deadline = time.monotonic() + 10
                while os.path.exists(lock) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertNotIn(".korval-lock", os.listdir(card))

class OverlapTest(SameOutput, WineServerCase):
    """Several transfers at once print what one at a time prints."""
    # WinHTTP keeps TLS sessions in the system's own process-wide cache, out of the
    # program's hands; whether Wine's resumes them is not what this test is about. Wine's
    # WinHTTP also pools idle connections for the whole process, where Windows keeps a
    # pool per session (each transfer opens its own): a later transfer may take up an
    # earlier one's idle connection here.
    RESUMES_TLS = False
    OWN_CONNECTIONS = False

    def sync(self, card, transfers):
        proc = subprocess.Popen(
            [wine.WINE_RUN, wine.EXE, "-n", "update", self.ARCH, wine.windows_path(card)],
            env=self.env(KORVAL_TRANSFERS=transfers), cwd=self.tmp, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=180)
        return proc.returncode, out.decode(), err.decode()


class CardDriveTest(WineServerCase):
    """A card at the root of a drive letter of its own, as a card reader shows it."""

    def map_drive(self, folder):
        """Maps a free letter to `folder`: Wine takes drive letters from the prefix's
        dosdevices links. The unit tests map theirs from P: down; these go from E: up."""
        for letter in "EFGHIJKL":
            link = os.path.join(WINEPREFIX, "dosdevices", letter.lower() + ":")
            try:
                os.symlink(folder, link)
            except FileExistsError:
                continue
            self.addCleanup(os.remove, link)
            return letter + ":"
        self.skipTest("no free drive letter in the Wine prefix")

    def test_freshly_formatted_card_at_a_drive_root(self):
        card = self.card()
        drive = self.map_drive(card)
        self.first_sync(card, drive + "\\")

        # Again, the drive written both ways: nothing to do.
        for root in (drive + "\\", drive):
            with self.subTest(root=root):
                self.server.clear_requests()
                status, out, err = self.run_raw("-n", "update", self.ARCH, root)
                self.assertEqual((status, err), (0, b""), out)
                self.assertIn(b"  3 files checked, 3 were up to date\n", out)
                self.assertNotIn(b"Creating dir", out)
                self.assertEqual(self.downloads(), [])


class ConsoleTest(WineServerCase):
    def run_on_console(self, *args):
        """Runs the program with a terminal for its standard input and output, which Wine
        turns into a console; returns the exit status and the terminal's text without its
        control sequences."""
        controller, terminal = pty.openpty()
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        env = self.env(LANG="C.UTF-8", LC_ALL="C.UTF-8")
        proc = subprocess.Popen([wine.WINE_RUN, wine.EXE] + list(args), env=env, cwd=self.tmp,
                                stdin=terminal, stdout=terminal, stderr=subprocess.PIPE)
        os.close(terminal)
        shown = b""
        try:
            while True:
                try:
                    data = os.read(controller, 65536)
                except OSError:  # the terminal's last user has gone
                    break
                if not data:
                    break
                shown += data
        finally:
            os.close(controller)
            err = proc.stderr.read()
            proc.stderr.close()
            proc.wait(timeout=180)
        self.assertEqual(err, b"")
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", shown)
        return proc.returncode, text.replace(b"\r\r\n", b"\n").replace(b"\r\n", b"\n")

    def test_non_ascii_names_reach_the_console_whole(self):
        files = [entry("Spiele", "Größe.rbf", b"G" * 3000, ts=1600000000),
                 entry("日本", "ゲーム.rbf", b"J" * 3000, ts=1600000000)]
        self.publish(files)
        card = self.card()
        status, text = self.run_on_console("-n", "update", self.ARCH, wine.windows_path(card))
        self.assertEqual(status, 0, text)
        self.assertNotIn("\ufffd".encode(), text)
        for line in ("> Creating dir Spiele...OK", "  - Downloading Spiele/Größe.rbf...",
                     "> Creating dir 日本...OK", "  - Downloading 日本/ゲーム.rbf..."):
            self.assertIn(line.encode(), text)
        self.assertIn(b"  2 files checked, 0 were up to date\n", text)
        for e, body in files:
            with open(os.path.join(card, e["path"], e["name"]), "rb") as f:
                self.assertEqual(f.read(), body)

class SelfUpdateTest(WineServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.original, cls.newer, cls.newer_file = newer_build(wine.EXE, cls.work)

    def offer_update(self, **download):
        """A copy of the program in a folder of its own, and a server that offers v0.1.8
        with the given download route options; returns the folder and the program."""
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        exe = os.path.join(bin_dir, "korval-updater.exe")
        shutil.copyfile(wine.EXE, exe)
        self.routes["/api/version/client"] = {"body": json.dumps({"latest": "v0.1.8"})}
        self.routes["/download/bin/windows/amd64"] = dict(file=self.newer_file, **download)
        self.server.set_routes(self.routes)
        return bin_dir, exe

    def test_running_program_is_not_replaced_and_the_command_goes_on(self):
        bin_dir, exe = self.offer_update(ranges=True)
        win_exe = wine.windows_path(exe)
        win_tmp = win_exe + ".tmp"
        refused = (re.escape("  Update ERROR: rename %s %s: " % (win_tmp, win_exe)) + r"[^\n]+\n"
                   + re.escape("  Please move by yourself %s to %s\n" % (win_tmp, win_exe)))
        for run in ("first", "later"):
            with self.subTest(run):
                self.server.clear_requests()
                status, out, err = self.run_raw("arch-list", exe=exe)
                self.assertEqual((status, err), (0, b""), out)
                self.assertNotIn(b"\r\n", out)
                text = out.decode()
                self.assertRegex(text, "^" + re.escape(
                    CHECK + "v0.1.8...UPDATE\n> Updating myself to windows/amd64 v0.1.8\n")
                    + progress("v0.1.8") + "OK\n" + refused + re.escape(ARCH_LIST) + "$")
                with open(exe + ".tmp", "rb") as f:
                    self.assertEqual(f.read(), self.newer)
                with open(exe, "rb") as f:
                    self.assertEqual(f.read(), self.original)
                if run == "later":
                    bodies = [r for r in self.server.requests
                              if r["path"] == "/download/bin/windows/amd64"
                              and r["method"] == "GET" and "range" not in r["headers"]]
                    self.assertEqual(bodies, [], "the complete .tmp is reused")

        # The .tmp is kept with its marker; another release of the same length is
        # fetched whole, never taken for the one that is there.
        markers = [n for n in os.listdir(bin_dir) if n.startswith(".korval-partial-")]
        self.assertEqual(len(markers), 1)
        other = self.newer.replace(b"v0.1.8", b"v0.1.9")
        other_file = os.path.join(self.tmp, "other.exe")
        with open(other_file, "wb") as f:
            f.write(other)
        self.routes["/api/version/client"] = {"body": json.dumps({"latest": "v0.1.9"})}
        self.routes["/download/bin/windows/amd64"] = {
            "file": other_file, "ranges": True, "last_modified": "Tue, 02 Jun 2026 10:00:00 GMT"}
        self.server.set_routes(self.routes)
        self.server.clear_requests()
        status, out, _ = self.run_raw("arch-list", exe=exe)
        self.assertEqual(status, 0, out)
        gets = [r["headers"].get("range") for r in self.server.requests
                if r["path"] == "/download/bin/windows/amd64" and r["method"] == "GET"]
        self.assertEqual(gets, [None])
        with open(exe + ".tmp", "rb") as f:
            self.assertEqual(f.read(), other)

    def test_two_self_updates_at_once(self):
        _, exe = self.offer_update(delay_ms=4000)
        first = self.start(exe, ["arch-list"])
        try:
            deadline = time.monotonic() + 60
            while not [r for r in self.server.requests if r["path"].startswith("/download/bin/")]:
                self.assertLess(time.monotonic(), deadline, "download never started")
                time.sleep(0.05)
            status, out, _ = self.run_raw("arch-list", exe=exe)
            self.assertEqual(status, 0, out)
            self.assertIn(b"v0.1.8\nFAIL (another copy of the program is updating it)\n"
                          + ARCH_LIST.encode(), out)
        finally:
            out, _ = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, out)
        with open(exe + ".tmp", "rb") as f:
            self.assertEqual(f.read(), self.newer)


    def test_release_is_checked_against_the_version_document(self):
        """The version document's size and SHA-256 of the Windows build: a release with one
        byte changed is refused and removed; the one it lists goes on to its rename."""
        middle = len(self.newer) // 2
        changed = self.newer[:middle] + bytes([self.newer[middle] ^ 1]) + self.newer[middle + 1:]
        cases = [
            ("one byte changed", changed, re.escape(
                "FAIL (the release differs from the version document: SHA-256 %s, expected %s)\n"
                % (content(self.newer)["sha256"], content(changed)["sha256"]))),
            ("as listed", self.newer, re.escape("  Update ERROR: rename ") + r"[^\n]+\n"
             + re.escape("  Please move by yourself ") + r"[^\n]+\n"),
        ]
        for what, listed, end in cases:
            with self.subTest(what):
                self.setUp()
                bin_dir, exe = self.offer_update()
                self.routes["/api/version/client"] = {"body": json.dumps(
                    {"latest": "v0.1.8", "builds": {"windows/amd64": content(listed),
                                                    "linux/amd64": content(b"")}})}
                self.server.set_routes(self.routes)
                status, out, err = self.run_raw("arch-list", exe=exe)
                self.assertEqual((status, err), (0, b""), out)
                self.assertRegex(out.decode(), "^" + re.escape(
                    CHECK + "v0.1.8...UPDATE\n> Updating myself to windows/amd64 v0.1.8\n")
                    + progress("v0.1.8") + "OK\n" + end + re.escape(ARCH_LIST) + "$")
                with open(exe, "rb") as f:
                    self.assertEqual(f.read(), self.original)
                kept = sorted(n for n in os.listdir(bin_dir) if not n.startswith(".korval-partial-"))
                if listed == self.newer:
                    self.assertEqual(kept, ["korval-updater.exe", "korval-updater.exe.tmp"])
                else:
                    self.assertEqual(os.listdir(bin_dir), ["korval-updater.exe"],
                                     "the .tmp and its marker are gone")

    def test_update_leaves_no_lock_file_beside_the_program(self):
        """The self-update's lock file goes with the run that took it: what stays beside
        the program is the download Windows would not rename and its marker."""
        bin_dir, exe = self.offer_update(ranges=True)
        status, out, err = self.run_raw("arch-list", exe=exe)
        self.assertEqual((status, err), (0, b""), out)
        self.assertIn(b"Please move by yourself", out)
        kept = sorted(n for n in os.listdir(bin_dir) if not n.startswith(".korval-partial-"))
        self.assertEqual(kept, ["korval-updater.exe", "korval-updater.exe.tmp"])


if __name__ == "__main__":
    unittest.main()
