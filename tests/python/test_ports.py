"""``pytavik ports`` and ``pytavik_tools.ports()``: the serial ports from a
small sysfs and /dev tree built here (laid out as the kernel and udev lay
them out), and from this machine."""

import json
import os
import subprocess
import sys

import pytest

import pytavik_tools
from pytavik_tools import Port, cli, ports

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))
ENV = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))


class Tree:
    """A sysfs and /dev tree under root, with relative links as sysfs has them."""

    def __init__(self, root):
        self.root = str(root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relative, text):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text + "\n")

    def link(self, relative, target):
        """A symbolic link at relative; a target starting with / is made relative."""
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if target.startswith("/"):
            target = os.path.relpath(self.path(target.lstrip("/")), os.path.dirname(full))
        os.symlink(target, full)

    def driver(self, device, bus, name):
        self.write("sys/bus/%s/drivers/%s/uevent" % (bus, name), "")
        self.link(device + "/driver", "/sys/bus/%s/drivers/%s" % (bus, name))

    def tty(self, device, name, **attributes):
        """The tty class directory of name under device, and its /dev node."""
        classdir = "%s/tty/%s" % (device, name)
        self.write(classdir + "/uevent", "MAJOR=188\nMINOR=0\nDEVNAME=%s" % name)
        for attribute, value in attributes.items():
            self.write("%s/%s" % (classdir, attribute), value)
        self.link(classdir + "/device", "/" + device)
        self.link("sys/class/tty/" + name, "/" + classdir)
        self.write("dev/" + name, "")

    def usb_adapter(self, port, name, vid, pid, driver, acm=False, **strings):
        """A USB adapter on port (such as "1-2"): the USB device and its interface."""
        usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + port
        self.write(usb + "/idVendor", vid)
        self.write(usb + "/idProduct", pid)
        for attribute, value in strings.items():
            self.write("%s/%s" % (usb, attribute), value)
        interface = "%s/%s:1.0" % (usb, port)
        self.write(interface + "/bInterfaceNumber", "00")
        self.driver(interface, "usb", driver)
        if acm:
            self.tty(interface, name)
        else:
            self.driver(interface + "/" + name, "usb-serial", driver)
            self.tty(interface + "/" + name, name)


@pytest.fixture
def tree(tmp_path):
    t = Tree(tmp_path)
    t.usb_adapter("1-2", "ttyUSB2", "0403", "6001", "ftdi_sio", serial="A50285BI", manufacturer="FTDI",
                  product="FT232R USB UART")
    t.usb_adapter("1-4", "ttyUSB10", "10c4", "ea60", "cp210x", product="CP2102 USB to UART Bridge Controller")
    t.usb_adapter("1-3", "ttyACM0", "2341", "0043", "cdc_acm", acm=True, manufacturer="Arduino (www.arduino.cc)")
    # A UART on the board, behind the serial core's port device (kernels 6.5 on).
    uart = "sys/devices/pnp0/00:01"
    t.driver(uart, "pnp", "serial")
    t.driver(uart + "/00:01:0", "serial-base", "ctrl")
    t.driver(uart + "/00:01:0/00:01:0.0", "serial-base", "port")
    t.tty(uart + "/00:01:0/00:01:0.0", "ttyS0", type="4")
    # A port that 8250 registers with no UART behind it.
    legacy = "sys/devices/platform/serial8250"
    t.driver(legacy, "platform", "serial8250")
    t.tty(legacy, "ttyS1", type="0")
    # A virtual console: no device.
    t.write("sys/devices/virtual/tty/tty0/uevent", "DEVNAME=tty0")
    t.link("sys/class/tty/tty0", "/sys/devices/virtual/tty/tty0")
    # udev's links: relative as udev makes them, and one absolute.
    t.link("dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB2")
    t.link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB2")
    os.symlink("/dev/ttyACM0", t.path("dev/serial/by-id/usb-Arduino_0043-if00"))
    t.write("dev/pts/ptmx", "")
    t.write("dev/pts/3", "")
    return t


