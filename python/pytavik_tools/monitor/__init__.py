"""Watching a bus: the bytes a second adapter hears, turned into events.

:mod:`.decoder` turns bytes into :class:`Event` objects, :mod:`.summary`
counts them per device, :mod:`.port` listens on a port (:func:`watch`) and
:mod:`.capture` reads a capture again (:func:`replay`)::

    for event in monitor.watch("/dev/ttyUSB1", 921):
        print(event.text())
"""

from .decoder import (BAD_CRC, DAMAGED, DSC, FRAME_KINDS, IDLE_KEPT, MAX_BODY, RATES, REPLY, REQUEST,
                      SIGNAL, STREAM, TOO_LONG, TOO_SHORT, UNFINISHED, WINDOW, Decoder, Event,
                      SignalTable)
from .port import Port, PortError, batches, watch
from .capture import replay
from .summary import Summary

__all__ = ["BAD_CRC", "DAMAGED", "DSC", "FRAME_KINDS", "IDLE_KEPT", "MAX_BODY", "RATES", "REPLY",
           "REQUEST", "SIGNAL", "STREAM", "TOO_LONG", "TOO_SHORT", "UNFINISHED", "WINDOW", "Decoder",
           "Event", "Port", "PortError", "SignalTable", "Summary", "batches", "replay", "watch"]
