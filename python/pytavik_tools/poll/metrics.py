"""A Prometheus endpoint: the last good value of every point, reads and failures.

``/metrics`` (served by the Prometheus client library, the ``metrics``
extra: ``pip install pytavik[metrics]``) shows:

- ``pytavik_reading{bus,device,point,unit}``: the last good value of each point;
- ``pytavik_reading_timestamp_seconds{bus,device,point,unit}``: when that value came,
  so that a value that is no longer renewed can be told from a fresh one;
- ``pytavik_reads_total{bus,device,point}``: reads, failed or not (each value of a
  data block counts);
- ``pytavik_read_failures_total{bus,device,point,code}``: failed reads by code;

and the poller's own figures, as Telegraf's internal metrics and the
exporters show theirs:

- ``pytavik_poll_reads_total{bus,device,status}``: reads by status (``ok`` or the code;
  a data block's read counts once);
- ``pytavik_poll_lateness_seconds{bus}``: how late reads started (a histogram, its
  buckets at each decade and half-decade from 0.1 ms to 10 s);
- ``pytavik_poll_skipped_total{bus}``, ``pytavik_poll_reconnections_total{bus}``,
  ``pytavik_poll_stray_replies_total{bus}``, ``pytavik_poll_repeated_replies_total{bus}``;
- per output: ``pytavik_output_written_total``, ``pytavik_output_dropped_total``,
  ``pytavik_output_waiting``, ``pytavik_output_errors_total``, ``pytavik_output_up`` (0 while it
  is held up) and ``pytavik_output_last_write_timestamp_seconds``;
- ``pytavik_build_info{version,python}``: 1.
"""

from __future__ import annotations

import platform
import threading
from typing import TYPE_CHECKING, Any, Dict, FrozenSet, Iterator, List, Optional, Sequence, Tuple

from .outputs import Output, OutputError, PollerFigures, sound
from .readings import OK, Reading
from .schedule import Lateness

if TYPE_CHECKING:
    from wsgiref.simple_server import WSGIServer

    from prometheus_client.metrics_core import Metric

DEFAULT_HOST = "0.0.0.0"
# The lateness histogram's bucket edges: 10**(k/16) microseconds are the
# poller's own bucket edges, so the counts are exact (0.1 ms .. 10 s).
EDGES = tuple(range(32, 113, 8))


def lateness_buckets(lateness: Lateness) -> List[Tuple[str, float]]:
    """The cumulative counts of a lateness histogram at :data:`EDGES`, and +Inf."""
    counts = list(lateness.counts)      # a copy: the worker goes on adding
    out: List[Tuple[str, float]] = []
    seen = 0
    upto = 0
    for k in EDGES:
        seen += sum(counts[upto:k + 1])
        upto = k + 1
        out.append(("%.3g" % (lateness.FLOOR * 10 ** (k / lateness.PER_DECADE)), seen))
    out.append(("+Inf", seen + sum(counts[upto:])))
    return out


def parse_address(text: str) -> Tuple[str, int]:
    """``PORT``, ``HOST:PORT`` or ``[IPv6]:PORT`` -> (host, port); ValueError if it is none of them."""
    host, sep, port = text.rpartition(":")
    if not sep:
        host = DEFAULT_HOST
    elif host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host or not host:
        raise ValueError("%r is not [HOST:]PORT" % text)
    if not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError("%r: the port must be a number from 1 to 65535" % text)
    return host, int(port)


