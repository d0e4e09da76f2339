"""When ``pytavik poll`` reads: a fixed grid that never drifts, slots skipped
(not made up) after a late read, a device's points back to back, and a slow
bus that never holds up another."""

import pytest

from pytavik_tools import emulator
from pytavik_tools.poll import Poller, loads
from pytavik_tools.poll.schedule import Lateness, Schedule, phases
from polling import BUS


def test_phases_spread_devices_over_the_period():
    groups = [("a", 0.1), ("b", 0.1), ("c", 0.1), ("a", 60.0), ("b", 60.0), ("d", 0.5)]
    assert phases(groups) == pytest.approx([0.0, 0.1 / 3, 0.2 / 3, 0.0, 0.5, 0.0])


def test_the_grid_and_skipped_slots():
    s = Schedule(start=100.0)
    s.add("a", 0.0, 1.0)
    s.add("b", 0.25, 1.0)
    assert s.pop() == (100.0, "a")
    assert s.done(now=100.01) == 0              # read on time: next slot at 101
    assert s.pop() == (100.25, "b")
    assert s.done(now=103.6) == 3              # 3.35 s late: slots 101.25, 102.25, 103.25 skipped
    assert s.pop() == (101.0, "a")
    assert s.done(now=101.9) == 0              # a slow read does not push the grid
    assert s.pop() == (102.0, "a")
    assert s.done(now=102.0) == 0
    assert s.pop() == (103.0, "a")
    s.done(now=103.0)
    assert s.pop() == (104.0, "a")             # 104.0 comes before b's 104.25
    s.done(now=104.0)
    assert s.pop() == (104.25, "b")
    assert s.skipped == 3


def test_lateness_quantiles():
    lateness = Lateness()
    assert lateness.quantile(0.5) is None
    for ms in range(1, 101):                    # 1 .. 100 ms
        lateness.add(ms / 1000)
    assert lateness.quantile(0.5) == pytest.approx(0.050, rel=0.1)
    assert lateness.quantile(0.99) == pytest.approx(0.099, rel=0.1)
    assert lateness.quantile(1.0) == pytest.approx(0.100, rel=0.1)
    lateness.add(-0.001)                        # early (the clock's grain): counted as on time
    lateness.add(1000.0)                        # far above the last bucket: its maximum
    assert lateness.quantile(1.0) == 1000.0 and lateness.count == 102


SLOW_READS = """\
[[bus]]
port = "%s"
timeout = 0.2

[[device]]
name = "slow"
address = 5
point = [
  { name = "a", command = 1, kind = "byte", every = 0.2 },
  { name = "b", command = 2, kind = "byte", every = 0.2 },
  { name = "c", command = 3, kind = "byte", every = 0.2 },
]
"""

# Each answer comes in two pieces 30 ms apart: a read takes 30 ms or more.
SLOW_DEVICE = {"devices": [{"address": 5, "fault": {"split": {"pieces": 2, "gap_ms": 30}}, "commands": {
    name: {"id": i, "kind": "ask_byte", "value": i} for i, name in ((1, "a"), (2, "b"), (3, "c"))}}]}


def grid_and_pairs():
    """Three points of 30 ms reads every 0.2 s for 4 s: what is wrong with
    their timing, or None."""
    with emulator.running(SLOW_DEVICE) as path:
        readings = []
        poller = Poller(loads(SLOW_READS % path), on_reading=readings.append)
        summary = poller.run(seconds=4.0)
    # (A read that a loaded machine made miss its window is still a reading, at its time.)
    times = {p: [r.time for r in readings if r.point == p] for p in "abc"}
    for point, series in times.items():
        # Every slot of the 4 s was read (or skipped after a read a whole
        # period late, which a loaded machine may cause) ...
        assert len(series) + summary.skipped >= 19, (point, len(series), summary.skipped)
        # ... and the reads lie on one grid: where each falls within its
        # period is nearly the same for half of them at least (a loop that
        # drifted 90 ms a round would spread them evenly over the period, half
        # of them over 0.1 s; a loaded machine delays some reads, not most).
        # The period is a circle: a read late by nearly a period lies next
        # to one on time.
        phases = sorted(t % 0.2 for t in series)
        around = phases + [p + 0.2 for p in phases]
        half = len(phases) // 2
        if min(around[i + half] - around[i] for i in range(len(phases))) >= 0.07:
            return "%s off the grid: %s" % (point, phases)
    # A device's points are due together and read one after the other: a's
    # read, then b's, then c's, 60 ms and more (in a quarter of the rounds
    # at least; points spread over the period would be 0.16 s apart in every
    # round).
    pairs = sorted(c - a for a, c in zip(times["a"], times["c"]))
    assert pairs[0] > 0, pairs
    if pairs[len(pairs) // 4] >= 0.15:
        return "not back to back: %s" % pairs
    return None


def test_reads_keep_to_the_grid_and_a_device_is_read_back_to_back():
    """A loop that slept 0.2 s after its reads would be 90 ms later at each
    round, 1.8 s in all.  A loaded machine can starve a whole run of 4 s
    (two in a row at a load of 30): three runs decide (a loop that drifts,
    or spreads a device's points, fails every one)."""
    failures = []
    for _ in range(3):
        failure = grid_and_pairs()
        if failure is None:
            return
        failures.append(failure)
    pytest.fail("\n".join(failures))


TWO_BUSES = """\
[[bus]]
name = "slow"
port = "%s"
timeout = 0.3

[[bus]]
name = "fast"
port = "%s"
timeout = 0.5

[[device]]
name = "silent"
bus = "slow"
address = 9
point = [{ name = "x", command = 0x10, kind = "byte", every = 0.1 }]

[[device]]
name = "sensor"
bus = "fast"
address = 1
point = [{ name = "ticks", command = 0x18, kind = "word", every = 0.1 }]
"""


def test_a_silent_device_never_delays_another_bus():
    with emulator.running(BUS) as slow, emulator.running(BUS) as fast:
        readings = []
        poller = Poller(loads(TWO_BUSES % (slow, fast)), on_reading=readings.append)
        summary = poller.run(seconds=3.0)
    silent = [r for r in readings if r.device == "silent"]
    sensor = [r for r in readings if r.device == "sensor"]
    # Each silent read waits its window and then as long again for a late
    # answer: the slow bus reads far fewer than it should ...
    assert {(r.value, r.status) for r in silent} == {(None, "DSC")}
    assert len(silent) <= 10
    # ... while the other keeps its schedule (30 reads in 3 s; a loaded machine
    # may skip a few), every tick counted.
    assert len(sensor) >= 20 and {r.status for r in sensor} == {"ok"}
    ticks = [r.value for r in sensor]
    assert ticks == list(range(ticks[0], ticks[0] + len(ticks)))
    assert summary.skipped >= 15     # the silent point's missed slots
