"""Waits until no other installation holds the package manager's locks.

    python3 tools/package_lock.py [--wait SECONDS] [NAME]

apt-get and dpkg take fcntl locks on these files; another installation that
holds one makes apt-get fail at once.  Exits 0 once all are free, 1 when one is
still held after SECONDS (300 by default), with a line saying which and by whom.
"""

import fcntl
import os
import struct
import sys
import time

LOCKS = ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
         "/var/cache/apt/archives/lock")
POLL_SECONDS = 5


def held_lock():
    """The first lock another process holds, with its holder; None when all are free."""
    for path in LOCKS:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            query = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
            kind, _, _, _, pid = struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, query))
        except OSError:
            continue
        finally:
            os.close(fd)
        if kind != fcntl.F_UNLCK:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    name = f.read().strip()
            except OSError:
                name = "?"
            return "%s (held by process %d, %s)" % (path, pid, name)
    return None


def main(argv):
    wait, name = 300, "dev.sh"
    args = list(argv)
    if args[:1] == ["--wait"]:
        wait = int(args[1])
        args = args[2:]
    if args:
        name = args[0]
    waited = 0
    while True:
        lock = held_lock()
        if lock is None:
            return 0
        if waited >= wait:
            print("%s: %s is still held after %d s; try again when the other installation "
                  "has finished" % (name, lock, wait), file=sys.stderr)
            return 1
        if waited == 0:
            print("%s: waiting for another installation to release %s (up to %d s)" % (name, lock, wait))
        time.sleep(POLL_SECONDS)
        waited += POLL_SECONDS


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
