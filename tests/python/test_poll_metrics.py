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