class _Collector:
    """Hands the output's figures to the Prometheus client at each scrape."""

    def __init__(self, output: "MetricsOutput"):
        self.output = output

    def collect(self) -> Iterator["Metric"]:
        yield from self.readings()
        yield from self.poller()

    def readings(self) -> Iterator["Metric"]:
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

        values, reads, failures, by_status = self.output.snapshot()
        labels = ["bus", "device", "point", "unit"]
        value = GaugeMetricFamily("pytavik_reading", "The last good value of a point.", labels=labels)
        stamp = GaugeMetricFamily("pytavik_reading_timestamp_seconds",
                                  "When the last good value of a point came, in seconds since the epoch.",
                                  labels=labels)
        for key, (v, t) in values.items():
            value.add_metric(list(key), v)
            stamp.add_metric(list(key), t)
        total = CounterMetricFamily("pytavik_reads", "Reads of a point, failed or not.",
                                    labels=["bus", "device", "point"])
        for key3, n in reads.items():
            total.add_metric(list(key3), n)
        failed = CounterMetricFamily("pytavik_read_failures", "Failed reads of a point, by the failure's code.",
                                     labels=["bus", "device", "point", "code"])
        for key4, n in failures.items():
            failed.add_metric(list(key4), n)
        status = CounterMetricFamily("pytavik_poll_reads", "Reads of a device by their status (ok or the code).",
                                     labels=["bus", "device", "status"])
        for key3, n in by_status.items():
            status.add_metric(list(key3), n)
        yield value
        yield stamp
        yield total
        yield failed
        yield status

    def poller(self) -> Iterator["Metric"]:
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily

        from ..cli.program import version

        figures = self.output.figures
        info = GaugeMetricFamily("pytavik_build_info", "The version of pytavik and of the interpreter (always 1).",
                                 labels=["version", "python"])
        info.add_metric([version(), "%s %s" % (platform.python_implementation(), platform.python_version())], 1)
        yield info
        if figures is None:
            return
        late = HistogramMetricFamily("pytavik_poll_lateness_seconds", "How long after its due time a read started.",
                                     labels=["bus"])
        per_bus = [CounterMetricFamily("pytavik_poll_" + name, doc, labels=["bus"]) for name, doc in (
            ("skipped", "Slots skipped: reads that came a whole period late or more."),
            ("reconnections", "Reopenings of the bus's port."),
            ("stray_replies", "Replies that answered another request."),
            ("repeated_replies", "Replies that came twice."))]
        for b in figures.bus_stats():
            lateness = b.lateness
            late.add_metric([b.bus], lateness_buckets(lateness), getattr(lateness, "total", 0.0))
            for family, n in zip(per_bus, (b.skipped, b.reconnections, getattr(b, "strays", 0),
                                           getattr(b, "repeats", 0))):
                family.add_metric([b.bus], n)
        yield late
        yield from per_bus

        def output_family(kind: Any, name: str, doc: str) -> Any:
            return kind("pytavik_output_" + name, doc, labels=["output"])

        written = output_family(CounterMetricFamily, "written", "Readings an output has written.")
        dropped = output_family(CounterMetricFamily, "dropped",
                                "Readings an output lost: its queue full, or not taken by the end.")
        errors = output_family(CounterMetricFamily, "errors", "Writes and flushes of an output that failed.")
        waiting = output_family(GaugeMetricFamily, "waiting", "Readings waiting for an output.")
        up = output_family(GaugeMetricFamily, "up", "1 while an output writes, 0 while it is held up.")
        last = output_family(GaugeMetricFamily, "last_write_timestamp_seconds",
                             "When an output last wrote, in seconds since the epoch.")
        for o in figures.output_figures():
            written.add_metric([o.name], o.written)
            dropped.add_metric([o.name], o.dropped)
            errors.add_metric([o.name], o.errors)
            waiting.add_metric([o.name], o.waiting)
            up.add_metric([o.name], 0 if o.trouble else 1)
            if o.last_write is not None:
                last.add_metric([o.name], o.last_write)
        yield from (written, dropped, errors, waiting, up, last)


class MetricsOutput(Output):
    """The readings' figures on ``http://HOST:PORT/metrics``."""

    name = "metrics"

    def __init__(self, address: str):
        try:
            from prometheus_client import CollectorRegistry, start_http_server
        except ImportError:
            raise OutputError("--metrics needs the Prometheus client: pip install 'pytavik[metrics]'") from None
        try:
            host, port = parse_address(address)
        except ValueError as e:
            raise OutputError(str(e)) from None
        self._lock = threading.Lock()
        self._values: Dict[Tuple[str, str, str, str], Tuple[float, float]] = {}
        self._reads: Dict[Tuple[str, str, str], int] = {}
        self._failures: Dict[Tuple[str, str, str, str], int] = {}
        self._by_status: Dict[Tuple[str, str, str], int] = {}
        self._firsts: Optional[FrozenSet[Tuple[str, str, str]]] = None   # (bus, device, first value of a point)
        self.figures: Optional[PollerFigures] = None
        registry = CollectorRegistry(auto_describe=False)
        registry.register(_Collector(self))
        try:
            server, thread = start_http_server(port, addr=host, registry=registry)
        except OSError as e:
            raise OutputError("cannot serve /metrics on %s: %s" % (address, e.strerror or e)) from None
        self._server: Optional["WSGIServer"] = server
        self._thread = thread
        self.address = server.server_address

    def attach(self, figures: PollerFigures) -> None:
        self.figures = figures
        points = figures.points_file()
        if points is not None:
            self._firsts = frozenset((b.name, d.name, p.fields[0].name) for b, d, p in points.points())

    def write(self, readings: Sequence[Reading]) -> None:
        firsts = self._firsts
        with self._lock:
            values, reads, failures, by_status = self._values, self._reads, self._failures, self._by_status
            for r in map(sound, readings):
                key = (r.bus, r.device, r.point)
                reads[key] = reads.get(key, 0) + 1
                if r.value is not None:
                    values[(r.bus, r.device, r.point, r.unit)] = (float(r.value), r.time)
                elif r.status != OK:
                    fkey = (r.bus, r.device, r.point, r.status)
                    failures[fkey] = failures.get(fkey, 0) + 1
                if firsts is None or key in firsts:       # one read: its first value
                    skey = (r.bus, r.device, r.status)
                    by_status[skey] = by_status.get(skey, 0) + 1

    def snapshot(self) -> Tuple[Dict[Tuple[str, str, str, str], Tuple[float, float]], Dict[Tuple[str, str, str], int],
                                Dict[Tuple[str, str, str, str], int], Dict[Tuple[str, str, str], int]]:
        with self._lock:
            return dict(self._values), dict(self._reads), dict(self._failures), dict(self._by_status)

    def close(self) -> None:
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()
            self._thread.join(5.0)
