"""A Prometheus endpoint: the last good value of every point, reads and failures.

``/metrics`` (served by the Prometheus client library, the ``metrics``
extra: ``pip install pytavik[metrics]``) shows:

- ``pytavik_reading{bus,device,point,unit}``: the last good value of each point;
- ``pytavik_reading_timestamp_seconds{bus,device,point,unit}``: when that value came,
  so that a value that is no longer renewed can be told from a fresh one;
- ``pytavik_reads_total{bus,device,point}``: reads, failed or not (each value of a
  data block counts);
- ``pytavik_read_failures_total{bus,device,point,code}``: failed reads by code.
"""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Dict, Iterator, Optional, Sequence, Tuple

from .outputs import Output, OutputError
from .readings import Reading

if TYPE_CHECKING:
    from wsgiref.simple_server import WSGIServer

    from prometheus_client.metrics_core import Metric

DEFAULT_HOST = "0.0.0.0"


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
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

        values, reads, failures = self.output.snapshot()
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
        yield value
        yield stamp
        yield total
        yield failed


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
        registry = CollectorRegistry(auto_describe=False)
        registry.register(_Collector(self))
        try:
            server, thread = start_http_server(port, addr=host, registry=registry)
        except OSError as e:
            raise OutputError("cannot serve /metrics on %s: %s" % (address, e.strerror or e)) from None
        self._server: Optional["WSGIServer"] = server
        self._thread = thread
        self.address = server.server_address

    def write(self, readings: Sequence[Reading]) -> None:
        with self._lock:
            values, reads, failures = self._values, self._reads, self._failures
            for r in readings:
                key = (r.bus, r.device, r.point)
                reads[key] = reads.get(key, 0) + 1
                if r.value is not None:
                    values[(r.bus, r.device, r.point, r.unit)] = (float(r.value), r.time)
                elif r.status != "ok":
                    fkey = (r.bus, r.device, r.point, r.status)
                    failures[fkey] = failures.get(fkey, 0) + 1

    def snapshot(self) -> Tuple[Dict[Tuple[str, str, str, str], Tuple[float, float]], Dict[Tuple[str, str, str], int],
                                Dict[Tuple[str, str, str, str], int]]:
        with self._lock:
            return dict(self._values), dict(self._reads), dict(self._failures)

    def close(self) -> None:
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()
            self._thread.join(5.0)
