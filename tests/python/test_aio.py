"""pytavik_tools.aio: the link's calls as coroutines, each test under
asyncio.run, against real terminals, a scripted device in its own process
and the emulator."""
import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import pytavik
from aio_counting import count_through_a_time_out
from conftest import ACN, DSC, GENEROUS, NOD, ScriptedPeer, Terminal, data_reply, open_fds, signal_reply, slip
from parts import collect, wait_until_blocked
from pytavik_tools.aio import AsyncRS485
from pytavik_tools.emulator import running

HERE = os.path.dirname(os.path.abspath(__file__))


def request(address, command):
    return slip(bytes((address, command)))


def word(value):
    return data_reply(value.to_bytes(2, "little"))


def worker_of(link):
    return link._worker.thread


def aio_threads():
    return [t for t in threading.enumerate() if t.name.startswith("pytavik-aio")]


@pytest.fixture
def peer():
    p = ScriptedPeer()
    yield p
    p.close()


class Gate:
    """A job that holds the link's worker until opened: what is queued
    behind it has surely not started."""

    def __init__(self):
        self.event = threading.Event()

    def hold(self, link):
        return asyncio.ensure_future(link.call(self.event.wait, 60))

    def open(self):
        self.event.set()


# -- order and overlap

def test_calls_on_one_link_run_in_the_order_awaited(peer):
    values = [0x1111 * (i + 1) for i in range(6)]
    peer.answer(*(word(v) for v in values))

    async def main():
        async with await AsyncRS485.open(peer.path, 115, timeout=GENEROUS) as link:
            return await asyncio.gather(*(link.askWord(1, 0x10 + i) for i in range(6)))

    assert asyncio.run(main()) == values
    assert [peer.request() for _ in values] == [request(1, 0x10 + i) for i in range(6)]


# Answers each of two terminals only once both have received a request:
# calls that ran one after the other could never be answered.
PAIRED = """
import os, select, sys
sys.path.insert(0, %r)
from frames import data_reply
fds = [int(a) for a in sys.argv[1:]]
held = {fd: b"" for fd in fds}
print("ready", flush=True)
while not all(h.strip(b"\\xc0") and h.endswith(b"\\xc0") for h in held.values()):
    for fd in select.select(fds, [], [])[0]:
        held[fd] += os.read(fd, 4096)
for i, fd in enumerate(fds):
    os.write(fd, data_reply(bytes((0xA0 + i, 0x0A))))
print(" ".join(held[fd].hex() for fd in fds), flush=True)
"""


def test_two_slow_devices_on_two_links_are_answered_together():
    terminals = [Terminal(), Terminal()]
    pair = subprocess.Popen([sys.executable, "-c", PAIRED % HERE] + [str(t.master) for t in terminals],
                            pass_fds=[t.master for t in terminals], stdout=subprocess.PIPE, text=True)
    try:
        assert pair.stdout.readline() == "ready\n"

        async def main():
            links = [await AsyncRS485.open(t.path, 115, timeout=5.0) for t in terminals]
            try:
                return await asyncio.gather(links[0].askWord(1, 0x10), links[1].askWord(2, 0x20))
            finally:
                for link in links:
                    await link.close()

        assert asyncio.run(main()) == [0x0AA0, 0x0AA1]
        seen = pair.stdout.readline().split()
        assert seen == [request(1, 0x10).hex(), request(2, 0x20).hex()]
        assert pair.wait(timeout=60) == 0
    finally:
        if pair.poll() is None:
            pair.kill()
            pair.wait()
        pair.stdout.close()
        for t in terminals:
            t.close()


def test_many_calls_on_several_links_at_once_each_get_their_own_answer():
    # The emulator's counter answers 0, 1, 2, ... to successive reads: every
    # link sees its own sequence, whole and in order, while the links'
    # answers come back to the one loop in any order.
    calls = 150

    async def main(paths):
        links = [await AsyncRS485.open(p, 115, timeout=GENEROUS) for p in paths]
        try:
            async def count(link):
                return [await link.askByte(1, 0x11) for _ in range(calls)]

            return await asyncio.gather(*(count(link) for link in links))
        finally:
            for link in links:
                await link.close()

    with running() as a, running() as b, running() as c:
        assert asyncio.run(main([a, b, c])) == [list(range(calls))] * 3


