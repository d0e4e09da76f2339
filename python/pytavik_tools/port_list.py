"""The serial ports of this machine, from sysfs and udev's stable links.

:func:`ports` lists the terminals that have a device behind them (a UART, a
USB adapter) as :class:`Port` records: the device file, the stable links
udev keeps to it in ``/dev/serial/by-id`` and ``/dev/serial/by-path``, the
driver, and for USB adapters the vendor:product id, serial number,
manufacturer and product.  It only reads sysfs and ``/dev``: no port is
opened, since opening one can reset the device behind it (an Arduino, say).

``root`` puts the whole tree (``sys/class/tty``, ``dev``) under another
directory, so that a test can build a small one.  Symbolic links in the
tree that are absolute are taken relative to ``root``.
"""

from __future__ import annotations

import os
import re
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple

# The udev directories of stable links to serial ports.
LINK_DIRS = ("dev/serial/by-id", "dev/serial/by-path")

# Drivers of the serial core's own port devices: the UART's driver is the
# one of a device above them.
_CORE_DRIVERS = frozenset({"port", "ctrl"})

# A UART port the driver registered but found no hardware for (8250's
# placeholders ttyS1..ttyS31): its ``type`` is PORT_UNKNOWN.
_PORT_UNKNOWN = "0"


class Port(NamedTuple):
    """One serial port.  Fields a port does not have are None."""

    device: str                 # /dev/ttyUSB0
    name: str                   # ttyUSB0
    links: Tuple[str, ...]      # stable links to it: by-id first, then by-path
    driver: Optional[str]       # ftdi_sio, cp210x, cdc_acm, serial, ...
    vid: Optional[int]          # USB vendor id
    pid: Optional[int]          # USB product id
    serial_number: Optional[str]
    manufacturer: Optional[str]
    product: Optional[str]
    pseudo: bool = False        # a pseudo-terminal (listed only on request)
    placeholder: bool = False   # a UART port with no UART found behind it (listed only on request)

    @property
    def usb_id(self) -> Optional[str]:
        """``"0403:6001"`` for a USB adapter, else None."""
        if self.vid is None or self.pid is None:
            return None
        return "%04x:%04x" % (self.vid, self.pid)

    def as_dict(self) -> Dict[str, Any]:
        """The record as plain JSON-able values, ``usb_id`` included."""
        d = self._asdict()
        d["links"] = list(self.links)
        d["usb_id"] = self.usb_id
        return d


def ports(all: bool = False, root: str = "/") -> List[Port]:
    """The serial ports, in natural order of their names (ttyS2 before ttyS10).

    ``all``: also the pseudo-terminals (``/dev/pts/N``) and the UART ports
    that their driver registered without finding a UART behind them.
    """
    found = [p for p in _sysfs_ports(root) if all or not p.placeholder]
    if all:
        found += _pseudo_terminals(root)
    links = _stable_links(root)
    found = [p._replace(links=tuple(links.get(_under(root, p.device), ()))) for p in found]
    return sorted(found, key=lambda p: (p.pseudo, _natural(p.device)))


# ------------------------------------------------------------ sysfs

def _sysfs_ports(root: str) -> Iterator[Port]:
    classdir = os.path.join(root, "sys/class/tty")
    try:
        names = os.listdir(classdir)
    except OSError:
        return
    devices = os.path.realpath(os.path.join(root, "sys/devices"))
    for name in names:
        entry = os.path.join(classdir, name)
        device = os.path.join(entry, "device")
        # Virtual terminals, consoles and the pty multiplexer have no device.
        if not os.path.isdir(device):
            continue
        device = os.path.realpath(device)
        usb = _usb_device(device, devices)
        yield Port(
            device="/dev/" + (_uevent(entry).get("DEVNAME") or name),
            name=name,
            links=(),
            driver=_driver(device, devices),
            vid=_hex(usb, "idVendor"),
            pid=_hex(usb, "idProduct"),
            serial_number=_text(usb, "serial"),
            manufacturer=_text(usb, "manufacturer"),
            product=_text(usb, "product"),
            placeholder=_text(entry, "type") == _PORT_UNKNOWN,
        )


def _ancestors(path: str, top: str) -> Iterator[str]:
    """path and the directories above it, up to (not including) top."""
    while path.startswith(top + os.sep):
        yield path
        path = os.path.dirname(path)


def _driver(device: str, top: str) -> Optional[str]:
    for d in _ancestors(device, top):
        link = os.path.join(d, "driver")
        if os.path.islink(link):
            name = os.path.basename(os.readlink(link))
            if name not in _CORE_DRIVERS:
                return name
    return None


def _usb_device(device: str, top: str) -> Optional[str]:
    """The USB device (the directory with idVendor) at or above device."""
    for d in _ancestors(device, top):
        if os.path.isfile(os.path.join(d, "idVendor")):
            return d
    return None


def _text(directory: Optional[str], attribute: str) -> Optional[str]:
    if directory is None:
        return None
    try:
        with open(os.path.join(directory, attribute), "rb") as f:
            value = f.read().decode("utf-8", "replace").strip()
    except OSError:
        return None
    return value or None


def _hex(directory: Optional[str], attribute: str) -> Optional[int]:
    value = _text(directory, attribute)
    try:
        return int(value, 16) if value is not None else None
    except ValueError:
        return None


def _uevent(entry: str) -> Dict[str, str]:
    values = {}
    for line in (_text(entry, "uevent") or "").splitlines():
        key, _, value = line.partition("=")
        values[key.strip()] = value.strip()
    return values


# ------------------------------------------------------------ /dev

def _pseudo_terminals(root: str) -> List[Port]:
    pts = os.path.join(root, "dev/pts")
    try:
        names = [n for n in os.listdir(pts) if n.isdigit()]
    except OSError:
        return []
    return [Port(device="/dev/pts/" + n, name="pts/" + n, links=(), driver="pty", vid=None, pid=None,
                 serial_number=None, manufacturer=None, product=None, pseudo=True) for n in names]


def _stable_links(root: str) -> Dict[str, List[str]]:
    """Target device path (under root) -> the links to it, by-id ones first."""
    links: Dict[str, List[str]] = {}
    for directory in LINK_DIRS:
        full = os.path.join(root, directory)
        try:
            names = sorted(os.listdir(full))
        except OSError:
            continue
        for name in names:
            link = os.path.join(full, name)
            try:
                target = os.readlink(link)
            except OSError:
                continue
            if os.path.isabs(target):
                target = _under(root, target)
            else:
                target = os.path.normpath(os.path.join(full, target))
            links.setdefault(target, []).append("/" + directory + "/" + name)
    return links


def _under(root: str, path: str) -> str:
    return os.path.normpath(os.path.join(root, path.lstrip("/")))


def _natural(text: str) -> List[Any]:
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", text)]
