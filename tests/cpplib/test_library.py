"""The installed C++ library: what it installs, what its shared library
exports, its headers compiled alone, its CMake package's version, and the
example program built against it and run on the emulator."""

import os
import re
import socket
import subprocess

import pytest
from pytavik_tools import running

from conftest import BUILD, pkg_config, public_headers, run, tool, version

# Builds on a busy machine: each bounded in conftest.run.
pytestmark = pytest.mark.timeout(1800)

WINDOW = "0.5"   # generous: the window is not what these tests are about


def soversion():
    major, minor, _ = version().split(".")
    return major + "." + minor if major == "0" else major


def installed_files(prefix):
    return sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, files in os.walk(prefix) for f in files)


def test_installs_headers_libraries_package_and_pkg_config_only(prefix):
    full = version()
    files = installed_files(prefix)
    lib = os.path.dirname(next(f for f in files if f.endswith("/libpytavik.a")))
    assert files == sorted(
        ["include/pytavik/" + h for h in public_headers()]
        + [lib + "/" + n for n in ("libpytavik.a", "libpytavik.so", "libpytavik.so." + soversion(),
                                   "libpytavik.so." + full, "pkgconfig/pytavik.pc",
                                   "cmake/pytavik/pytavikConfig.cmake",
                                   "cmake/pytavik/pytavikConfigVersion.cmake",
                                   "cmake/pytavik/pytavikTargets.cmake",
                                   "cmake/pytavik/pytavikTargets-release.cmake")])
    assert os.readlink(os.path.join(prefix, lib, "libpytavik.so")) == "libpytavik.so." + soversion()
    # Neither Python nor pybind11 had any part in the build.
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        cache = f.read()
    assert not re.search(r"^(pybind11_DIR|Python_EXECUTABLE)\b", cache, re.M)


def test_pkg_config_names_the_prefix_and_the_library(prefix):
    assert pkg_config(prefix, "--modversion") == [version()]
    libdir = pkg_config(prefix, "--variable=libdir")[0]
    assert pkg_config(prefix, "--cflags", "--libs") == ["-I%s/include" % prefix, "-L" + libdir, "-lpytavik"]
    assert os.path.isfile(os.path.join(libdir, "libpytavik.so"))


@pytest.mark.parametrize("compiler", ["g++", "clang++"])
@pytest.mark.parametrize("header", public_headers())
def test_each_header_compiles_alone(prefix, tmp_path, compiler, header):
    source = tmp_path / "alone.cpp"
    source.write_text("#include <pytavik/%s>\n" % header)
    run([tool(compiler), "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-fsyntax-only",
         "-I%s/include" % prefix, source], timeout=120)


# What the shared library may export: the classes of the installed headers,
# with their type info and vtables.
EXPORTED = re.compile(r"^((typeinfo for |typeinfo name for |vtable for )?(BaseRS485|link_error::\w+)$"
                      r"|(BaseRS485|RS485ImplFactory|Signal|link_error::\w+)::)")


def test_shared_library_exports_the_public_classes_only(prefix):
    (so,) = [os.path.join(d, f) for d, _, files in os.walk(prefix) for f in files if f == "libpytavik.so"]
    dynamic = run(["readelf", "-d", so], timeout=60).stdout
    assert "Library soname: [libpytavik.so.%s]" % soversion() in dynamic
    symbols = run(["nm", "-D", "--defined-only", "-C", so], timeout=60).stdout.splitlines()
    names = [line.split(" ", 2)[2] for line in symbols]
    assert [n for n in names if not EXPORTED.match(n) or "RS485log" in n] == []
    for needed in ("typeinfo for link_error::ErrSignal", "typeinfo for link_error::ErrFatal",
                   "typeinfo for link_error::ErrDisconnected", "typeinfo for BaseRS485",
                   "RS485ImplFactory::create() const", "BaseRS485::askByte(unsigned int, BaseRS485::AByte)",
                   "Signal::message[abi:cxx11](int)"):
        assert needed in names


def version_request(kind):
    major, minor, patch = (int(p) for p in version().split("."))
    return {
        "exact": ("%d.%d.%d" % (major, minor, patch), True),
        "this minor": ("%d.%d" % (major, minor), True),
        "next minor": ("%d.%d" % (major, minor + 1), False),
        "next major": ("%d.0" % (major + 1), False),
    }[kind]


@pytest.mark.parametrize("kind", ["exact", "this minor", "next minor", "next major"])
def test_package_version_file(prefix, tmp_path, kind):
    """Before 1.0 a program built for one minor version takes no other."""
    asked, found = version_request(kind)
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.15)\nproject(probe LANGUAGES CXX)\n"
        "find_package(pytavik %s CONFIG)\nmessage(STATUS \"found: ${pytavik_FOUND} ${pytavik_VERSION}\")\n"
        "if(pytavik_FOUND AND NOT TARGET pytavik::exchange)\n  message(FATAL_ERROR \"no target\")\nendif()\n"
        % asked)
    out = run([tool("cmake"), "-S", tmp_path, "-B", tmp_path / "build", "-DCMAKE_PREFIX_PATH=%s" % prefix],
              timeout=300).stdout
    assert ("found: 1 " + version() in out) == found, out


