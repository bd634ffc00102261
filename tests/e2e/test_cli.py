"""The command line as a user meets it: help, parse errors and accepted forms.

The program is started as "upd"; stdout, stderr and the exit status are compared byte for
byte. Accepted forms use the version command, so nothing touches the network.
"""
import os
import subprocess
import unittest

import e2e

PROGRAM_HELP = b"""Usage: upd <command>

Flags:
  -h, --help           Show context-sensitive help.
  -n, --no-self-upd    Don't try to self update.

Commands:
  version
    Display version and exit.

  arch-list
    List of supported achitectures.

  update <arch> <path>
    Update architecture over given path. Try update --help.

Run "upd <command> --help" for more information on a command.
"""

FLAGS_HELP = b"""Flags:
  -h, --help           Show context-sensitive help.
  -n, --no-self-upd    Don't try to self update.
"""

UPDATE_HELP = b"""Usage: upd update <arch> <path>

Update architecture over given path. Try update --help.

Arguments:
  <arch>    FPGA Achitecture: use arch-list for supported architectures
  <path>    SD card root path.

""" + FLAGS_HELP

VERSION_HELP = b"Usage: upd version\n\nDisplay version and exit.\n\n" + FLAGS_HELP
ARCH_LIST_HELP = b"Usage: upd arch-list\n\nList of supported achitectures.\n\n" + FLAGS_HELP

NO_COMMAND = b'expected one of "version",  "arch-list",  "update"'
BOOL_MESSAGE = b"bool value must be true, 1, yes, false, 0 or no but got "
BOTH_SHORT = b', did you mean one of "-h", "-n"?'

HELP_CASES = [
    (["--help"], PROGRAM_HELP),
    (["-h"], PROGRAM_HELP),
    (["-n", "-h"], PROGRAM_HELP),
    (["--help=no"], PROGRAM_HELP),
    (["--help=FALSE"], PROGRAM_HELP),
    (["-h", "--"], PROGRAM_HELP),
    (["update", "--help"], UPDATE_HELP),
    (["--help", "update"], UPDATE_HELP),
    (["-h", "update", "x", "y"], UPDATE_HELP),
    (["update", "x", "y", "-h"], UPDATE_HELP),
    (["update", "x", "y", "--help"], UPDATE_HELP),
    (["update", "-nh"], UPDATE_HELP),
    (["version", "--help"], VERSION_HELP),
    (["arch-list", "-h"], ARCH_LIST_HELP),
    (["-h", "--", "arch-list"], ARCH_LIST_HELP),
]

ERROR_CASES = [
    ([], NO_COMMAND),
    (["-n"], NO_COMMAND),
    (["--"], NO_COMMAND),
    (["-n", "--"], NO_COMMAND),
    (["update"], b'expected "<arch> <path>"'),
    (["update", "x"], b'expected "<path>"'),
    (["-n", "update", "--", "x"], b'expected "<path>"'),
    # Errors in the words win over the help flag.
    (["update", "--help", "x", "y", "z"], b"unexpected argument z"),
    (["foo", "--help"], b"unexpected argument foo"),
    (["-hx"], b"unknown flag -x" + BOTH_SHORT),
    (["-h="], b"unknown flag -=" + BOTH_SHORT),
    (["--help=maybe"], b"--help: " + BOOL_MESSAGE + b'"maybe"'),
    (["--no-self-upd=maybe"], b"--no-self-upd: " + BOOL_MESSAGE + b'"maybe"'),
    (["--no-self-upd=MAYBE"], b"--no-self-upd: " + BOOL_MESSAGE + b'"maybe"'),
    (["version", "--no-self-upd="], b"--no-self-upd: " + BOOL_MESSAGE + b'""'),
    (["update", "x", "y", "z"], b"unexpected argument z"),
    (["version", "now"], b"unexpected argument now"),
    (["arch-list", "--", "-n"], b"unexpected argument -n"),
    (["updte"], b'unexpected argument updte, did you mean "update"?'),
    (["Update"], b'unexpected argument Update, did you mean "update"?'),
    (["arch"], b'unexpected argument arch, did you mean "arch-list"?'),
    (["foo"], b"unexpected argument foo"),
    ([""], b'unexpected argument , did you mean one of "version", "arch-list", "update"?'),
    (["-"], b"unexpected argument -"),
    (["--no-self"], b'unknown flag --no-self, did you mean "--no-self-upd"?'),
    (["--no-self-update"], b"unknown flag --no-self-update"),
    (["--hlep"], b'unknown flag --hlep, did you mean "--help"?'),
    (["--foo=1"], b"unknown flag --foo"),
    (["--=x"], b'unknown flag --, did you mean one of "--help", "-h", "--no-self-upd", "-n"?'),
    (["--h"], b'unknown flag --h, did you mean one of "--help", "-h", "-n"?'),
]

ACCEPTED_VERSION = [
    ["version"],
    ["-n", "version"],
    ["version", "-n"],
    ["version", "--no-self-upd=YES"],
    ["version", "--no-self-upd=0"],
    ["version", "--no-self-upd=false", "-n"],
    ["--no-self-upd", "--", "version"],
    ["-nn", "version"],
]


class CommandLineTest(unittest.TestCase):
    def check(self, args, status, out, err, **kwargs):
        got = e2e.run(args, argv0="upd", **kwargs)
        self.assertEqual(got, (status, out, err), msg=repr(args))

    def test_help(self):
        for args, text in HELP_CASES:
            with self.subTest(args=args):
                self.check(args, 0, text, b"")

    def test_errors(self):
        for args, message in ERROR_CASES:
            with self.subTest(args=args):
                self.check(args, 1, b"", b"upd: error: " + message + b"\n")

    def test_word_holding_a_line_feed(self):
        self.check(["version", "a\nb"], 1, b"",
                   b"upd: error: unexpected argument a\n            b\n")

    def test_application_name_is_the_last_path_element(self):
        self.check(["foo"], 1, b"", b"upd: error: unexpected argument foo\n")
        got = e2e.run(["-n"], argv0=os.path.join(os.path.dirname(e2e.EXE), "upd"))
        self.assertEqual(got, (1, b"", b"upd: error: " + NO_COMMAND + b"\n"))

    def test_accepted_forms_run_the_command(self):
        banner = e2e.run(["version"], argv0="upd")[1]
        for args in ACCEPTED_VERSION:
            with self.subTest(args=args):
                self.check(args, 0, banner, b"")

    def test_version_banner(self):
        status, out, err = e2e.run(["version"], argv0="upd")
        self.assertEqual((status, err), (0, b""))
        text = out.decode("ascii")
        self.assertTrue(text.startswith("\n"), repr(text))
        self.assertTrue(text.endswith("\n\nKORVAL UPDATER v0.1.7 linux/amd64\n\n"), repr(text))
        wordmark = text[1:-len("\n\nKORVAL UPDATER v0.1.7 linux/amd64\n\n") + 1].split("\n")[:-1]
        self.assertEqual([len(line) for line in wordmark], [54, 55, 55, 55])
        for line in wordmark:
            self.assertRegex(line, r"^[_|.\-< ]+$")

    def test_failed_help_write_is_reported(self):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run(["upd", "--help"], executable=e2e.EXE, stdout=full,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"upd: error: write stdout: no space left on device\n")


if __name__ == "__main__":
    unittest.main()
