"""Runs a command where the name server never answers.

Run as root under ``unshare --net --mount PYTHON silent_resolver.py CMD...``:
in the private network namespace it brings the loopback up, binds
/etc/resolv.conf (in the private mount namespace) to a file that names
127.0.0.1 alone, binds a UDP socket on 127.0.0.1:53 that is never read, and
runs the command there.  The exit status is the command's; 77 when the
namespace cannot be made, with the reason on standard error.
"""
import fcntl
import os
import socket
import struct
import subprocess
import sys
import tempfile

CANNOT = 77
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
IFREQ = "16sH22x"


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack(IFREQ, fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def main():
    try:
        loopback_up()
        with tempfile.NamedTemporaryFile("w", prefix="pytavik-resolv-", delete=False) as conf:
            conf.write("nameserver 127.0.0.1\n")
        subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
        os.unlink(conf.name)   # the mount keeps it
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 53))
    except (OSError, subprocess.CalledProcessError) as e:
        print("silent_resolver: cannot make a silent name server here: %s" % e, file=sys.stderr)
        sys.exit(CANNOT)
    sys.exit(subprocess.run(sys.argv[1:]).returncode)


if __name__ == "__main__":
    main()
