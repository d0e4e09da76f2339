"""The points file of ``pytavik poll``: what a good file gives, and every
problem of a broken one reported on one line, FILE:LINE: what is wrong, with
exit status 2."""

import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given
from hypothesis import strategies as st

import pytavik_tools
from pytavik_tools import cli
from pytavik_tools.poll import PointsError, load, loads
from pytavik_tools.poll.locate import key_lines
from strategies import PROPERTIES

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(pytavik_tools.__file__)))
ENV = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))

GOOD = """\
[[bus]]
name = "main"
port = "/dev/ttyUSB7"
rate = 921600
match_reply = true
timeout = 0.05

[[bus]]
name = "far"
port = "socket://127.0.0.1:4001"
rate = 115
connect_timeout = 1.5

[[device]]
name = "boiler"
bus = "main"
address = 1

  [[device.point]]
  name = "temperature"
  command = 0x13
  kind = "word"
  every = 0.5
  scale = 0.1
  offset = -10
  unit = "°C"

  [[device.point]]
  name = "status"
  command = 0x22
  kind = "data"
  format = ">hB"
  fields = ["flow", "mode"]
  scale = [0.01, 1]
  unit = ["l/min", ""]

[[device]]
bus = "far"
address = 7
point = [{ name = "count", command = 0x11, kind = "long", every = 60 }]
"""


def test_a_good_file():
    points = loads(GOOD, "good.toml")
    main, far = points.buses
    assert (main.name, main.port, main.rate, main.line) == ("main", "/dev/ttyUSB7", 921, 1)
    # A terminal is claimed and reconnected unless the file says otherwise.
    assert dict(main.options) == {"exclusive": True, "reconnect": True, "matchReply": True, "timeout": 0.05}
    assert (far.rate, far.network, dict(far.options)) == (115, True, {"connectTimeout": 1.5})
    boiler, seven = points.devices
    assert (boiler.name, boiler.bus, boiler.address, boiler.line) == ("boiler", "main", 1, 14)
    temperature, status = boiler.points
    assert (temperature.command, temperature.kind, temperature.every, temperature.line) == (0x13, "word", 0.5, 19)
    assert [(f.name, f.scale, f.offset, f.unit) for f in temperature.fields] == [("temperature", 0.1, -10, "°C")]
    assert status.format == ">hB"
    assert [(f.name, f.scale, f.unit) for f in status.fields] == [("status.flow", 0.01, "l/min"), ("status.mode", 1, "")]
    # A device's name defaults to its address; a point's period to a second.
    assert (seven.name, seven.bus, seven.points[0].kind, seven.points[0].every) == ("7", "far", "long", 60.0)
    assert points.describe() == "2 buses, 2 devices, 3 points (4 readings), 3.017 reads/s"


def test_without_buses_the_devices_are_on_the_default_port():
    points = loads("[[device]]\naddress = 1\npoint = [{ name = \"t\", command = 0x13, kind = \"word\" }]\n",
                   "three.toml", environ={"PYTAVIK_PORT": "/tmp/bus"})
    (bus,) = points.buses
    assert (bus.name, bus.port, bus.rate) == ("main", "/tmp/bus", 115)
    assert loads("[[device]]\naddress = 1\npoint = [{ name = \"t\", command = 1, kind = \"byte\" }]\n",
                 environ={}).buses[0].port == "/dev/ttyUSB0"


def test_data_format_is_little_endian_unless_it_says_otherwise():
    text = "[[device]]\naddress = 1\npoint = [{ name = \"p\", command = 1, kind = \"data\", format = \"hH\", " \
           "fields = [\"a\", \"b\"] }]\n"
    assert loads(text).devices[0].points[0].format == "<hH"


def test_the_lines_of_keys():
    text = textwrap.dedent('''\
        # a comment [[device]]
        [[device]]
        name = "a"   # [not a table]
        note = """
        [[device]]
        name = "b"
        """
        point = [
          { name = "x", command = 1 },
          { name = "y",
            command = 2 },
        ]
        "quoted key" = 'it''s'
        dotted.key = 1

        [[device]]
        [device.extra]
        value = [1, [2,
          3]]
        [[device.point]]
        kind = "byte"
        ''')
    lines = key_lines(text)
    assert lines.of(("device", 0)) == 2
    assert lines.of(("device", 0, "name")) == 3
    assert lines.of(("device", 0, "note")) == 4
    assert lines.of(("device", 0, "point")) == 8
    assert lines.of(("device", 0, "point", 0, "command")) == 9
    assert lines.of(("device", 0, "point", 1, "name")) == 10
    assert lines.of(("device", 0, "point", 1, "command")) == 11
    assert lines.of(("device", 0, "quoted key")) == 13
    assert lines.of(("device", 0, "dotted", "key")) == 14
    assert lines.of(("device", 1)) == 16
    assert lines.of(("device", 1, "extra", "value")) == 18
    assert lines.of(("device", 1, "point", 0, "kind")) == 21
    assert lines.of(("device", 1, "point", 0, "every")) == 20    # not there: its table's line
    assert lines.of(("nothing",)) == 1
    assert not lines.exact(("device", 2))


