"""``pytavik plot`` and pytavik_tools.plot: streams recorded from the
emulator and poll databases written by ``pytavik poll`` drawn into real PNG
and SVG files (read back with matplotlib, searched for their text); the
choice of readings; the files that are not recordings; the exit statuses."""

import datetime
import json
import random
import subprocess
import sys

import pytest

from test_cli import ENV, OK, USAGE, WINDOW
from test_cli_stream import LOSSY

from pytavik_tools import cli, emulator, plot
from pytavik_tools.plot.readings import read_readings, since_time
from pytavik_tools.plot.trace import Trace
from pytavik_tools.poll import Reading, SQLiteOutput

WRITE, MISSING, NOTHING = 1, 3, 4
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def pytavik(*args, cwd, timeout=300):
    """The command line in a process of its own, in the folder ``cwd``."""
    return subprocess.run([sys.executable, "-m", "pytavik_tools"] + list(args), cwd=str(cwd), env=ENV,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)


def in_process(capsys, *args):
    """The command line in this process (each process under PyPy pays
    matplotlib's import and the JIT's warm-up again), in the current folder."""
    try:
        status = cli.main(list(args))
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return subprocess.CompletedProcess(args, status, out, err)


def drawn(proc, out, source):
    """The run wrote ``out``, and said so in one line; that line."""
    assert (proc.returncode, proc.stderr) == (OK, ""), proc.stderr
    assert proc.stdout.startswith("wrote %s (%s: " % (out, source)) and proc.stdout.count("\n") == 1, proc.stdout
    return proc.stdout


def svg_text(path):
    with open(str(path), encoding="utf-8") as f:
        text = f.read()
    assert text.startswith("<?xml") and "<svg" in text
    return text


# ------------------------------------------------------------ streams

# A stream run, then matplotlib's first import and drawing in this process:
# minutes under PyPy on a loaded machine; the suite's bound is for exchanges that wedge.
@pytest.mark.timeout(600)
@pytest.mark.parametrize("extension", [".csv", ".jsonl"])
def test_a_stream_recorded_from_the_emulator_plots_to_a_real_png(tmp_path, monkeypatch, capsys, extension):
    """The default bus's streamer, 20 frames of tag 5 recorded by pytavik
    stream, drawn as a PNG that matplotlib reads back: a picture of the
    chart's size, with a chart in it (many colours, far from blank)."""
    import matplotlib.image
    import numpy

    record = "run" + extension
    with emulator.running() as path:
        proc = pytavik("stream", "--port", path, *WINDOW, "--start", "3 0x40", "--stop", "3 0x41",
                       "--frames", "20", "--seconds", "30", "--out", record, cwd=tmp_path)
    assert proc.returncode == OK, proc.stderr
    monkeypatch.chdir(tmp_path)
    line = drawn(in_process(capsys, "plot", record, "-o", "run.png"), "run.png", record)
    assert "stream recording, tag 5, 20 frames, 160 samples, " in line
    assert (tmp_path / "run.png").read_bytes().startswith(PNG_MAGIC)
    pixels = matplotlib.image.imread(str(tmp_path / "run.png"))
    assert pixels.shape[1] == 1000 and 300 < pixels.shape[0] < 1000     # 10 inches wide at 100 dpi
    rgb = pixels[:, :, :3].reshape(-1, 3)
    assert rgb.std() > 0.05                                   # not one flat colour
    # Each colour as one number: a sort of whole numbers, which numpy does
    # at once under PyPy too (rows compared as rows take minutes there).
    colours = numpy.unique((rgb * 255).astype(numpy.int64) @ numpy.array([1 << 16, 1 << 8, 1]))
    assert len(colours) > 50                                  # lines of several colours, text
    assert (rgb.min(axis=1) < 0.5).mean() > 0.01              # and some ink


