"""``pytavik poll --metrics``: the /metrics page, read by the Prometheus
client's own parser, holds the last good value of every point and the
counts of reads and failures."""

import urllib.request

import pytest

pytest.importorskip("prometheus_client", reason="the metrics extra (prometheus-client) is not installed")
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from ser2net import free_port  # noqa: E402
from pytavik_tools import emulator  # noqa: E402
from pytavik_tools.poll import MetricsOutput, OutputError, Reading  # noqa: E402
from polling import BUS, jsonl, lines_of, points_file, start, stop  # noqa: E402

POINTS = """\
[[device]]
name = "sensor"
address = 1
point = [
  { name = "serial", command = 0x12, kind = "word", every = 0.1, scale = 0.5, unit = "u" },
  { name = "block", command = 0x16, kind = "data", format = "hB", fields = ["flow", "mode"], every = 0.2 },
]

[[device]]
name = "ghost"
address = 9
point = [{ name = "x", command = 0x10, kind = "byte", every = 0.5 }]
"""


def scrape(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30) as page:
        text = page.read().decode()
    samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def _labels(**labels):
    return tuple(sorted(labels.items()))


def test_the_page_as_prometheus_reads_it(tmp_path):
    port = free_port()
    out = tmp_path / "r.jsonl"
    with emulator.running(BUS) as bus:
        path = points_file(tmp_path / "points.toml", POINTS, bus, timeout=0.2)
        proc = start(path, "--metrics", "127.0.0.1:%d" % port, "--jsonl", out)
        try:
            lines_of(out, 20)
            samples = scrape(port)
        finally:
            code, _, err = stop(proc)
    assert code == 130, err
    serial = _labels(bus="main", device="sensor", point="serial", unit="u")
    assert samples[("pytavik_reading", serial)] == 2330.0
    assert samples[("pytavik_reading", _labels(bus="main", device="sensor", point="block.flow", unit=""))] == -1000
    assert samples[("pytavik_reading", _labels(bus="main", device="sensor", point="block.mode", unit=""))] == 7
    assert samples[("pytavik_reading_timestamp_seconds", serial)] > 1.6e9
    # A point that never gave a value has no gauge: no value is ever made up.
    assert not any(name == "pytavik_reading" and dict(labels)["device"] == "ghost" for name, labels in samples)
    reads = samples[("pytavik_reads_total", _labels(bus="main", device="ghost", point="x"))]
    failures = samples[("pytavik_read_failures_total", _labels(bus="main", device="ghost", point="x", code="DSC"))]
    assert reads == failures >= 1
    assert samples[("pytavik_reads_total", _labels(bus="main", device="sensor", point="serial"))] >= 3
    assert not any(name == "pytavik_read_failures_total" and dict(labels)["device"] == "sensor"
                   for name, labels in samples)
    # What the page said was what the poller had read by then.
    assert samples[("pytavik_reads_total", _labels(bus="main", device="sensor", point="serial"))] <= \
        len([r for r in jsonl(out) if r["point"] == "serial"])


def test_the_last_good_value_stays_and_failures_count():
    port = free_port()
    output = MetricsOutput("127.0.0.1:%d" % port)
    try:
        output.write([Reading(10.0, "b", "d", "p", 1.5, "V", "ok"), Reading(11.0, "b", "d", "p", None, "V", "DSC"),
                      Reading(12.0, "b", "d", "p", None, "V", "EER"), Reading(13.0, "b", "d", "p", None, "V", "DSC")])
        samples = scrape(port)
    finally:
        output.close()
    labels = _labels(bus="b", device="d", point="p", unit="V")
    assert samples[("pytavik_reading", labels)] == 1.5
    assert samples[("pytavik_reading_timestamp_seconds", labels)] == 10.0
    assert samples[("pytavik_reads_total", _labels(bus="b", device="d", point="p"))] == 4
    assert samples[("pytavik_read_failures_total", _labels(bus="b", device="d", point="p", code="DSC"))] == 2
    assert samples[("pytavik_read_failures_total", _labels(bus="b", device="d", point="p", code="EER"))] == 1


