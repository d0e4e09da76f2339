"""``pytavik stream``: start a device's stream, watch it, record it, stop it.

The frames come through :class:`.streaming.StreamReader`; ``--out`` records
them (:mod:`..streaming.recording`); while standard error is a terminal a live view
(:mod:`..streaming.liveview`) shows the latest samples and the running figures.  The
port, ``--port``/``--rate``/``--json``, failures and exit statuses are
shared with the other bus subcommands (:mod:`.session`).

Once the port is open, ``--stop`` is sent whatever happens next: after the
last frame, a failure, Ctrl-C or SIGTERM.  The signals only end the reading
(the next slice of waiting at the latest), so the stop command is never cut
short; the exit status is then 130 (SIGINT) or 143 (SIGTERM).
"""

from __future__ import annotations

import argparse
import json
import signal
import sys
from typing import Any, Dict, List, Optional, TYPE_CHECKING, Tuple

from . import arguments as a
from . import session
from ..streaming import recording
from .session import EXIT_BUSY, EXIT_OK, EXIT_USAGE, Failure
from ..streaming.liveview import LiveView
from ..streaming import StreamReader

if TYPE_CHECKING:
    from pytavik import RS485

EXIT_WRITE = 1              # the output file cannot be written
SIGNAL_STATUS: Dict[int, int] = {signal.SIGINT: 130, signal.SIGTERM: 143}
STOP_ATTEMPTS = 3           # a stop command whose answer was garbled is sent again

Command = Tuple[int, int]   # (address, command id)

DESCRIPTION = """\
Read the stream of sample frames that devices send on the bus: optionally
send a command that starts it (--start), read frames for --frames N or
--seconds S or until Ctrl-C, record them (--out), and send a command that
stops it (--stop, sent also after Ctrl-C or a failure, so that the tool
never leaves a device streaming).

While standard error is a terminal it shows a live plot of the latest
samples of each tag and a status line (frames, rate, lost, damaged). At the
end, one summary line goes to standard error.

Replies to --start and --stop are matched as with --match-reply (always, in
this subcommand): a stream frame that comes while one of them waits for its
answer is read as a frame, not taken for the answer, and a repeated answer
is dropped. With several streams on the bus, --stream-tags reads only those
of the tags named."""

EXIT_STATUS_HELP = """\
exit status:
  0    success: the frames were read and --stop (if given) was done
  1    the output file cannot be written; or an unexpected failure (a bug)
  2    wrong arguments (also an unsupported --rate, a --timeout out of
       range), or the output file cannot be created
  3    BUSY: the device can't execute --start or --stop now
  4    the device answered --start or --stop with a signal other than an
       acknowledgement, such as ACN (no such command)
  5    no response, DSC: no device at the address of --start or --stop
  6    exchange error: a broken or unexpected reply (NAK, COL, UND, EER)
  7    port error: the port can't be opened or fails (also while reading),
       another program has claimed it, or its driver has no --low-latency
       mode
  130  interrupted (Ctrl-C), after the summary; 143 for SIGTERM"""

EPILOG = """\
example, on the emulated default bus (device 3 streams 50 frames/s):
  pytavik stream --start "3 0x40" --stop "3 0x41" --seconds 5 --out run.csv

files (--out): NAME.csv holds one row per sample, after a header row:
time_s,tag,frame,index,value. NAME.jsonl holds one JSON object per frame:
{"time_s": 0.021, "tag": 5, "frame": 1, "samples": [2000, 2016, ...]}.
"-" writes those JSON lines on stdout. time_s counts seconds from the start
of reading; frame is the link's running frame number.

counts: lost are the frames missing between the first frame and the last,
from the frames' 2-bit sequence numbers (exact up to 2 in a row; damaged
frames are lost too); damaged are frames that failed their check.

with --json, stdout gets the summary as one object: {"frames": N,
"samples": N, "lost": N, "damaged": N, "seconds": S, "rate": FPS} (after
the frames, with --out -); on failure {"error": CODE, "message": TEXT}
(CODE: a signal such as "DSC", "PORT", "USAGE" or "WRITE").

numbers are decimal or 0x hex: ADDRESS and COMMAND 0..255.

""" + EXIT_STATUS_HELP


# ------------------------------------------------------------ argument types