def test_frames_lost_and_damaged_are_marked_with_their_counts(tmp_path):
    """A streamer that drops every 5th frame and damages every 7th, recorded
    as JSON lines with --json's summary at the end, drawn by pytavik plot in
    a process of its own: the chart marks the frames lost (the damaged
    among them) and says how many were damaged."""
    with emulator.running(LOSSY) as path, open(str(tmp_path / "lossy.jsonl"), "w") as out:
        proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "stream", "--port", path] + WINDOW
                              + ["--start", "4 0x43", "--stop", "4 0x41", "--frames", "28", "--seconds", "10",
                                 "--out", "-", "--json"], stdout=out, stderr=subprocess.PIPE, env=ENV,
                              universal_newlines=True, timeout=120)
    assert proc.returncode == OK, proc.stderr
    with open(str(tmp_path / "lossy.jsonl")) as f:
        summary = json.loads(f.read().splitlines()[-1])
    assert summary["lost"] > 0 and summary["damaged"] > 0, summary
    drawn(pytavik("plot", "lossy.jsonl", "-o", "lossy.svg", cwd=tmp_path), "lossy.svg", "lossy.jsonl")
    svg = svg_text(tmp_path / "lossy.svg")
    assert "%d frames lost" % summary["lost"] in svg
    assert "%d lost (%d damaged)" % (summary["lost"], summary["damaged"]) in svg
    assert "tag 9: %d frames of 3 samples" % summary["frames"] in svg


def write_csv(path, frames):
    """A CSV recording of frames (time_s, tag, frame, samples)."""
    rows = ["time_s,tag,frame,index,value"]
    rows += ["%.6f,%d,%d,%d,%d" % (t, tag, n, i, v) for t, tag, n, samples in frames for i, v in enumerate(samples)]
    path.write_text("\n".join(rows) + "\n")


def test_a_recording_read_for_a_chart_gaps_and_all(tmp_path):
    """Frames of two tags, gaps in the frame numbers (across the counter's
    wrap) where frames went missing, a repeated number that loses none."""
    frames = [(0.01, 5, 0xFFFFFFFE, [1, 2]), (0.02, 7, 0xFFFFFFFF, [3]), (0.04, 5, 1, [4, 5]),
              (0.05, 7, 1, [6]), (0.07, 5, 3, [7, 8])]
    write_csv(tmp_path / "two.csv", frames)
    data = plot.load(str(tmp_path / "two.csv"))
    assert sorted(data.tags) == [5, 7] and (data.figures.lost, data.figures.repeated) == (2, 1)
    assert data.lost.points() == (pytest.approx([0.03, 0.06]), [1, 1])   # between the frames around each gap
    assert data.tags[5].indexes[1].points() == ([0.01, 0.04, 0.07], [2.0, 5.0, 8.0])
    assert data.line().endswith("stream recording, tags 5, 7, 5 frames, 8 samples, 2 lost in 0.06 s")


# ------------------------------------------------------------ poll databases

POINTS = """\
[[bus]]
port = "%s"
timeout = 0.5

[[device]]
name = "boiler"
address = 1
point = [{ name = "temperature", command = 0x13, kind = "word", every = 0.2, scale = 0.1, unit = "°C" }]

[[device]]
name = "ghost"
address = 9
point = [{ name = "level", command = 0x10, kind = "byte", every = 1, unit = "mm" }]
"""


def test_a_poll_database_plots_to_svg_with_its_points_units_and_failures(tmp_path, monkeypatch, capsys):
    """pytavik poll against the emulator, a silent device beside a good one;
    the chart has a panel per point with its name and unit, and the silent
    one's failed reads marked with their code; --point draws one alone."""
    with emulator.running() as path:
        (tmp_path / "points.toml").write_text(POINTS % path)
        proc = pytavik("poll", "points.toml", "--seconds", "3", "--db", "r.sqlite", cwd=tmp_path)
    assert proc.returncode == OK, proc.stderr
    line = drawn(pytavik("plot", "r.sqlite", "-o", "r.svg", cwd=tmp_path), "r.svg", "r.sqlite")
    assert "r.sqlite: poll database, 2 points, " in line
    svg = svg_text(tmp_path / "r.svg")
    assert "boiler.temperature" in svg and "°C" in svg
    assert "ghost.level" in svg and "mm" in svg and "DSC" in svg
    monkeypatch.chdir(tmp_path)
    drawn(in_process(capsys, "plot", "r.sqlite", "-o", "boiler.svg", "--point", "boiler.temperature",
                     "--since", "1h"), "boiler.svg", "r.sqlite")
    svg = svg_text(tmp_path / "boiler.svg")
    assert "boiler.temperature" in svg and "ghost" not in svg