def test_example_links_the_library_asked_for(example):
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run(["readelf", "-d", example.path], timeout=60).stdout)
    assert ("libpytavik.so." + soversion() in needed) == example.shared, needed


@pytest.fixture(params=["terminal", "socket"])
def line(request):
    """The emulator's sample bus, on a terminal or on TCP (socket://)."""
    with running(tcp="127.0.0.1:0" if request.param == "socket" else None) as path:
        yield path


def test_example_asks_and_sends(example, line):
    r = example("--window", WINDOW, line)
    assert (r.returncode, r.stderr) == (0, "")
    protocol = "SLIP/TCP" if line.startswith("socket://") else "SLIP/TTY"
    assert r.stdout.splitlines() == [
        "%s: %s, window %s s" % (line, protocol, WINDOW),
        'sensor 1: status 42, serial 4660, offset -123456, name "EMU-SENSOR-1"',
        "actuator 2: setpoint 1000, set to 1500: DONE, reads back 1500",
        "7 requests sent, 0 failed",
    ]


@pytest.mark.parametrize("option", ["--sensor", "--actuator"])
def test_example_catches_a_silent_address(example, option):
    """ErrSignal, thrown inside the library, is caught by its type in the
    program: DSC and its code, and the exit status of no response."""
    with running() as path:
        r = example("--window", WINDOW, option, 9, path)
    assert r.returncode == 5
    assert r.stderr == "pytavik_example: address 9: DSC (Module doesn't respond), signal 0x84\n"


def refused_url():
    """A socket:// URL on which nothing listens: a port bound and not listening."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, "socket://127.0.0.1:%d" % s.getsockname()[1]


@pytest.mark.parametrize("args, status, message", [
    (["/nonexistent/port"], 7, "/nonexistent/port: No such file or directory (errno 2)"),
    (["/dev/null"], 7, "/dev/null: Device file is neither tty nor legacy rs485 device"),
    (["--window", "20", "/dev/null"], 2, "timeout must be above 0 and at most 10 seconds"),
    (["socket://127.0.0.1"], 2, "socket://127.0.0.1: "),
    (["REFUSED"], 7, "Connection refused (errno 111)"),
    (["--sensor", "300", "/dev/null"], 2, "--sensor: an address is a whole number from 0 to 255, not 300"),
], ids=["absent", "no-terminal", "window", "bad-url", "refused", "bad-address"])
def test_example_failures(example, args, status, message):
    """ErrFatal with its errno, the factory's runtime_error, the options'
    invalid_argument: each caught by its type, each its own exit status."""
    holder, url = refused_url()
    with holder:
        r = example(*[url if a == "REFUSED" else a for a in args])
    assert r.returncode == status
    assert r.stderr.startswith("pytavik_example: ") and message in r.stderr, r.stderr


# A link of the program's own over the installed library: the typed
# operations run over its transaction, and their errors reach it by type.
OWN_LINK = r"""
#include <pytavik/exchange.h>

#include <cstring>
#include <iostream>
#include <typeinfo>

class Scripted : public BaseRS485 {
public:
    int transaction(const unsigned char* req, unsigned long reqlen, unsigned char* out, unsigned long) override {
        std::cout << "request";
        for (unsigned long i = 0; i < reqlen; ++i)
            std::cout << " " << int(req[i]);
        std::cout << "\n";
        if (req[1] == 0x12) {
            const unsigned char word[] = {0x34, 0x12};
            std::memcpy(out, word, sizeof word);
            return 2;
        }
        return req[1] == 0x22 ? signal_code::ACW : signal_code::ACN;
    }
    std::string protocol() override { return "scripted"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, unsigned long) override { return 0; }
};

int main() {
    std::unique_ptr<BaseRS485> link = std::make_unique<Scripted>();
    std::cout << link->askWord(257, BaseRS485::AWord{0x12}) << "\n";
    std::cout << link->sendWordCommand(2, BaseRS485::SWord{0x22}, -2) << "\n";
    try {
        link->askByte(1, BaseRS485::AByte{0x10});
    } catch (const std::runtime_error& e) {
        const auto* signal = dynamic_cast<const BaseRS485::ErrSignal*>(&e);
        std::cout << e.what() << " " << (signal ? signal->code() : -1) << " " << Signal::message(0xB4) << "\n";
    }
    std::cout << (dynamic_cast<Scripted*>(link.get()) != nullptr) << " " << link->protocol() << "\n";
}
"""


def test_a_program_derives_its_own_link(prefix, tmp_path):
    source = tmp_path / "own_link.cpp"
    source.write_text(OWN_LINK)
    program = tmp_path / "own_link"
    libdir = pkg_config(prefix, "--variable=libdir")[0]
    run([tool("g++"), "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror", source, "-o", program,
         "-Wl,-rpath," + libdir] + pkg_config(prefix, "--cflags", "--libs"), timeout=300)
    r = subprocess.run([program], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.splitlines() == [
        "request 1 18", "4660",
        "request 2 34 254 255", "1",
        "request 1 16", "ACN 180 This command does not exist",
        "1 scripted",
    ]