ON_ONE_CPU = textwrap.dedent("""
    import asyncio, sys
    sys.path.insert(0, sys.argv[1])
    from aio_counting import count_through_a_time_out
    from pytavik_tools.aio import AsyncRS485
    from pytavik_tools.aio.handoff import on_one_cpu

    async def main(paths):
        links = [await AsyncRS485.open(p, 115, timeout=0.5) for p in paths]
        try:
            return await asyncio.gather(*(count_through_a_time_out(link, 100) for link in links))
        finally:
            for link in links:
                await link.close()

    assert on_one_cpu()
    print(asyncio.run(main(sys.argv[2:])))
""")


def a_cpu_of_ours():
    allowed = getattr(os, "sched_getaffinity", None)   # not in PyPy 3.9
    return max(allowed(0)) if allowed else 0


def test_a_process_on_one_cpu_gets_every_answer_in_order():
    # On one CPU a worker lets the loop run before it goes idle: each link
    # still sees its own counter whole and in order, and a call cancelled
    # in its exchange still holds back the next.
    with running() as a, running() as b:
        proc = subprocess.run(["taskset", "-c", str(a_cpu_of_ours()), sys.executable, "-c", ON_ONE_CPU, HERE, a, b],
                              capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == repr([list(range(100)) + ["timed out", 100]] * 2)


# How running() serves the emulated bus on each kind of line the module opens.
LINES = {
    "terminal": {},
    "socket": {"tcp": "127.0.0.1:0"},
    "rfc2217": {"tcp": "127.0.0.1:0", "rfc2217": True, "telnet_noise": True},
}


@pytest.mark.parametrize("line", list(LINES))
def test_every_kind_of_line(line):
    # The emulator's counter answers 0, 1, 2, ...: calls in order, a call
    # timed out in its turn still holding back the next, a device's refusal
    # with its code, and nothing left open once closed.
    async def main(url):
        fds = open_fds()
        async with await AsyncRS485.open(url, 115, timeout=GENEROUS) as link:
            got = await count_through_a_time_out(link, 20)
            got += [await link.askWord(1, 0x12), await link.askData(1, 0x16)]
            with pytest.raises(pytavik.ErrSignal) as refused:
                await link.askByte(1, 0x7E)
            got.append(refused.value.code)
        assert link.closed and open_fds() == fds
        return got

    with running(**LINES[line]) as url:
        assert asyncio.run(main(url)) == list(range(20)) + ["timed out", 20, 0x1234, b"EMU-SENSOR-1", ACN]


def test_outcomes_from_several_workers_at_once_all_reach_the_loop():
    # Work that takes no time at all, on four links: their outcomes come
    # back as fast as they can, and none may be lost on the way.
    terminals = [Terminal() for _ in range(4)]

    async def main():
        links = [await AsyncRS485.open(t.path, 115) for t in terminals]
        try:
            async def run(i, link):
                return [await link.call(int, i * 10000 + n) for n in range(3000)]

            return await asyncio.gather(*(run(i, link) for i, link in enumerate(links)))
        finally:
            for link in links:
                await link.close()

    try:
        assert asyncio.run(main()) == [list(range(i * 10000, i * 10000 + 3000)) for i in range(4)]
    finally:
        for t in terminals:
            t.close()


def test_a_task_that_stops_the_loop_leaves_the_other_outcomes_to_come(terminal):
    # Two outcomes wait for the loop together; the task the first one
    # resumes ends the loop with KeyboardInterrupt.  Run again, the loop
    # must still deliver the second.
    loop = asyncio.new_event_loop()
    try:
        link = loop.run_until_complete(AsyncRS485.open(terminal.path, 115))
        both_done = threading.Event()

        async def interrupted():
            await link.call(int, 1)
            raise KeyboardInterrupt

        async def blocker():
            await asyncio.sleep(0)
            both_done.wait(30)          # the loop stands still while both outcomes come

        first = loop.create_task(interrupted())
        second = loop.create_task(link.call(int, 2))
        loop.create_task(link.call(both_done.set))   # runs once both outcomes are on their way
        loop.create_task(blocker())
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(first)
        assert loop.run_until_complete(asyncio.wait_for(second, 10)) == 2
        loop.run_until_complete(link.close())
    finally:
        loop.close()


def outcome_of(future, ask):
    try:
        return ("returns", ask(future))
    except asyncio.InvalidStateError:   # its text differs between Python versions
        return ("raises", "InvalidStateError")
    except BaseException as error:  # noqa: B036 - the outcome is what is compared
        return ("raises", type(error).__name__, error.args)


@pytest.mark.parametrize("settle", ["result", "error", "cancel", "cancel with a message", "pending"])
def test_a_call_answers_as_an_asyncio_future_does(settle):
    # What a task, shield() or gather() may ask of what it awaits, asked of
    # a Call and of an asyncio.Future brought to the same state.
    from pytavik_tools.aio.handoff import Call

    error = ValueError("bad")
    loop = asyncio.new_event_loop()
    try:
        call, future = Call(loop), loop.create_future()
        seen = []
        for f in (call, future):
            f.add_done_callback(seen.append)
            f.add_done_callback(print)
            assert f.remove_done_callback(print) == 1
        if settle == "result":
            call.settle(True, 7)
            future.set_result(7)
        elif settle == "error":
            call.settle(False, error)
            future.set_exception(error)
        elif settle.startswith("cancel"):
            message = "why" if settle.endswith("message") else None
            assert call.cancel(message) and future.cancel(message)
            assert not call.cancel() and not future.cancel()
        asks = [lambda f: f.done(), lambda f: f.cancelled(), lambda f: f.result(), lambda f: f.exception(),
                lambda f: f.get_loop() is loop, asyncio.isfuture]
        assert [outcome_of(call, ask) for ask in asks] == [outcome_of(future, ask) for ask in asks]
        loop.call_soon(loop.stop)
        loop.run_forever()
        assert seen == ([] if settle == "pending" else [call, future])
    finally:
        loop.close()


# -- cancellation: before, during and after the exchange; each time the next
# call gets its own answer

def test_cancelled_before_its_turn_is_never_sent(peer):
    peer.answer(word(0x0202))

    async def main():
        gate = Gate()
        async with await AsyncRS485.open(peer.path, 115, timeout=GENEROUS) as link:
            held = gate.hold(link)
            first = asyncio.ensure_future(link.askWord(1, 0x11))
            await asyncio.sleep(0)           # queued behind the gate
            first.cancel()
            gate.open()
            await held
            with pytest.raises(asyncio.CancelledError):
                await first
            return await link.askWord(1, 0x12)

    assert asyncio.run(main()) == 0x0202
    assert peer.request() == request(1, 0x12)


def test_wait_for_on_a_call_still_queued(peer):
    peer.answer(word(0x0303))

    async def main():
        gate = Gate()
        async with await AsyncRS485.open(peer.path, 115, timeout=GENEROUS) as link:
            held = gate.hold(link)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(link.askWord(1, 0x11), 0.01)
            gate.open()
            await held
            return await link.askWord(1, 0x12)

    assert asyncio.run(main()) == 0x0303
    assert peer.request() == request(1, 0x12)


@pytest.mark.parametrize("how", ["cancel", "wait_for"])
def test_cancelled_during_its_exchange_lets_it_finish(peer, how):
    # The first reply comes late but inside the window: the exchange ends
    # well and its answer is dropped, never handed to the next call.
    peer.answer(word(0x0101), delay_ms=800)
    peer.answer(word(0x0202))

    async def main():
        async with await AsyncRS485.open(peer.path, 115, timeout=5.0) as link:
            first = asyncio.ensure_future(link.askWord(1, 0x11))
            await asyncio.sleep(0)
            # The worker waits for the reply.
            assert await asyncio.get_running_loop().run_in_executor(None, wait_until_blocked, worker_of(link))
            if how == "cancel":
                first.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await first
            else:
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(first, 0.01)
            second = await link.askWord(1, 0x12)
            return second, link.sentCount, link.failCount

    assert asyncio.run(main()) == (0x0202, 2, 0)
    assert [peer.request(), peer.request()] == [request(1, 0x11), request(1, 0x12)]


def test_cancelled_after_its_exchange_drops_the_answer(peer):
    peer.answer(word(0x0101), word(0x0202))

    async def main():
        async with await AsyncRS485.open(peer.path, 115, timeout=GENEROUS) as link:
            done = threading.Event()
            first = asyncio.ensure_future(link.askWord(1, 0x11))
            after = asyncio.ensure_future(link.call(done.set))
            await asyncio.sleep(0)
            # Holds the loop until the worker is past the first call: its
            # answer is on its way to the loop, which has not taken it yet.
            assert done.wait(60)
            first.cancel()
            with pytest.raises(asyncio.CancelledError):
                await first
            await after
            return await link.askWord(1, 0x12)

    assert asyncio.run(main()) == 0x0202
    assert [peer.request(), peer.request()] == [request(1, 0x11), request(1, 0x12)]


# -- errors

@pytest.mark.parametrize("reply, call, error, code", [
    (None, lambda link: link.askWord(9, 0x10), pytavik.ErrSignal, DSC),
    (signal_reply(ACN), lambda link: link.askByte(1, 0x77), pytavik.ErrSignal, ACN),
    (signal_reply(NOD), lambda link: link.askWord(1, 0x10), pytavik.ErrSignal, NOD),
    (data_reply(b"\x01"), lambda link: link.askWord(1, 0x10), pytavik.ErrSignal, 0x83),
])
def test_device_errors_keep_their_attributes(peer, reply, call, error, code):
    peer.answer(reply, word(0x0404))

    async def main():
        async with await AsyncRS485.open(peer.path, 115, timeout=GENEROUS) as link:
            with pytest.raises(error) as caught:
                await call(link)
            return caught.value, await link.askWord(1, 0x12)

    caught, after = asyncio.run(main())
    assert type(caught) is error
    assert (caught.code, str(caught), caught.message) == (code, pytavik.signals[code][0], pytavik.signals[code][1])
    assert after == 0x0404


@pytest.mark.parametrize("call", [
    lambda link: link.askByte(-1, 2),
    lambda link: link.askByte(1.0, 2),
    lambda link: link.sendData(1, None),
    lambda link: link.askRaw("abc"),
])
def test_bad_arguments_raise_type_error_and_send_nothing(peer, call):
    peer.answer(word(0x0505))

    async def main():
        async with await AsyncRS485.open(peer.path, 115, timeout=GENEROUS) as link:
            with pytest.raises(TypeError):
                await call(link)
            return await link.askWord(1, 0x12), link.sentCount

    assert asyncio.run(main()) == (0x0505, 1)
    assert peer.request() == request(1, 0x12)


def test_a_link_awaited_from_another_loop_refuses_and_sends_nothing(peer):
    # Another loop in another thread, and another loop in the link's own
    # thread while the link's loop stands still: both are refused before
    # anything is queued, and the link goes on in its own loop.
    peer.answer(word(0x0505))
    loop = asyncio.new_event_loop()
    try:
        link = loop.run_until_complete(AsyncRS485.open(peer.path, 115, timeout=GENEROUS))
        refused = []

        def elsewhere():
            try:
                asyncio.run(link.askWord(1, 0x10))
            except RuntimeError as error:
                refused.append(str(error))

        thread = threading.Thread(target=elsewhere)
        thread.start()
        loop.run_until_complete(loop.run_in_executor(None, thread.join))
        elsewhere()
        assert len(refused) == 2 and all("another event loop" in text for text in refused)
        assert loop.run_until_complete(link.askWord(1, 0x12)) == 0x0505
        assert link.sentCount == 1
        loop.run_until_complete(link.close())
    finally:
        loop.close()
    assert peer.request() == request(1, 0x12)


def test_open_raises_what_the_constructor_raises(tmp_path):
    async def fails(*args, **options):
        before = set(aio_threads())
        with pytest.raises(Exception) as caught:
            await AsyncRS485.open(*args, **options)
        assert set(aio_threads()) <= before     # its worker has ended
        return caught.value

    async def main():
        missing = await fails(str(tmp_path / "nothing"), 115)
        assert type(missing) is pytavik.ErrFatal
        assert (missing.errno, missing.filename) == (2, str(tmp_path / "nothing"))
        assert type(await fails(os.devnull, 115)) is RuntimeError
        t = Terminal()
        try:
            assert type(await fails(t.path, 7)) is pytavik.ErrFatal           # no such rate
            assert type(await fails(t.path, 115, timeout=0)) is ValueError    # options go through
            assert type(await fails(t.path, 115, colour="red")) is TypeError
        finally:
            t.close()

    fds = open_fds()
    asyncio.run(main())
    assert open_fds() == fds


def test_a_cancelled_open_leaves_nothing_open(terminal):
    async def main():
        before = set(aio_threads())
        opening = asyncio.ensure_future(AsyncRS485.open(terminal.path, 115))
        await asyncio.sleep(0)              # the open is queued, or under way
        opening.cancel()
        with pytest.raises(asyncio.CancelledError):
            await opening
        return [t for t in aio_threads() if t not in before]

    settings = terminal.settings()
    fds = open_fds()
    for worker in asyncio.run(main()):
        worker.join(60)
        assert not worker.is_alive()
    assert terminal.settings() == settings
    assert open_fds() == fds


# -- options and properties

def test_options_and_properties_read_through(peer):
    peer.answer(word(0x0606))

    async def main():
        async with await AsyncRS485.open(peer.path, 115, timeout=GENEROUS, echo=False) as link:
            assert (link.timeout, link.echo, link.lowLatency, link.exclusive) == (GENEROUS, False, False, False)
            link.timeout = 0.25
            assert link.sync.timeout == 0.25
            with pytest.raises(ValueError):
                link.timeout = 0
            assert await link.askWord(1, 0x12) == 0x0606
            assert (link.trace, link.sentCount, link.failCount) == (link.sync.trace, 1, 0)
            assert link.trace.startswith("-> 01 12 <- ")
            assert not link.closed
            # Every property of the RS485 reads through, the later ones too.
            names = [n for n, v in vars(pytavik.RS485).items()
                     if not n.startswith("_") and type(v) is property]
            assert names and all(getattr(link, n) == getattr(link.sync, n) for n in names)
            link.matchReply = True
            assert link.sync.matchReply and link.strayCount == 0
            link.matchReply = False
            assert (link.DONE, link.BUSY, link.NONE) == (pytavik.RS485.DONE, pytavik.RS485.BUSY,
                                                         pytavik.RS485.NONE)
        assert link.closed and link.trace.startswith("-> 01 12 <- ")

    asyncio.run(main())


# -- closing

def test_close_runs_after_the_calls_awaited_before_it(peer):
    peer.answer(*(word(0x0701 + i) for i in range(3)))

    async def main():
        fds = open_fds()
        link = await AsyncRS485.open(peer.path, 115, timeout=GENEROUS)
        worker = worker_of(link)
        pending = [asyncio.ensure_future(link.askWord(1, 0x10 + i)) for i in range(3)]
        await asyncio.sleep(0)
        closing = asyncio.ensure_future(link.close())
        await asyncio.sleep(0)
        late = asyncio.ensure_future(link.askWord(1, 0x20))
        await closing
        assert not worker.is_alive() and link.closed
        assert open_fds() == fds
        results = await asyncio.gather(*pending)
        with pytest.raises(pytavik.ErrFatal, match="Port is closed") as caught:
            await late
        assert caught.value.filename == peer.path
        await link.close()                           # a second close does nothing
        return results

    assert asyncio.run(main()) == [0x0701, 0x0702, 0x0703]
    assert [peer.request() for _ in range(3)] == [request(1, 0x10 + i) for i in range(3)]


def test_close_is_not_undone_by_cancelling_it(peer):
    peer.answer(word(0x0801), delay_ms=800)

    async def main():
        link = await AsyncRS485.open(peer.path, 115, timeout=5.0)
        call = asyncio.ensure_future(link.askWord(1, 0x10))
        await asyncio.sleep(0)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(link.close(), 0.01)
        assert await call == 0x0801                  # the exchange in flight was finished
        worker_of(link).join(60)
        return link.closed, worker_of(link).is_alive()

    assert asyncio.run(main()) == (True, False)


def test_closing_the_last_link_leaves_its_loop_nothing_to_do(terminal):
    # What closes a loop's links at its shutdown ends with the last link
    # closed: nothing is left for the collector to hand back to the loop
    # later as a task (under PyPy, one for each link of a loop of opens).
    async def main():
        made = []
        asyncio.get_running_loop().set_task_factory(
            lambda loop, coro: made.append(type(coro).__name__) or asyncio.Task(coro, loop=loop))
        for _ in range(3):
            link = await AsyncRS485.open(terminal.path, 115)
            await link.close()
        del link
        collect()
        for _ in range(3):
            await asyncio.sleep(0)
        return list(made)          # not what asyncio.run makes as it ends

    assert asyncio.run(main()) == []


def test_a_dropped_link_is_closed(terminal):
    async def main():
        link = await AsyncRS485.open(terminal.path, 115)
        worker = worker_of(link)
        del link
        collect()
        await asyncio.get_running_loop().run_in_executor(None, worker.join, 60)
        return worker.is_alive()

    settings = terminal.settings()
    assert asyncio.run(main()) is False
    assert terminal.settings() == settings


# A loop of opens under PyPy with a nursery as large as some machines get:
# how many minor collections the program saw, none coming by itself (the
# loop writes less than the nursery holds).
OPENS = """
import asyncio, gc, sys
from pytavik_tools.aio import AsyncRS485

path, collector = sys.argv[1], sys.argv[2]
minors = []
gc.hooks.on_gc_minor = lambda stats: minors.append(stats.count)

async def main():
    for _ in range(100):
        link = await AsyncRS485.open(path, 115)
        await link.close()

if collector == "disabled":
    gc.disable()
asyncio.run(main())
print(sum(minors))
"""


@pytest.mark.skipif(sys.implementation.name != "pypy", reason="PyPy's nursery")
@pytest.mark.parametrize("collector", ["enabled", "disabled"])
def test_a_loop_of_opens_under_pypy_collects_its_nursery(terminal, collector):
    # The face runs collection steps of its own as it opens links, unless
    # the program has disabled the collector.
    out = subprocess.run([sys.executable, "-c", OPENS, terminal.path, collector], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, PYPY_GC_NURSERY="240MB"))
    assert out.returncode == 0, out.stderr
    assert (int(out.stdout) > 0) == (collector == "enabled"), out.stdout