NOW = 1_800_000_000.0


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    """Two days of readings, one an hour ending at NOW, of three points;
    the pump's every fourth read failed."""
    path = str(tmp_path_factory.mktemp("db") / "plant.sqlite")
    out = SQLiteOutput(path)
    rows = []
    for hour in range(48):
        t = NOW - 47 * 3600 + hour * 3600
        rows.append(Reading(t, "main", "boiler", "temperature", 20.0 + hour, "°C", "ok"))
        rows.append(Reading(t, "main", "boiler", "status.flow", 0.5, "l/min", "ok"))
        failed = hour % 4 == 0
        rows.append(Reading(t, "main", "pump", "speed", None if failed else 1500, "rpm", "NOD" if failed else "ok"))
    out.write(rows)
    out.close()
    return path


@pytest.mark.parametrize("points, since, expected", [
    # (points asked for, since, {point: (values, failures)})
    ((), None, {"boiler.status.flow": (48, 0), "boiler.temperature": (48, 0), "pump.speed": (36, 12)}),
    ((), "1d", {"boiler.status.flow": (25, 0), "boiler.temperature": (25, 0), "pump.speed": (19, 6)}),
    ((), NOW - 2 * 3600, {"boiler.status.flow": (3, 0), "boiler.temperature": (3, 0), "pump.speed": (3, 0)}),
    (("boiler.status.flow",), "90m", {"boiler.status.flow": (2, 0)}),
    (("pump.speed", "boiler.temperature"), "3h", {"boiler.temperature": (4, 0), "pump.speed": (3, 1)}),
])
def test_points_and_since_choose_the_readings(database, points, since, expected):
    data = read_readings(database, points=points, since=since, now=NOW)
    got = {s.name: (s.values.count, s.failures.count) for s in data.ordered()}
    assert got == expected
    pump = data.series.get(("pump", "speed"))
    if pump is not None:
        assert pump.unit == "rpm" and sum(pump.codes.values()) == pump.failures.count
        assert set(pump.codes) <= {"NOD"}


@pytest.mark.parametrize("points, since, error, text", [
    (("boiler.temprature",), None, plot.PlotError, "--point boiler.temprature: {db} holds no such point "
                                                   "(did you mean boiler.temperature?)"),
    (("boiler",), None, plot.PlotError, "--point 'boiler': give DEVICE.POINT, such as boiler.temperature"),
    ((), NOW + 60, plot.NothingToPlot, "{db}: no readings since "),
    (("pump.speed",), "yesterday", plot.PlotError, "'yesterday' is not a time: give a duration back from now"),
])
def test_points_and_since_that_choose_nothing_say_why(database, points, since, error, text):
    with pytest.raises(error) as e:
        read_readings(database, points=points, since=since, now=NOW)
    assert str(e.value).startswith(text.format(db=database)), str(e.value)


@pytest.mark.parametrize("text, seconds", [
    ("30s", NOW - 30), ("10m", NOW - 600), ("2h", NOW - 7200), ("1.5h", NOW - 5400), ("1d", NOW - 86400),
    ("1w", NOW - 7 * 86400), (" 2 h ", NOW - 7200),
    ("2026-05-01T12:30+02:00", 1777631400.0), ("2026-05-01T10:30Z", 1777631400.0),
    ("2026-05-01 12:30:00", datetime.datetime(2026, 5, 1, 12, 30).timestamp()),
    ("2026-05-01", datetime.datetime(2026, 5, 1).timestamp()),
])
def test_since_takes_a_duration_back_from_now_or_a_time(text, seconds):
    assert since_time(text, now=NOW) == pytest.approx(seconds)


@pytest.mark.parametrize("text", ["yesterday", "5x", "", "-1h", "h", "2026-13-01"])
def test_since_refuses_what_is_no_time(text):
    with pytest.raises(ValueError):
        since_time(text, now=NOW)


# ------------------------------------------------------------ bounded lines

