# The package's face as type checkers see it: __init__.py loads these names
# on first use.
from .emulator import Emulator as Emulator, EmulatorError as EmulatorError, running as running
from .port_list import Port as Port, ports as ports

__all__ = ["Emulator", "EmulatorError", "Port", "ports", "running", "__version__"]

__version__: str