# A program whose calls are still pending when it ends: each reports what
# remains of the links once asyncio.run has returned, or (no_shutdown) the
# settings of the terminal tell after the process has ended.
ENDING = """
import asyncio, os, sys, threading
from pytavik_tools.aio import AsyncRS485

path, how = sys.argv[1], sys.argv[2]

async def main():
    link = await AsyncRS485.open(path, 115, timeout=0.5)   # nobody answers
    for i in range(3):
        asyncio.ensure_future(link.askWord(1, 0x10 + i))
    await asyncio.sleep(0.05)
    return link

if how == "run":
    keep = asyncio.run(main())
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds.append(os.readlink("/proc/self/fd/" + fd))
        except OSError:   # the listing's own
            pass
    print(len([t for t in threading.enumerate() if t.name.startswith("pytavik-aio")]), path in fds,
          keep.closed, flush=True)
else:
    loop = asyncio.new_event_loop()
    keep = loop.run_until_complete(main())
    loop.close()   # with no shutdown of anything
    print("ended", flush=True)
"""


@pytest.mark.parametrize("how", ["run", "no_shutdown"])
def test_a_program_ending_with_calls_pending_leaves_nothing_open(peer, how):
    settings = peer.terminal.settings()
    out = subprocess.run([sys.executable, "-c", ENDING, peer.path, how], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("0 False True\n" if how == "run" else "ended\n")
    assert "Traceback" not in out.stderr and "never retrieved" not in out.stderr, out.stderr
    assert peer.terminal.settings() == settings
    # The exchange under way was finished; the calls behind it were never sent.
    peer.answer(word(0x0A0A))
    with pytavik.RS485(peer.path, 115, timeout=GENEROUS) as x:
        assert x.askWord(1, 0x99) == 0x0A0A
    assert peer.requests_until(request(1, 0x99)) == [request(1, 0x10)]


# -- loops run by hand, fork and the end of the program

def _until(condition, timeout=30.0):
    """Collects until condition() holds (PyPy frees objects in cycles only
    over several collections); whether it did."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        collect()
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("how", ["loop dropped", "loop closed, link kept"])
def test_loops_run_by_hand_let_go_of_their_links(how):
    """Links left open on loops that no asyncio.run() shuts down: a loop
    dropped, or closed while the program keeps the link.  Their threads
    end, their ports are closed and every descriptor goes, and nothing
    keeps a dropped loop alive."""
    async def call(link):
        return await link.call(lambda: 7)

    # A terminal each: under PyPy a link may be closed only after the next
    # one opened, and the first's settings would then come back last.
    terminals = [Terminal() for _ in range(10)]
    settings = [t.settings() for t in terminals]
    fds = open_fds()
    kept, loops = [], weakref.WeakSet()
    for t in terminals:
        loop = asyncio.new_event_loop()
        loops.add(loop)
        link = loop.run_until_complete(AsyncRS485.open(t.path, 115))
        assert loop.run_until_complete(call(link)) == 7
        if how == "loop closed, link kept":
            kept.append(link)
            loop.close()
        del link, loop
    assert _until(lambda: not aio_threads() and open_fds() == fds), (aio_threads(), open_fds() - fds)
    assert [t.settings() for t in terminals] == settings
    for t in terminals:
        t.close()
    if kept:
        assert all(link.closed for link in kept)
    else:
        assert _until(lambda: len(loops) == 0), "a dropped loop is kept alive"


FORKED = """
import asyncio, os, sys
import pytavik
from pytavik_tools.aio import AsyncRS485

async def main(path):
    link = await AsyncRS485.open(path, 115, timeout=0.5)
    assert await link.call(lambda: 1) == 1
    pid = os.fork()
    if pid == 0:
        async def child():
            try:
                await asyncio.wait_for(link.call(lambda: 2), 60)
            except pytavik.ErrFatal as e:
                print("child:", e, e.filename == path, flush=True)
            await link.close()
        asyncio.run(child())   # a loop of the child's own
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("parent:", status, await link.call(lambda: 3), flush=True)
    await link.close()

asyncio.run(main(sys.argv[1]))
"""


def test_a_link_inherited_through_fork_raises_at_once(terminal):
    """A child made by fork() has no worker thread for the parent's link:
    a call raises ErrFatal at once (it never waits), close does nothing, and
    the parent's link goes on."""
    out = subprocess.run([sys.executable, "-c", FORKED, terminal.path], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=120)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    assert out.stdout.splitlines() == [
        "child: Port %s belongs to the parent process: an AsyncRS485 inherited through fork() cannot be "
        "used in the child; open the port again there True" % terminal.path,
        "parent: 0 3"]


# A program that leaves a link open on a loop of its own and ends.
LEFT_OPEN = """
import asyncio, sys
from pytavik_tools.aio import AsyncRS485

loop = asyncio.new_event_loop()
link = loop.run_until_complete(AsyncRS485.open(sys.argv[1], 115))
print(loop.run_until_complete(link.call(lambda: "called")), flush=True)
"""


def test_a_program_ending_with_a_link_open_on_its_own_loop_prints_nothing(terminal):
    """The exit closes the port, quietly: the worker's pipes are closed only
    once it has ended."""
    settings = terminal.settings()
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", LEFT_OPEN, terminal.path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        assert (out.returncode, out.stdout, out.stderr) == (0, "called\n", "")
        assert terminal.settings() == settings


# -- the stream

BUS = {"devices": [{"address": 3, "name": "streamer",
                    "stream": {"tag": 6, "samples": 4, "rate": 200, "damage_every": 4, "values": [7, 8, 9, 10]},
                    "commands": {"burst": {"id": 66, "kind": "send_byte", "stream": "burst"}}}]}


def test_frames_skip_damaged_ones_and_let_calls_in_between():
    async def main(path):
        async with await AsyncRS485.open(path, 115, timeout=GENEROUS) as link:
            frames = link.frames(count=6, seconds=30, reset=True)   # seconds: a bound, never reached

            async def read():
                return [f async for f in frames]

            reading = asyncio.ensure_future(read())
            await asyncio.sleep(0)              # reset, then reading
            # Commands get their turn between two reads.
            assert await link.sendByteCommand(3, 66, 7) == link.DONE   # the 4th damaged
            return await reading, frames.damaged

    with running(BUS) as path:
        got, damaged = asyncio.run(main(path))
    assert [(tag, list(samples)) for tag, _, samples in got] == [(6, [7, 8, 9, 10])] * 6
    numbers = [number for _, number, _ in got]
    assert [b - a for a, b in zip(numbers, numbers[1:])] == [1, 1, 2, 1, 1]   # the fourth was damaged
    assert damaged == 1


@pytest.mark.parametrize("how", ["cancel", "seconds"])
def test_frames_end_on_a_quiet_line(peer, how):
    peer.answer(word(0x0909))

    async def main():
        async with await AsyncRS485.open(peer.path, 115, timeout=GENEROUS) as link:
            if how == "cancel":
                async def read():
                    return [f async for f in link.frames()]
                reading = asyncio.ensure_future(read())
                await asyncio.sleep(0.1)
                reading.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await reading
            else:
                assert [f async for f in link.frames(seconds=0.1, wait=0.02)] == []
            return await link.askWord(1, 0x12)

    assert asyncio.run(main()) == 0x0909
    assert peer.request() == request(1, 0x12)


@pytest.mark.parametrize("options", [{"count": -1}, {"count": 1.5}, {"seconds": float("nan")},
                                     {"wait": 0}, {"wait": 11}])
def test_frames_refuse_bad_bounds(terminal, options):
    async def main():
        async with await AsyncRS485.open(terminal.path, 115) as link:
            with pytest.raises(ValueError):
                link.frames(**options)

    asyncio.run(main())


def test_the_polling_example_runs():
    example = os.path.join(HERE, "..", "..", "examples", "aio_poll.py")
    with running() as a, running() as b:
        out = subprocess.run([sys.executable, example, a, b, "1.2"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    lines = out.stdout.splitlines()
    assert "B1 serial 4660" in lines and "A2 setpoint 1000" in lines
    assert any(line.startswith("A1 temperature ") for line in lines)


def test_the_polling_example_ends_quietly_on_ctrl_c():
    example = os.path.join(HERE, "..", "..", "examples", "aio_poll.py")
    with running() as a, running() as b:
        proc = subprocess.Popen([sys.executable, example, a, b, "60"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                # a test run started in the background ignores SIGINT
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            assert proc.stdout is not None
            first = proc.stdout.readline()          # it polls
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert first and proc.returncode == 130 and err == "", err