def _device(*point_lines, head=(), device=("address = 1",)):
    """A file with one device and one point; the extra lines go where asked."""
    lines = list(head) + ["[[device]]"] + list(device) + ["[[device.point]]", 'name = "t"', "command = 0x13",
                                                          'kind = "word"'] + list(point_lines)
    return "\n".join(lines) + "\n"


TWO_BUSES = ('[[bus]]', 'name = "a"', 'port = "/dev/null"', '[[bus]]', 'name = "b"', 'port = "/dev/null"')

# (id, file, line, what the line says)
BROKEN = [
    ("unknown key", _device("evry = 1"), 7, "unknown key 'evry' in [[device.point]] (did you mean 'every'?)"),
    ("unknown top-level key", "buses = 1\n" + _device(), 1, "unknown key 'buses' in the file"),
    ("unknown bus key", _device(head=("[[bus]]", "baud = 115")), 2, "unknown key 'baud' in [[bus]]"),
    ("camel-case option", _device(head=("[[bus]]", "matchReply = true")), 2, "did you mean 'match_reply'?"),
    ("address as text", _device(device=('address = "1"',)), 2, "address must be a whole number, not a string"),
    ("period as text", _device('every = "1s"'), 7, "every must be a number, not a string"),
    ("option as a number", _device(head=("[[bus]]", "low_latency = 1")), 2,
     "low_latency must be true or false, not a whole number"),
    ("match_reply as a number", _device(head=("[[bus]]", "match_reply = 1")), 2,
     'match_reply must be true, false or "auto", not a whole number'),
    ("match_reply as another word", _device(head=("[[bus]]", 'match_reply = "yes"')), 2,
     'match_reply must be true, false or "auto", not \'yes\''),
    ("unit holding a line feed", _device('unit = "m\\n3"'), 7,
     "unit 'm\\n3' holds the control character U+000A"),
    ("unit holding escape codes", _device('unit = "\\u001b[2J\\u001b[31mC"'), 7,
     "unit '\\x1b[2J\\x1b[31mC' holds the control character U+001B"),
    ("unit of a field holding a direction override", _device(
        'format = "BB"', 'fields = ["a", "b"]', 'unit = ["", "\\u202eC"]').replace('"word"', '"data"'), 9,
     "unit '\\u202eC' holds the control character U+202E"),
    ("port holding a carriage return", _device(head=("[[bus]]", 'port = "/dev/ttyUSB0\\r"')), 2,
     "port '/dev/ttyUSB0\\r' holds the control character U+000D"),
    ("arrays nested too deep", "[[device]]\naddress = 1\nx = " + "[" * 500 + "]" * 500 + "\n", 3,
     "arrays or inline tables nested more than 32 deep"),
    ("inline tables nested too deep", "a = 1\nb = " + "{ c = " * 40 + "1" + " }" * 40 + "\n", 2,
     "arrays or inline tables nested more than 32 deep"),
    ("command of a thousand digits", _device().replace("command = 0x13", "command = 0x" + "f" * 1000), 5,
     "command of 4000 bits is out of range 0..255"),
    ("period beyond a float", _device("every = 1" + "0" * 400), 7, "every of 1329 bits is out of range"),
    ("scale beyond a float", _device("scale = 1" + "0" * 400), 7, "scale must be a finite number"),
    ("scale as a flag", _device("scale = true"), 7, "scale must be a number, not true/false"),
    ("unit as a number", _device("unit = 5"), 7, "unit must be a string, not a whole number"),
    ("points not tables", "[[device]]\naddress = 1\npoint = 5\n", 3, "point must be an array of tables"),
    ("command out of range", _device().replace("command = 0x13", "command = 256"), 5,
     "command 256 is out of range 0..255"),
    ("negative command", _device().replace("command = 0x13", "command = -1"), 5, "command -1 is out of range 0..255"),
    ("address out of range", _device(device=("address = 300",)), 2, "address 300 is out of range 0..255"),
    ("bus that does not exist", _device(device=("address = 1", 'bus = "aux"')), 3,
     "bus 'aux' does not exist (buses: main)"),
    ("device without bus among two", _device(head=TWO_BUSES), 7, "[[device]] has no bus, and the file has 2"),
    ("bus named twice", _device(head=TWO_BUSES[:3] + TWO_BUSES[3:4] + ('name = "a"',)), 5,
     "bus 'a' is named twice (first at line 1)"),
    ("device named twice", _device(device=('name = "d"', "address = 1")) + '[[device]]\nname = "d"\naddress = 2\n'
     'point = [{ name = "t", command = 1, kind = "byte" }]\n', 9, "device 'd' is named twice (first at line 1)"),
    ("device named twice by its address", _device() + '[[device]]\nname = "1"\naddress = 2\n'
     'point = [{ name = "t", command = 1, kind = "byte" }]\n', 8, "device '1' is named twice"),
    ("point named twice", _device('[[device.point]]', 'name = "t"', "command = 1", 'kind = "byte"'), 8,
     "point 't' is named twice in device '1' (first at line 3)"),
    ("data field named like a point", _device('[[device.point]]', 'name = "s"', "command = 1", 'kind = "data"',
                                              'format = "B"', 'fields = ["x"]', '[[device.point]]', 'name = "s.x"',
                                              "command = 2", 'kind = "byte"'), 14, "name 's.x': use letters"),
    ("address twice on a bus", _device(device=('name = "a"', "address = 1")) + '[[device]]\nname = "b"\n'
     'address = 1\npoint = [{ name = "t", command = 1, kind = "byte" }]\n', 10,
     "address 1 on bus 'main' is already device 'a' (line 1)"),
    ("unknown kind", _device().replace('kind = "word"', 'kind = "float"'), 6, "kind 'float' is none of byte, word"),
    ("no kind", _device().replace('kind = "word"\n', ''), 3, "[[device.point]] has no kind"),
    ("no command", _device().replace('command = 0x13\n', ''), 3, "[[device.point]] has no command"),
    ("no name", _device().replace('name = "t"\n', ''), 3, "[[device.point]] has no name"),
    ("no address", _device(device=()), 1, "[[device]] has no address"),
    ("no point", "[[device]]\naddress = 1\n", 1, "device '1' has no point"),
    ("name with a slash", _device().replace('name = "t"', 'name = "a/b"'), 4, "name 'a/b': use letters, digits"),
    ("data without a format", _device().replace('kind = "word"', 'kind = "data"'), 3,
     'kind = "data" needs format'),
    ("format and fields disagree", _device('format = "hh"', 'fields = ["a"]').replace('"word"', '"data"'), 8,
     "fields has 1 name, format 'hh' gives 2 values"),
    ("format too long", _device('format = "32B"', 'fields = ["a"]').replace('"word"', '"data"'), 7,
     "format '32B' takes 32 bytes: a data reply carries 1..31"),
    ("format of text", _device('format = "4s"', 'fields = ["a"]').replace('"word"', '"data"'), 7,
     "every value must be a number"),
    ("format that is none", _device('format = "hq!"', 'fields = ["a"]').replace('"word"', '"data"'), 7,
     "is not a struct format"),
    ("format on a word", _device('format = "h"'), 7, 'format goes with kind = "data" only'),
    ("scales per field on one value", _device("scale = [1, 2]"), 7, "scale must be a number, not an array"),
    ("rate that is none", _device(head=("[[bus]]", "rate = 100")), 2, "rate 100 is not a rate of the bus"),
    ("period of zero", _device("every = 0"), 7, "every 0 is out of range: it must be at least 0.001 and at most 86400"),
    ("window too long", _device(head=("[[bus]]", "timeout = 20")), 2, "timeout 20 is out of range: it must be above 0 and at most 10"),
    ("terminal option on a network line", _device(head=("[[bus]]", 'port = "socket://h:1"', "low_latency = true")), 3,
     "low_latency means nothing on a network line"),
    ("RS-485 delay out of range", _device(head=("[[bus]]", "rs485 = { delay_after_send = 500 }")), 2,
     "delay_after_send 500 is out of range 0..100"),
    ("nothing to poll", "# nothing\n", 1, "nothing to poll"),
    ("not TOML", _device().replace('kind = "word"', 'kind = '), 6, "not valid TOML: "),
    ("not TOML at the end", _device() + "[[device", 7, "not valid TOML: "),
]