def simple_command(text: str) -> Command:
    """``"3 0x40"``: the address and the id of a command without argument."""
    parts = text.replace(",", " ").split()
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(
            "%r is not \"ADDRESS COMMAND\" (two numbers, such as \"3 0x40\")" % text)
    return (a.parse_number(parts[0], 0, 255), a.parse_number(parts[1], 0, 255))


def frame_count(text: str) -> int:
    value = a.parse_number(text, 0, 2**62)
    if value < 1:
        raise argparse.ArgumentTypeError("%s frames: give 1 or more (or leave --frames out to read "
                                         "until Ctrl-C or --seconds)" % text)
    return value


def output(text: str) -> str:
    if recording.format_of(text) is None:
        raise argparse.ArgumentTypeError(
            "%r: the file name must end in .csv or .jsonl, or be - for stdout" % text)
    return text


simple_command.__name__ = "ADDRESS COMMAND"
frame_count.__name__ = "frame count"
output.__name__ = "file"


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(p, DESCRIPTION, EPILOG)
    a.add_bus_options(p, json_help="print the summary as one JSON object on stdout (see below)")
    a.add_stream_tags(p)
    p.add_argument("--start", type=simple_command, metavar='"ADDRESS COMMAND"',
                   help='send this command (no argument) before reading, such as "3 0x40"')
    p.add_argument("--stop", type=simple_command, metavar='"ADDRESS COMMAND"',
                   help='send this command at the end, also after Ctrl-C or a failure, such as "3 0x41"')
    p.add_argument("--frames", type=frame_count, metavar="N", help="end after N frames")
    p.add_argument("--seconds", type=a.seconds, metavar="S", help="end after S seconds")
    p.add_argument("--out", type=output, metavar="FILE",
                   help="record every frame to FILE.csv or FILE.jsonl, or - for JSON lines on stdout")


# ------------------------------------------------------------ the run

class _Named(Failure):
    """A failure of the --start or --stop command: its line names the option."""

    def __init__(self, option: str, command: Command, failure: Failure):
        super().__init__(failure.status, failure.code, failure.message, failure.hint, failure.signal)
        self.prefix = "%s %d 0x%02x" % (option, command[0], command[1])

    def line(self) -> str:
        return "%s: %s" % (self.prefix, super().line())


def _write_failure(name: str, error: OSError) -> Failure:
    return Failure(EXIT_WRITE, "WRITE", "cannot write %s: %s" % (name, error.strerror or error))


def _print_error(failure: Failure) -> None:
    print("pytavik: " + failure.line(), file=sys.stderr, flush=True)