@pytest.mark.parametrize("order", ["ascending", "descending", "shuffled"])
def test_a_long_line_keeps_its_extremes_within_its_bound(order):
    """100,000 points, a spike and a dip among them: at most the limit is
    kept, in time order, the spike and the dip with it; a line under the
    limit is kept whole."""
    points = [(float(i), float(i % 100)) for i in range(100000)]
    points[31337] = (31337.0, 1e6)
    points[77777] = (77777.0, -1e6)
    if order == "descending":
        points.reverse()
    elif order == "shuffled":
        random.Random(4).shuffle(points)
    trace = Trace(limit=400)
    for t, v in points:
        trace.add(t, v)
    times, values = trace.points()
    assert trace.folded and trace.count == 100000 and len(times) <= 400
    assert times == sorted(times) and set(zip(times, values)) <= set(points)
    assert (31337.0, 1e6) in zip(times, values) and (77777.0, -1e6) in zip(times, values)
    assert len(times) > 200 and max(times) - min(times) > 99000     # detail, over the whole line
    small = Trace(limit=400)
    for t, v in points[:400]:
        small.add(t, v)
    assert not small.folded and list(zip(*small.points())) == sorted(points[:400])


# ------------------------------------------------------------ the command line

@pytest.fixture
def recordings(tmp_path, monkeypatch):
    """A folder with a small recording, one with no frame, and a text file."""
    write_csv(tmp_path / "run.csv", [(0.02 * n, 5, n, [n, 2 * n]) for n in range(1, 30)])
    write_csv(tmp_path / "none.csv", [])
    (tmp_path / "notes.txt").write_text("hello\n")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("args, status, err", [
    (["plot", "missing.csv", "-o", "a.png"], USAGE, "pytavik plot: cannot read missing.csv: No such file or directory"),
    (["plot", "notes.txt", "-o", "a.png"], USAGE, "pytavik plot: notes.txt: neither a recording of pytavik stream "
                                                  "(CSV or JSON lines) nor a database of pytavik poll (SQLite)"),
    (["plot", "run.csv", "-o", "a.png", "--since", "1h"], USAGE,
     "pytavik plot: run.csv is a stream recording: --point and --since choose the readings of a poll database"),
    (["plot", "run.csv", "-o", "a.jpg"], USAGE,
     "pytavik plot: error: argument -o/--out: 'a.jpg': the file name must end in .png or .svg"),
    (["plot", "run.csv"], USAGE, "pytavik plot: error: the following arguments are required: -o/--out"),
    (["plot", "none.csv", "-o", "a.png"], NOTHING, "pytavik plot: none.csv: no frames"),
    (["plot", "run.csv", "-o", "no/such/folder/a.png"], WRITE,
     "pytavik plot: cannot write no/such/folder/a.png: No such file or directory"),
])
def test_failures_are_one_line_and_a_status(recordings, capsys, args, status, err):
    proc = in_process(capsys, *args)
    got, out, text = proc.returncode, proc.stdout, proc.stderr
    assert (got, out) == (status, "")
    assert text.startswith(err) and text.count("\n") == 1, text
    assert not (recordings / "a.png").exists()


def test_without_matplotlib_one_line_says_how_to_get_it(recordings, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)    # an import of it fails, as when it is not installed
    proc = in_process(capsys, "plot", "run.csv", "-o", "a.png")
    assert (proc.returncode, proc.stdout, proc.stderr) == \
        (MISSING, "", "pytavik plot: needs matplotlib: pip install 'pytavik[plot]'\n")
    with pytest.raises(ImportError) as e:
        plot.figure("run.csv")
    assert str(e.value) == plot.MISSING_MATPLOTLIB
    assert not (recordings / "a.png").exists()


def test_an_existing_chart_is_replaced_only_by_a_whole_one(recordings, capsys):
    line = drawn(in_process(capsys, "plot", "run.csv", "-o", "a.svg"), "a.svg", "run.csv")
    assert line.startswith("wrote a.svg (run.csv: stream recording, tag 5, 29 frames")
    first = (recordings / "a.svg").read_text()
    assert in_process(capsys, "plot", "notes.txt", "-o", "a.svg").returncode == USAGE
    assert (recordings / "a.svg").read_text() == first
