"""``pytavik poll`` as a library: named points read on a schedule into outputs.

::

    from pytavik_tools.poll import Poller, SQLiteOutput, load

    points = load("points.toml")                      # PointsError: every problem, with its line
    poller = Poller(points, outputs=[SQLiteOutput("readings.sqlite")],
                    on_reading=lambda r: print(r.device, r.point, r.value, r.unit, r.status))
    summary = poller.run(seconds=60)                  # or start(), stop() (any thread), join()
    print("\\n".join(summary.lines()))

- :func:`load` / :func:`loads` read and check a points file (:mod:`.points`).
- :class:`Poller` runs a worker thread per bus and a delivery thread
  (:mod:`.poller`); :meth:`Poller.read_once` reads every point once.
- Every reading is a :class:`Reading` ``(time, bus, device, point, value,
  unit, status)``; ``value`` is None unless ``status`` is ``"ok"``.
- Outputs: :class:`SQLiteOutput`, :class:`CSVOutput`, :class:`JSONLinesOutput`,
  :class:`InfluxOutput`, :class:`MetricsOutput` (the ``metrics`` extra),
  :class:`MQTTOutput` (the ``mqtt`` extra), or a subclass of :class:`Output`.
"""

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .db import SQLiteOutput
    from .delivery import DeliveryError
    from .files import CSVOutput, InfluxOutput, JSONLinesOutput
    from .metrics import MetricsOutput
    from .mqtt import MQTTOutput
    from .outputs import Output, OutputError
    from .poller import Poller
    from .points import Bus, Device, Field, Point, PointsError, PointsFile, Problem, load, loads
    from .readings import Reading
    from .summary import Summary

# Where each public name lives.  They are imported on first use, so that the
# command line, which only builds its parser from this package, loads none
# of them (nor TOML, SQLite or the outputs' libraries).
_HOMES = {
    "SQLiteOutput": "db", "DeliveryError": "delivery", "CSVOutput": "files", "InfluxOutput": "files",
    "JSONLinesOutput": "files", "MetricsOutput": "metrics", "MQTTOutput": "mqtt", "Output": "outputs",
    "OutputError": "outputs", "Poller": "poller", "Bus": "points", "Device": "points", "Field": "points",
    "Point": "points", "PointsError": "points", "PointsFile": "points", "Problem": "points", "load": "points",
    "loads": "points", "Reading": "readings", "Summary": "summary",
}

__all__ = ["load", "loads", "Poller", "Reading", "Summary", "PointsFile", "Bus", "Device", "Point", "Field",
           "PointsError", "Problem", "Output", "OutputError", "DeliveryError", "SQLiteOutput", "CSVOutput",
           "JSONLinesOutput", "InfluxOutput", "MetricsOutput", "MQTTOutput"]


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    import importlib

    value = getattr(importlib.import_module("." + home, __name__), name)
    globals()[name] = value
    return value
