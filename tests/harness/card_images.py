"""Real card file systems for the tests: an exFAT or FAT32 image in a temporary folder,
attached to a loop device and mounted through FUSE (exfat-fuse, fusefat), as a card reader
on Linux mounts a card.

    with card_images.CardImage("exfat", size_mib=64) as card:
        ...  # card.root is the mounted card
        card.remount()  # the card taken out and put back
        card.pull()     # the card pulled while mounted: the mount-point folder stays

Whatever happens in the block, the card is unmounted (lazily unmounted ones included),
its FUSE process ended and its loop device detached. Where the machine cannot do this
(not root, no /dev/fuse, no loop devices, a tool missing), `require(fs)` and entering the
context raise unittest.SkipTest with one line saying what is missing.

Known limits of the drivers, which the tests keep to: fusefat corrupts writes that extend
a re-opened file of 1 MiB or more, refuses O_TRUNC on an existing file, names that are
not ASCII and directory renames (EPERM), and stops at 2 GiB; exfat-fuse may serve a stale
size for a name just unlinked under another spelling (remount between runs), and gives a
file different inode numbers under two spellings.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

FILE_SYSTEMS = ("exfat", "fat32")

# Per file system: the command that formats an image and the one that mounts a device in
# the foreground (so this process owns the driver and can wait for it).
_MKFS = {"exfat": ["mkfs.exfat"], "fat32": ["mkfs.vfat", "-F", "32"]}
_MOUNT = {"exfat": lambda dev, mnt: ["mount.exfat-fuse", "-d", dev, mnt],
          "fat32": lambda dev, mnt: ["fusefat", "-f", "-o", "rw+", dev, mnt]}
# The Debian package of each tool.
_PACKAGES = {"mkfs.exfat": "exfatprogs", "mount.exfat-fuse": "exfat-fuse",
             "mkfs.vfat": "dosfstools", "fusefat": "fusefat", "losetup": "mount",
             "umount": "mount"}
# Where the tools live, also when the caller's PATH lacks the system directories.
_SEARCH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin", "/usr/bin", "/bin"])


def _tool(name):
    return shutil.which(name, path=_SEARCH)


def _resolved(args):
    return [_tool(args[0]) or args[0]] + args[1:]

_MOUNT_TIMEOUT = 20
_EXIT_TIMEOUT = 20


def missing(fs):
    """What this machine lacks to mount a `fs` card image, or "" when nothing."""
    if fs not in _MKFS:
        raise ValueError(f"unknown card file system {fs!r}")
    if os.geteuid() != 0:
        return "root (mounting loop devices)"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse"
    if not os.path.exists("/dev/loop-control"):
        return "loop devices (/dev/loop-control)"
    tools = [_MKFS[fs][0], _MOUNT[fs]("", "")[0], "losetup", "umount"]
    absent = [t for t in tools if _tool(t) is None]
    if absent:
        packages = sorted({_PACKAGES[t] for t in absent})
        return f"{', '.join(absent)} (Debian packages: {' '.join(packages)})"
    return ""


def require(fs):
    """Raises unittest.SkipTest with one line when a `fs` card image cannot be mounted."""
    lack = missing(fs)
    if lack:
        raise unittest.SkipTest(f"{fs} card images need {lack}")


def _run(args):
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: status {proc.returncode}: "
                           f"{(proc.stderr or proc.stdout).strip()}")
    return proc.stdout


def _mounted(path):
    """True when `path` is a mount point (of a live or a dead FUSE process alike)."""
    real = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            # Spaces, tabs, newlines and backslashes come as octal escapes.
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            if point == real:
                return True
    return False


class CardImage:
    """One card: `fs` ("exfat" or "fat32"), `size_mib` MiB, in a fresh temporary folder
    (below `parent` when given). `root` is the mount point, `device` the loop device."""

    def __init__(self, fs, size_mib=64, parent=None):
        require(fs)
        self.fs = fs
        self.size_mib = size_mib
        self.folder = tempfile.mkdtemp(prefix=f"korval-card-{fs}-", dir=parent)
        os.chmod(self.folder, 0o755)
        self.image = os.path.join(self.folder, "card.img")
        self.root = os.path.join(self.folder, "card")
        self.device = None
        self._driver = None
        self._log = None

    def __enter__(self):
        try:
            os.makedirs(self.root)
            with open(self.image, "wb") as f:
                f.truncate(self.size_mib << 20)
            _run(_resolved(_MKFS[self.fs] + [self.image]))
            self.device = _run(_resolved(["losetup", "-f", "--show", self.image])).strip()
            self.mount()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def mount(self):
        """Mounts the image at `root`; returns once the card is there."""
        assert self._driver is None, "already mounted"
        log_path = os.path.join(self.folder, f"driver-{time.monotonic_ns()}.log")
        self._log = open(log_path, "wb")
        self._driver = subprocess.Popen(_resolved(_MOUNT[self.fs](self.device, self.root)),
                                        stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + _MOUNT_TIMEOUT
        while not _mounted(self.root):
            if self._driver.poll() is not None or time.monotonic() > deadline:
                self._stop_driver()
                with open(log_path, "rb") as f:
                    tail = f.read()[-2000:].decode("utf-8", "replace")
                raise RuntimeError(f"mounting {self.device} ({self.fs}) at {self.root} "
                                   f"failed:\n{tail}")
            time.sleep(0.02)

    def unmount(self, lazy=False):
        """Unmounts the card. A lazy unmount (`umount -l`) detaches it at once while the
        files open on it stay usable: the driver ends when the last one is closed."""
        if _mounted(self.root):
            _run(_resolved(["umount"] + (["-l"] if lazy else []) + [self.root]))
        if not lazy:
            self._stop_driver()

    def remount(self):
        """The card taken out and put back: every cache of the driver is gone."""
        self.unmount()
        self.mount()

    def pull(self):
        """The card pulled while mounted: the mount-point folder is left behind, empty."""
        self.unmount(lazy=True)

    def _stop_driver(self):
        driver, self._driver = self._driver, None
        if driver is not None:
            try:
                driver.wait(timeout=_EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                # Still serving a lazily unmounted card to a program that holds a file
                # open on it: it ends with an error for that program.
                driver.terminate()
                try:
                    driver.wait(timeout=_EXIT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    driver.kill()
                    driver.wait()
        if self._log is not None:
            self._log.close()
            self._log = None

    def close(self):
        """Unmounts, ends the driver and detaches the loop device, whatever state the card
        is in; then removes the folder. Safe to call more than once."""
        try:
            if _mounted(self.root):
                # A driver that died leaves a mount point that only a lazy unmount clears.
                umount = subprocess.run(_resolved(["umount", self.root]), capture_output=True)
                if umount.returncode != 0:
                    subprocess.run(_resolved(["umount", "-l", self.root]), capture_output=True)
            self._stop_driver()
        finally:
            if self.device:
                # Detaches at once, or when its last user (a driver ending) closes it.
                subprocess.run(_resolved(["losetup", "-d", self.device]), capture_output=True)
                self.device = None
            shutil.rmtree(self.folder, ignore_errors=True)
