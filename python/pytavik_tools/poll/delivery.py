"""From the bus workers to the outputs: a bounded queue and one thread.

The workers only append their readings to a queue; one delivery thread
takes them out every :data:`PERIOD` seconds and hands each batch to every
output and callback, in the order they were read.  So a slow disk, a broker
or a callback never holds up a read.  The queue is bounded: when the
outputs fall that far behind, the oldest readings are dropped (and
counted).  Every output is flushed at least every :data:`FLUSH` seconds
(the database commits then), and once more when the delivery closes.
"""

from __future__ import annotations

import collections
import threading
import time
from typing import Callable, Deque, Dict, Optional, Sequence

from .outputs import Output
from .readings import Reading

PERIOD = 0.1       # seconds between two batches
FLUSH = 0.5        # seconds between two flushes of every output
LIMIT = 100_000    # readings waiting at most

Callback = Callable[[Reading], None]


class DeliveryError(Exception):
    """An output or a callback failed; ``name`` says which, ``error`` is its exception."""

    def __init__(self, name: str, error: BaseException):
        super().__init__("%s: %s" % (name, error))
        self.name = name
        self.error = error


class Delivery:
    """The queue and the thread that empties it into the outputs and callbacks."""

    def __init__(self, outputs: Sequence[Output], callbacks: Sequence[Callback] = (), *, limit: int = LIMIT,
                 period: float = PERIOD, flush: float = FLUSH, on_error: Optional[Callable[[], None]] = None):
        self.outputs = list(outputs)
        self.callbacks = list(callbacks)
        self.limit = limit
        self.period = period
        self.flush_every = flush
        self.on_error = on_error
        self.dropped = 0                  # readings dropped from the full queue
        self.delivered = 0
        self.error: Optional[DeliveryError] = None
        self._queue: Deque[Reading] = collections.deque(maxlen=limit)
        self._full = threading.Lock()     # counts the drops of several workers exactly
        self._closing = threading.Event()
        self._broken: Dict[int, bool] = {}
        self._thread: Optional[threading.Thread] = None

    def put(self, reading: Reading) -> None:
        """Queue a reading (any thread); the oldest goes when the queue is full."""
        queue = self._queue
        if len(queue) >= self.limit:
            with self._full:
                self.dropped += 1
        queue.append(reading)

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="pytavik-poll-delivery", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        last = time.monotonic()
        while not self._closing.wait(self.period):
            self.deliver()
            now = time.monotonic()
            if now - last >= self.flush_every:
                last = now
                self.flush()
        self._finish()

    def _finish(self) -> None:
        self.deliver()
        self.flush()
        for i, out in enumerate(self.outputs):
            # Closed even after a failure: its file or connection must not stay open.
            try:
                out.close()
            except Exception as e:
                if self.error is None and not self._broken.get(i):
                    self.error = DeliveryError(out.name, e)

    def deliver(self) -> None:
        """Hand what waits to every output and callback."""
        queue = self._queue
        n = len(queue)
        if not n:
            return
        batch = [queue.popleft() for _ in range(n)]
        self.delivered += n
        for i, out in enumerate(self.outputs):
            self._guard(i, out.name, lambda: out.write(batch))
        for k, callback in enumerate(self.callbacks):
            def call() -> None:
                for r in batch:
                    callback(r)
            self._guard(len(self.outputs) + k, getattr(callback, "__name__", "callback"), call)

    def flush(self) -> None:
        for i, out in enumerate(self.outputs):
            self._guard(i, out.name, out.flush)

    def _guard(self, index: int, name: str, work: Callable[[], None]) -> None:
        """Run ``work``; a failure stops that output or callback and is kept (the first) in ``error``."""
        if self._broken.get(index):
            return
        try:
            work()
        except Exception as e:
            self._broken[index] = True
            if self.error is None:
                self.error = DeliveryError(name, e)
            if self.on_error is not None:
                self.on_error()

    def close(self) -> None:
        """Deliver what waits, flush and close every output (in the delivery
        thread, which has ended when this returns)."""
        self._closing.set()
        if self._thread is not None:
            self._thread.join()
        else:
            self._finish()

    def dropped_by_output(self) -> Dict[str, int]:
        """Readings dropped: from this queue, and by each output that has a queue of its own."""
        out: Dict[str, int] = {"queue": self.dropped}
        for o in self.outputs:
            n = o.dropped()
            if n is not None:
                out[o.name] = n
        return out