def test_the_ports_of_a_tree(tree):
    found = ports(root=tree.root)
    assert [p.device for p in found] == ["/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyUSB10"]
    acm, uart, ftdi, cp210x = found
    assert ftdi == Port(
        device="/dev/ttyUSB2", name="ttyUSB2",
        links=("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
               "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"),
        driver="ftdi_sio", vid=0x0403, pid=0x6001, serial_number="A50285BI", manufacturer="FTDI",
        product="FT232R USB UART", pseudo=False, placeholder=False)
    assert ftdi.usb_id == "0403:6001"
    assert (acm.driver, acm.usb_id, acm.serial_number, acm.manufacturer, acm.product, acm.links) == (
        "cdc_acm", "2341:0043", None, "Arduino (www.arduino.cc)", None, ("/dev/serial/by-id/usb-Arduino_0043-if00",))
    assert (cp210x.driver, cp210x.usb_id, cp210x.links) == ("cp210x", "10c4:ea60", ())
    # The UART's driver, not the serial core's port device's.
    assert (uart.driver, uart.usb_id, uart.vid, uart.product, uart.links) == ("serial", None, None, None, ())


def test_all_adds_pseudo_terminals_and_empty_uart_ports(tree):
    found = ports(all=True, root=tree.root)
    assert [p.device for p in found] == ["/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB2",
                                         "/dev/ttyUSB10", "/dev/pts/3"]
    placeholder, pty = found[2], found[5]
    assert (placeholder.placeholder, placeholder.driver, placeholder.pseudo) == (True, "serial8250", False)
    assert (pty.pseudo, pty.driver, pty.name) == (True, "pty", "pts/3")


def test_no_tree_no_ports(tmp_path):
    assert ports(all=True, root=str(tmp_path)) == []


def run(*args):
    return subprocess.run([sys.executable, "-m", "pytavik_tools", "ports"] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=ENV, universal_newlines=True, timeout=60)


def test_the_command_reads_and_opens_nothing(tree):
    # A port that is a FIFO: opening it would wait for a writer, for ever.
    os.unlink(tree.path("dev/ttyUSB2"))
    os.mkfifo(tree.path("dev/ttyUSB2"))
    proc = run("--root", tree.root)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == [
        "/dev/ttyACM0  cdc_acm, USB 2341:0043, Arduino (www.arduino.cc)",
        "    /dev/serial/by-id/usb-Arduino_0043-if00",
        "/dev/ttyS0  serial",
        "/dev/ttyUSB2  ftdi_sio, USB 0403:6001, FTDI FT232R USB UART, serial A50285BI",
        "    /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
        "    /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
        "/dev/ttyUSB10  cp210x, USB 10c4:ea60, CP2102 USB to UART Bridge Controller",
    ]
    proc = run("--root", tree.root, "--all", "--json")
    assert (proc.returncode, proc.stderr) == (0, "")
    result = json.loads(proc.stdout)["result"]
    assert [p["device"] for p in result][-1] == "/dev/pts/3"
    assert result[3] == {
        "device": "/dev/ttyUSB2", "name": "ttyUSB2",
        "links": ["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                  "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"],
        "driver": "ftdi_sio", "vid": 0x0403, "pid": 0x6001, "usb_id": "0403:6001", "serial_number": "A50285BI",
        "manufacturer": "FTDI", "product": "FT232R USB UART", "pseudo": False, "placeholder": False}
    assert "/dev/ttyS1  serial8250, no UART found" in run("--root", tree.root, "--all").stdout


@pytest.mark.parametrize("args, hint", [([], True), (["--all"], False)])
def test_none_found(tmp_path, args, hint):
    proc = run("--root", str(tmp_path), *args)
    assert (proc.returncode, proc.stdout) == (0, "")
    assert proc.stderr == "pytavik: no serial ports found%s\n" % (
        " (--all also lists pseudo-terminals)" if hint else "")
    proc = run("--root", str(tmp_path), "--json", *args)
    assert json.loads(proc.stdout) == {"result": []}


def test_this_machine():
    """Every port listed here exists; a pseudo-terminal opened here is among --all's."""
    master, slave = os.openpty()
    try:
        proc = run("--all", "--json")
        assert proc.returncode == 0, proc.stderr
        result = json.loads(proc.stdout)["result"]
        devices = [p["device"] for p in result]
        assert os.ttyname(slave) in devices
        assert all(os.path.exists(d) for d in devices if not d.startswith("/dev/pts/"))
        assert set(d for d in devices) >= set(p.device for p in ports())
    finally:
        os.close(master)
        os.close(slave)


def test_help(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["ports", "--help"])
    out = capsys.readouterr().out
    assert e.value.code == 0
    assert out.startswith("usage: pytavik ports")
    assert "--all" in out and "--json" in out and "--root" not in out
    assert "pytavik_tools" not in out
