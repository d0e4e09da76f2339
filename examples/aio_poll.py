"""Polls three devices on two buses at once from one event loop, each read
with a time-out.  Usage: python aio_poll.py [PORT_A PORT_B [SECONDS]]"""
import asyncio
import sys

import pytavik
from pytavik_tools.aio import AsyncRS485

# bus, address, command (a word query), name
POINTS = [(0, 1, 0x13, "A1 temperature"), (0, 2, 0x31, "A2 setpoint"), (1, 1, 0x12, "B1 serial")]


async def poll(link, address, command, name, stop, period=0.5):
    while not stop.is_set():
        try:
            # wait_for works on Python 3.9 and later; on 3.11 and later
            # `async with asyncio.timeout(0.2):` around the call does the same.
            value = await asyncio.wait_for(link.askWord(address, command), 0.2)
        except asyncio.TimeoutError:
            print(name, "gave no answer within 0.2 s")
        except pytavik.ErrSignal as e:       # DSC: no reply within the link's window, ...
            print(name, "failed:", e, e.message)
        else:
            print(name, value)
        await asyncio.sleep(period)


async def main(ports, seconds):
    stop = asyncio.Event()
    async with await AsyncRS485.open(ports[0], 115, timeout=0.05) as bus_a, \
               await AsyncRS485.open(ports[1], 115, timeout=0.05) as bus_b:
        buses = [bus_a, bus_b]
        polls = [asyncio.ensure_future(poll(buses[bus], address, command, name, stop))
                 for bus, address, command, name in POINTS]
        try:
            await asyncio.sleep(seconds)
        finally:                               # the time is up, or Ctrl-C
            # Before Python 3.12 wait_for can lose a cancellation that comes
            # just as its call ends: the flag ends such a poll all the same.
            stop.set()
            for p in polls:
                p.cancel()                     # a read under way is finished, its answer dropped
            await asyncio.gather(*polls, return_exceptions=True)
    # Both ports are closed here, and their worker threads have ended.


if __name__ == "__main__":
    ports = sys.argv[1:3] or ["/dev/ttyUSB0", "/dev/ttyUSB1"]
    try:
        asyncio.run(main(ports, float(sys.argv[3]) if len(sys.argv) > 3 else 2.0))
    except KeyboardInterrupt:                  # Ctrl-C: the ports are closed by now
        sys.exit(130)