@pytest.mark.parametrize("text, line, says", [c[1:] for c in BROKEN], ids=[c[0] for c in BROKEN])
def test_a_broken_file_is_one_line_with_its_line_number(tmp_path, capsys, text, line, says):
    path = tmp_path / "points.toml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(PointsError) as e:
        load(path)
    (problem,) = e.value.problems
    assert (problem.line, says in problem.text) == (line, True), (problem, says)
    assert cli.main(["poll", "--check", str(path)]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err == "%s:%d: %s\n" % (path, line, problem.text)


def test_every_problem_is_reported():
    text = _device("evry = 1", "scale = true", device=("address = 300",))
    with pytest.raises(PointsError) as e:
        loads(text, "f.toml")
    assert [str(p).split(":")[:2] for p in e.value.problems] == [["f.toml", "2"], ["f.toml", "7"], ["f.toml", "8"]]


def test_names_and_addresses_are_compared_in_the_same_run_as_every_other_problem():
    # Each table here has a problem of its own as well, or shares both its
    # name and its address: one run tells all of them.
    text = textwrap.dedent("""\
        [[bus]]
        name = "a"
        rate = 1
        [[bus]]
        name = "a"
        [[device]]
        name = "d"
        address = 1
        bus = "a"
        point = [{ name = "t", command = 1, kind = "byte" }]
        [[device]]
        name = "d"
        address = 1
        bus = "a"
        point = [{ name = "t", command = 1, kind = "byte" }, { name = "t", command = 2, kind = "bite" }]
        [[device]]
        name = "e"
        address = 2
        bus = "a"
        point = [{ name = "u", command = 300, kind = "byte" }]
        [[device]]
        name = "e"
        address = 2
        bus = "a"
        point = [{ name = "u", command = 1, kind = "byte", unit = "\\n" }]
        """)
    with pytest.raises(PointsError) as e:
        loads(text, "f.toml")
    said = [(p.line, p.text.split(" (")[0]) for p in e.value.problems]
    assert said == [
        (3, "rate 1 is not a rate of the bus: use 115, 230, 460 or 921"),
        (5, "bus 'a' is named twice"),
        (12, "device 'd' is named twice"),
        (13, "address 1 on bus 'a' is already device 'd'"),
        (15, "kind 'bite' is none of byte, word, long, data"),
        (15, "point 't' is named twice in device 'd'"),
        (20, "command 300 is out of range 0..255"),
        (22, "device 'e' is named twice"),
        (23, "address 2 on bus 'a' is already device 'e'"),
        (25, "unit '\\n' holds the control character U+000A: a unit is written as it is, to terminals and files"),
    ]


# Pieces of TOML, whole and broken, that a points file is made of.
PIECES = st.sampled_from(list('[]{}="\'#.,\n \t\\abdeknoprstuv019x_-+:') + [
    '"""', "'''", "[[device]]\n", "[[bus]]\n", "[[device.point]]\n", "address = ", "point = ", "name = ",
    "unit = ", "kind = ", "command = ", "every = ", "scale = ", "match_reply = ", '"auto"', "\x1b", "\u2028",
    "inf", "nan", "1e999", "0x", "true", "1979-05-27", "9" * 30, "[" * 40, "{a=" * 40])


@PROPERTIES
@given(st.lists(PIECES, max_size=60).map("".join))
def test_any_text_is_a_points_file_or_problems_of_one_line_each(text):
    try:
        loads(text, "f.toml", environ={})
    except PointsError as e:
        assert e.problems
        for p in e.problems:
            assert str(p).startswith("f.toml:") and not any(c < " " or "\x7f" <= c <= "\x9f" for c in str(p)), p


@pytest.mark.parametrize("content, says", [
    (None, "%s: no such file"),
    (b"name = \"\xff\"\n", "%s:1: not UTF-8 text: invalid start byte"),
    (b"[[device]]\naddress = 1\n", "%s:1: cannot read the file: Is a directory"),
], ids=["missing", "not UTF-8", "a directory"])
def test_a_file_that_cannot_be_read(tmp_path, capsys, content, says):
    path = tmp_path / "points.toml"
    if content is not None:
        path.write_bytes(content)
    if "directory" in says:
        path.unlink()
        path.mkdir()
        says = says.replace(":1:", ":")
    with pytest.raises(PointsError) as e:
        load(str(path))
    assert str(e.value) == says % path
    assert cli.main(["poll", "--check", str(path)]) == 2
    assert capsys.readouterr() == ("", says % path + "\n")


def test_check_as_a_process(tmp_path):
    good, bad = tmp_path / "good.toml", tmp_path / "bad.toml"
    good.write_text(GOOD, encoding="utf-8")
    bad.write_text(_device("evry = 1"), encoding="utf-8")
    run = [sys.executable, "-m", "pytavik_tools", "poll", "--check"]
    proc = subprocess.run(run + [str(good)], capture_output=True, text=True, env=ENV, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == "%s: good: 2 buses, 2 devices, 3 points (4 readings), 3.017 reads/s\n" % good
    proc = subprocess.run(run + [str(bad)], capture_output=True, text=True, env=ENV, timeout=60)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == "%s:7: unknown key 'evry' in [[device.point]] (did you mean 'every'?)\n" % bad
