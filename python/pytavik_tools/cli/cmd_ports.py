"""``pytavik ports``: list the serial ports of this machine (see :mod:`..port_list`)."""

from __future__ import annotations

import argparse
import json
import sys
import textwrap
from typing import List

from ..port_list import Port, ports

DESCRIPTION = ("List the serial ports of this machine: the device file, the stable links to it "
               "in /dev/serial/by-id (the same path whichever port an adapter is plugged into, "
               "and after it is plugged back) and /dev/serial/by-path (the same path for the "
               "same socket), the driver, and for USB adapters the vendor:product id, "
               "manufacturer, product and serial number. Only sysfs and /dev are read: no port "
               "is opened, so no device is reset.\n\n"
               "Output: one line per port, DEVICE and what is known of it, then its links "
               "indented; with --json {\"result\": [PORT, ...]} where PORT has the keys device, "
               "name, links, driver, vid, pid, usb_id, serial_number, manufacturer, product, "
               "pseudo and placeholder (null where unknown).")


def arguments(p: argparse.ArgumentParser) -> None:
    p.formatter_class = argparse.RawDescriptionHelpFormatter
    p.description = "\n\n".join(textwrap.fill(para, 78) for para in DESCRIPTION.split("\n\n"))
    p.add_argument("--all", action="store_true",
                   help="also list pseudo-terminals (such as the emulator's) and UART ports "
                        "with no UART found behind them")
    p.add_argument("--json", action="store_true", help="print the ports as one JSON object")
    p.add_argument("--root", default="/", help=argparse.SUPPRESS)


def describe(port: Port) -> str:
    """What is known of a port, on one line: driver, USB id, names, serial number."""
    if port.pseudo:
        return "pseudo-terminal"
    parts: List[str] = []
    if port.driver:
        parts.append(port.driver)
    if port.usb_id:
        parts.append("USB " + port.usb_id)
    names = " ".join(n for n in (port.manufacturer, port.product) if n)
    if names:
        parts.append(names)
    if port.serial_number:
        parts.append("serial " + port.serial_number)
    if port.placeholder:
        parts.append("no UART found")
    return ", ".join(parts)


def run(args: argparse.Namespace) -> int:
    found = ports(all=args.all, root=args.root)
    if args.json:
        print(json.dumps({"result": [p.as_dict() for p in found]}), flush=True)
    else:
        for p in found:
            text = describe(p)
            print(p.device + ("  " + text if text else ""))
            for link in p.links:
                print("    " + link)
        sys.stdout.flush()
    if not found:
        print("pytavik: no serial ports found" + ("" if args.all else " (--all also lists pseudo-terminals)"),
              file=sys.stderr, flush=True)
    return 0
