"""A step the asyncio tests take on the emulator's counter (ask_byte 1 0x11,
which answers 0, 1, 2, ...), in-process and in a child process alike."""
import asyncio
import threading


async def count_through_a_time_out(link, calls):
    """calls reads of the counter, a call timed out in its turn (it waits on
    an event set only after the time-out), then one more read: the counter
    runs on unbroken after "timed out" only if the next call waited for the
    timed-out one."""
    got = [await link.askByte(1, 0x11) for _ in range(calls)]
    release = threading.Event()
    try:
        await asyncio.wait_for(link.call(release.wait, 30), 0.02)
    except asyncio.TimeoutError:
        got.append("timed out")
    release.set()
    got.append(await link.askByte(1, 0x11))
    return got