class _Run:
    def __init__(self, args: argparse.Namespace, pytavik: Any):
        self.args = args
        self.pytavik = pytavik
        self.signal: Optional[int] = None
        self.reader: Optional[StreamReader] = None

    # -- signals: they end the reading, nothing else ---------------------

    def _on_signal(self, signum: int, frame: Any) -> None:
        if self.signal is None:
            self.signal = signum
        if self.reader is not None:
            self.reader.stop()

    def _catch_signals(self) -> Dict[int, Any]:
        previous: Dict[int, Any] = {}
        for signum in SIGNAL_STATUS:
            try:
                if signal.getsignal(signum) == signal.SIG_IGN:
                    continue   # ignored, as in a background job: stays ignored
                previous[signum] = signal.signal(signum, self._on_signal)
            except ValueError:  # not the main thread: nothing to catch
                pass
        return previous

    # -- commands ----------------------------------------------------------

    def command(self, link: RS485, option: str, cmd: Command, attempts: int = 1) -> None:
        """Send a simple command; raise a Failure unless it is DONE."""
        address, cmd_id = cmd
        hints = {"DSC": "no device at address %d?" % address, "ACN": "no such command"}
        for attempt in range(1, attempts + 1):
            try:
                result = session.exchange(self.args, self.pytavik, link,
                                           lambda: link.sendSimpleCommand(address, cmd_id), hints)
            except Failure as f:
                # A garbled answer (a damaged one, say) is worth another try.
                if f.code in ("PORT", "USAGE", "ACN") or attempt == attempts:
                    raise _Named(option, cmd, f) from None
                continue
            if result == self.pytavik.RS485.BUSY:
                from .. import codes   # the extension is loaded by now

                busy = session.signal_failure(self.pytavik, codes.ACW, {})
                raise _Named(option, cmd, Failure(EXIT_BUSY, busy.code, busy.message, signal=True))
            return

    # -- the whole run -----------------------------------------------------

    def run(self) -> int:
        args, pytavik = self.args, self.pytavik
        try:
            recorder = recording.open_recorder(args.out) if args.out else None
        except OSError as e:
            return session.report_failure(
                Failure(EXIT_USAGE, "USAGE", "cannot write %s: %s" % (args.out, e.strerror or e)), args.json)
        failures: List[Failure] = []
        broken_pipe = False
        try:
            try:
                link = session.open_link(args, pytavik)
            except Failure as f:
                return session.report_failure(f, args.json)
            previous = self._catch_signals()
            try:
                broken_pipe = self.stream(link, recorder, failures)
            finally:
                if args.stop:
                    try:
                        self.command(link, "--stop", args.stop, STOP_ATTEMPTS)
                    except Failure as f:
                        failures.append(f)
                link.close()   # the terminal's settings come back at once
                for signum, handler in previous.items():
                    signal.signal(signum, handler)
        finally:
            if recorder is not None:
                try:
                    recorder.close()
                except BrokenPipeError:
                    broken_pipe = True
                except OSError as e:
                    failures.append(_write_failure(args.out, e))
        return self.finish(failures, broken_pipe)

    def stream(self, link: RS485, recorder: Optional[recording.Recorder], failures: List[Failure]) -> bool:
        """Send --start, then read, record and show frames until the end.
        Failures go to ``failures``; returns whether stdout's reader has gone."""
        args = self.args
        view = None
        if sys.stderr.isatty() and not (args.out == recording.STDOUT and sys.stdout.isatty()):
            view = LiveView(sys.stderr)
        reader = self.reader = StreamReader(link, frames=args.frames, seconds=args.seconds)
        if view is not None:
            reader.idle = lambda: view.refresh(reader.figures)
        if self.signal is not None:
            reader.stop()
        frames = iter(reader)
        try:
            if args.start:
                self.command(link, "--start", args.start)
            while True:
                frame = session.checked(args, self.pytavik, lambda: next(frames, None), {})
                if frame is None:
                    return False
                if recorder is not None:
                    recorder.write(frame)
                if view is not None:
                    view.add(frame)
                    view.refresh(reader.figures)
        except Failure as f:
            failures.append(f)
        except BrokenPipeError:
            return True
        except OSError as e:
            failures.append(_write_failure(args.out, e))
        finally:
            if view is not None:
                view.close(reader.figures)
        return False

    def finish(self, failures: List[Failure], broken_pipe: bool) -> int:
        """The summary, the failures, and the exit status."""
        args, reader = self.args, self.reader
        read = reader is not None and reader.started
        if reader is not None and read:
            print("pytavik stream: " + reader.figures.line(), file=sys.stderr, flush=True)
            if not reader.figures.frames and not args.start and not reader.figures.damaged:
                print("pytavik stream: no frame came: if the device streams only once told to, give "
                      "--start \"ADDRESS COMMAND\" (and --stop)", file=sys.stderr, flush=True)
        if args.start and not args.stop:
            print("pytavik stream: warning: the device at address %d keeps streaming: give --stop "
                  "\"ADDRESS COMMAND\" to stop it at the end" % args.start[0], file=sys.stderr, flush=True)
        if broken_pipe:
            raise BrokenPipeError   # the command line ends quietly with status 141
        if failures:
            first = failures[0]
            if args.json:
                print(json.dumps({"error": first.code, "message": first.message}), flush=True)
            for failure in failures:
                _print_error(failure)
            return first.status
        if args.json and reader is not None and read:
            print(json.dumps(reader.figures.as_dict()), flush=True)
        if self.signal is not None:
            return SIGNAL_STATUS[self.signal]
        return EXIT_OK


def run(args: argparse.Namespace) -> int:
    import pytavik

    a.apply_defaults(args)
    # The run's only exchanges, --start and --stop, are answered by signals,
    # which matching never refuses; with it, a stream frame that comes while
    # one of them waits is kept for the reader instead of being taken for
    # (and garbling) the answer.
    args.match_reply = True
    return _Run(args, pytavik).run()
