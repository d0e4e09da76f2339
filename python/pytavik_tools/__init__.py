"""Pure-Python tools around the pytavik RS-485 bus.

:mod:`.server` serves an emulated bus of devices on a pseudo-terminal and
:mod:`.emulator` runs it as a child process (:func:`running`); :mod:`.wire`
has the frame codec; :mod:`.cli` is the ``pytavik`` command.
This package needs only the standard library and never imports the
``pytavik`` extension module.
"""

try:
    from importlib.metadata import PackageNotFoundError, version

    __version__ = version("pytavik")
except PackageNotFoundError:  # run from a source tree
    __version__ = "unknown"

from .emulator import Emulator, EmulatorError, running  # noqa: E402

__all__ = ["Emulator", "EmulatorError", "running", "__version__"]
