"""Pure-Python tools around the pytavik RS-485 bus.

:mod:`.server` serves an emulated bus of devices on a pseudo-terminal and
:mod:`.emulator` runs it as a child process (:func:`running`); :mod:`.wire`
has the frame codec and :mod:`.codes` the signal codes, taken from
``pytavik.signals``; :mod:`.cli` is the ``pytavik`` command.  Besides the
standard library the package uses only the public face of the ``pytavik``
module.
"""

try:
    from importlib.metadata import PackageNotFoundError, version

    __version__ = version("pytavik")
except PackageNotFoundError:  # run from a source tree
    __version__ = "unknown"

from .emulator import Emulator, EmulatorError, running  # noqa: E402

__all__ = ["Emulator", "EmulatorError", "running", "__version__"]
