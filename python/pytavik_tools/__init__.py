"""Pure-Python tools around the pytavik RS-485 bus.

:mod:`.emulator` serves an emulated bus of devices on a pseudo-terminal
or on TCP and runs it as a child process (:func:`running`); :mod:`.wire`
has the frame codec and :mod:`.codes` the signal codes, taken from
``pytavik.signals``; :func:`ports` lists the machine's serial ports
(:mod:`.port_list`); :mod:`.cli` is the ``pytavik`` command, one module per
subcommand; :mod:`.monitor` watches a bus, :mod:`.streaming` reads, records
and shows a device's stream, :mod:`.aio` is the asyncio face and
:mod:`.poll` reads named points on a schedule.  Besides the standard
library the package uses only the public face of the ``pytavik`` module.

Importing the package loads nothing else: the names below are loaded on
first use, so that the command line starts (and can be interrupted) cleanly.
"""

__all__ = ["Emulator", "EmulatorError", "Port", "ports", "running", "__version__"]


def __getattr__(name: str) -> object:  # (its types: __init__.pyi; no typing import here, see above)
    if name in ("Emulator", "EmulatorError", "running"):
        from . import emulator

        return getattr(emulator, name)
    if name in ("Port", "ports"):
        from . import port_list

        return getattr(port_list, name)
    if name == "__version__":
        from .cli.program import version

        return version()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
