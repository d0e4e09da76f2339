"""What every output of the poller is: a place that takes batches of readings.

An output gets every reading, in the order they were read, in batches from
the delivery thread (never from a bus worker): :meth:`Output.write` takes a
batch, :meth:`Output.flush` makes what it has taken durable or visible (at
least every half second, and at the end), :meth:`Output.close` ends it.
Subclass it for an output of your own and pass it to the poller.
"""

from __future__ import annotations

from typing import Optional, Sequence

from .readings import Reading


class OutputError(Exception):
    """An output cannot be set up (a file that cannot be created, a port in use...)."""


class Output:
    """The base of the poller's outputs (see the module's text)."""

    #: The output's name in the summary and in error messages.
    name = "output"
    #: Whether the output writes on standard output.
    stdout = False

    def write(self, readings: Sequence[Reading]) -> None:
        raise NotImplementedError

    def flush(self) -> None:
        """Make what was written durable or visible."""

    def close(self) -> None:
        """Flush and let go of files and connections."""

    def dropped(self) -> Optional[int]:
        """Readings this output had to drop (an output with a queue of its own), or None."""
        return None