@pytest.mark.parametrize("address, says", [
    ("localhost", "the port must be a number"),
    ("1:2:3", "is not [HOST:]PORT"),
    ("0", "the port must be a number from 1 to 65535"),
])
def test_addresses_that_are_refused(address, says):
    with pytest.raises(OutputError) as e:
        MetricsOutput(address)
    assert says in str(e.value)


def test_a_port_in_use():
    port = free_port()
    taken = MetricsOutput("127.0.0.1:%d" % port)
    try:
        with pytest.raises(OutputError) as e:
            MetricsOutput("127.0.0.1:%d" % port)
        assert "cannot serve /metrics on 127.0.0.1:%d: " % port in str(e.value)
    finally:
        taken.close()


def test_the_pollers_own_figures(tmp_path):
    """Reads by device and status, lateness as a histogram, the bus's counts,
    and each output's figures: a database locked by another connection shows
    as down with errors and readings waiting, then up again with none."""
    import sqlite3
    from contextlib import closing

    from polling import wait_for

    port = free_port()
    db = tmp_path / "r.sqlite"
    out = tmp_path / "r.jsonl"
    with emulator.running(BUS) as bus:
        path = points_file(tmp_path / "points.toml", POINTS, bus, timeout=0.2)
        proc = start(path, "--metrics", "127.0.0.1:%d" % port, "--db", db, "--jsonl", out)
        try:
            lines_of(out, 20)
            with closing(sqlite3.connect(str(db), timeout=60)) as other:
                other.execute("BEGIN IMMEDIATE")
                held = wait_for(lambda: (lambda s: s if s.get(("pytavik_output_up", _labels(output="db"))) == 0
                                         else None)(scrape(port)), what="the database shown held up")
                other.rollback()
            back = wait_for(lambda: (lambda s: s if s.get(("pytavik_output_up", _labels(output="db"))) == 1
                                     else None)(scrape(port)), what="the database shown up again")
        finally:
            code, _, err = stop(proc)
    assert code == 130, err
    db_ = _labels(output="db")
    assert held[("pytavik_output_errors_total", db_)] >= 1 and held[("pytavik_output_waiting", db_)] > 0
    assert back[("pytavik_output_written_total", db_)] > held[("pytavik_output_written_total", db_)]
    assert back[("pytavik_output_last_write_timestamp_seconds", db_)] > 1.6e9
    assert back[("pytavik_output_dropped_total", db_)] == 0
    assert back[("pytavik_output_up", _labels(output="jsonl"))] == 1
    assert back[("pytavik_output_written_total", _labels(output="jsonl"))] > 0
    # Reads by device and status: a data block's read counts once.
    sensor = back[("pytavik_poll_reads_total", _labels(bus="main", device="sensor", status="ok"))]
    ghost = back[("pytavik_poll_reads_total", _labels(bus="main", device="ghost", status="DSC"))]
    values = back[("pytavik_reads_total", _labels(bus="main", device="sensor", point="serial"))] + \
        back[("pytavik_reads_total", _labels(bus="main", device="sensor", point="block.flow"))]
    assert sensor == values and ghost >= 1
    # The lateness histogram: cumulative buckets, +Inf as many as the reads made so far.
    main = (("bus", "main"),)
    buckets = sorted((float(dict(labels)["le"]), n) for (name, labels), n in back.items()
                     if name == "pytavik_poll_lateness_seconds_bucket")
    assert [le for le, _ in buckets][:3] == [0.0001, 0.000316, 0.001] and buckets[-1][0] == float("inf")
    counts = [n for _, n in buckets]
    assert counts == sorted(counts) and counts[-1] == back[("pytavik_poll_lateness_seconds_count", main)]
    assert counts[-1] >= sensor + ghost - 1 and back[("pytavik_poll_lateness_seconds_sum", main)] > 0
    for name in ("skipped", "reconnections", "stray_replies", "repeated_replies"):
        assert back[("pytavik_poll_%s_total" % name, main)] >= 0
    info = [dict(labels) for name, labels in back if name == "pytavik_build_info"]
    assert len(info) == 1 and info[0]["version"] and info[0]["python"].split()[0] in ("CPython", "PyPy")
