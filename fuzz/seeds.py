#!/usr/bin/env python3
"""Writes the committed seed corpus, fuzz/seeds/HARNESS/NAME, from the cases below.

Run it after changing a harness's input layout (the layouts are described at the
top of each *_fuzz.cpp): python3 fuzz/seeds.py.  Each seed is the harness's
front stream (its fields, then the device's pieces or the stream's operations)
followed by its back stream (one decision per system call, last byte first)."""

import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
import frames  # noqa: E402  the tests' own frame codec

END, ESC = 0xC0, 0xDB
HERE = pathlib.Path(__file__).resolve().parent / "seeds"


def frame(payload):
    """payload, its CRC, escaped, END."""
    return list(frames.slip(payload))


def data_reply(data, header=(0x01, 0x02)):
    return frame(list(header) + list(data))


def seed(front, decisions=(), padding=16):
    """front stream, then the decisions, taken from the back: the first one is
    the last byte.  Zero decisions (the plain outcome) pad the back so that
    calls beyond those listed do not eat into the front."""
    return bytes(front) + bytes(padding) + bytes(reversed(decisions))


# ---- codec: the input is decoded, and also encoded as a payload.
codec = {
    "request": [0x01, 0x02, 0x1B, END],
    "escaped_end": [ESC, 0xDC],
    "mark_survives": [ESC, 0x41, 0xDC],
    "trailing_esc": [0x41, ESC],
    "data_reply": data_reply([0x2A]),
    "signal": [0x87, END],
    "stream_frame": [0x25, 0x00, ESC, 0xDC, 0x00, 0x6D, END],
    "digits": list(b"123456789"),
}


# ---- stream: header, sample count, value seed, then operations.
def arrive(data):
    ops = []
    data = list(data)
    while data:
        chunk, data = data[:63], data[63:]
        ops += [len(chunk) << 2] + chunk
    return ops


READ = [0x01]
STOP = [0x00]


def read_into(capacity):
    return [0x02, capacity]


RESET = [0x03]


def stream_frame(tag, seq, samples, second=0x00):
    payload = [tag | seq << 5, second]
    for s in samples:
        payload += [s & 0xFF, s >> 8]
    return frame(payload)


f1 = [0x25, 0x00, 0x34, 0x12, 0x53, END]
f3 = [0x65, 0x00, 0x78, 0x56, 0xB4, END]
f0 = [0x05, 0x00, 0xBC, 0x9A, 0x32, END]
largest = stream_frame(5, 1, [0x0102] * 62)
assert len(largest) == 128
head = [0x25, 8, 0x11]  # the closing frame: tag 5, sequence 1, 8 samples

stream = {
    "one_frame": head + arrive(f1) + READ + STOP,
    "three_in_one_read": head + arrive(f1 + f3 + f0) + READ * 4 + STOP,
    "escaped_end": head + arrive([0x25, 0x00, ESC, 0xDC, 0x00, 0x6D, END]) + READ + STOP,
    "bad_crc_then_good": head + arrive([0x25, 0x00, 0x34, 0x12, 0x54, END] + f3) + READ * 2 + STOP,
    "held_until_end": head + arrive(stream_frame(5, 1, range(9))[:20]) + READ
    + arrive(stream_frame(5, 1, range(9))[20:]) + READ + STOP,
    "largest": [0x7F, 62, 0x42] + arrive(largest + f3) + READ * 2 + STOP,
    "master_hangup_after_frames": head + arrive(f1 + f3) + [0x07] + READ * 4 + STOP,
    "terminal_hangup_after_frames": head + arrive(f1 + f3) + [0x0B] + READ * 4 + STOP,
    "small_destinations": head + arrive(f1 + stream_frame(5, 2, [1, 2, 3])) + [(1 << 2) | 3]
    + read_into(3) + STOP,
    "noise_then_frame": head + arrive([0x55] * 130 + f1) + READ * 4 + STOP,
    "leading_ends": head + arrive([END, END] + f1 + [END] + f3) + READ * 3 + STOP,
    "reset_and_wrap": head + arrive(f1 + f3) + READ + RESET + arrive(f0 + f1) + READ * 3 + STOP,
    "short_frames": head + arrive([END, 0x00, END, 0x01, 0x07, END] + f1) + READ * 4 + STOP,
    # partial reads of 5 and 1 bytes, an EINTR, an EIO
    "failing_reads": (head + arrive(f1 + f3 + f0) + READ * 6 + STOP, [5, 1, 0xE0, 0xF8]),
}


# ---- transaction: request, replymax, stale bytes, second exchange, pieces.
def exchange(request=(0x01, 0x02), pieces=(), replymax=128, stale=(), second=(0x05, 0x10, 3, 0x17),
             echo=False, window=0):
    """window: index into the harness's silence windows (10, 1, 3, 25, 100 ms)."""
    front = [len(request)] + list(request) + [replymax] + [len(stale)] + list(stale) + list(second)
    front += [int(echo) | window << 1]
    for delay, content in pieces:
        if content in ("master hang-up", "terminal hang-up"):
            front += [delay, 0xF0 if content == "master hang-up" else 0xF8]
        else:
            front += [delay, len(content)] + list(content)
    return front + [0, 0xC0]  # then silence


ms = 10  # delay steps of 0.1 ms
reply2a = data_reply([0x2A])
transaction = {
    "data": exchange(pieces=[(5, reply2a)]),
    "two_pieces": exchange(pieces=[(5, reply2a[:2]), (2 * ms, reply2a[2:])]),
    "leading_ends_signal": exchange(pieces=[(5, [END, END, 0x87, END])]),
    "bytes_after_end": exchange(pieces=[(5, reply2a + [0x55, 0x66])]),
    "silence": exchange(),
    "stops_before_end": exchange(pieces=[(5, reply2a[:2])]),
    "no_end_in_128": exchange(pieces=[(5, [0x55] * 100), (5, [0x55] * 40)]),
    "not_signals": exchange(pieces=[(5, [0x80, END])]),
    "escaped_signal": exchange(pieces=[(5, [ESC, 0xDC, END])]),
    "too_short": exchange(pieces=[(5, [0x01, 0x07, END])]),
    "cut_to_replymax": exchange(pieces=[(5, data_reply([1, 2, 3, 4, 5]))], replymax=2),
    "stale_before": exchange(pieces=[(5, [0x87, END])], stale=reply2a),
    "echo": exchange(pieces=[(0, frame([0x01, 0x02])), (5, reply2a)]),
    "master_hangup": exchange(pieces=[(5, reply2a[:2]), (5, "master hang-up")]),
    "terminal_hangup": exchange(pieces=[(5, "terminal hang-up")]),
    # an END every 5 ms for 350 ms, with plain decisions for all the calls
    "babbling_ends": (exchange(pieces=[(50, [END])] * 70), [], 160),
    "too_long_request": exchange(request=[END] * 70),
    "largest": exchange(request=list(range(0x20, 0x20 + 62)),
                        pieces=[(5, data_reply([(i * 5) % 0xBF for i in range(124)]))]),
    "echo_then_reply": exchange(pieces=[(0, frame([0x01, 0x02])), (5, reply2a)], echo=True),
    "echo_differs": exchange(pieces=[(0, frame([0x01, 0x03]))], echo=True),
    "window_1ms": exchange(pieces=[(5, reply2a[:2]), (5, reply2a[2:])], window=1),
    "window_100ms": exchange(pieces=[(5, reply2a[:2]), (200, reply2a[2:])], window=4),
    # tcflush, write (a part), write (EINTR), write (the rest), TIOCOUTQ is
    # not a decision, tcdrain, then a wait interrupted
    "partial_write_eintr": (exchange(pieces=[(5, reply2a)]), [0, 0xC1, 0xE0, 0, 0, 0xF0]),
    # tcflush, write (EAGAIN: the output stalls 140 ms), then no output
    "stalled_output": (exchange(request=list(range(1, 40)), pieces=[(5, reply2a)]), [0, 0xF7]),
    # tcflush, write, tcdrain, wait, read (2 bytes), read (EAGAIN), wait, read
    "short_reads": (exchange(pieces=[(5, reply2a)]), [0, 0, 0, 0, 2, 0, 0, 0]),
}


# ---- telnet: byte 0 cuts the input every that many bytes (0: never), then
# what a server sends.
IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
COM_PORT = 44


def sub(*body):
    return [IAC, SB, COM_PORT, *body, IAC, SE]


telnet = {
    "acceptance": [0, IAC, DO, 0, IAC, WILL, 0, IAC, DO, COM_PORT, IAC, WILL, 1, IAC, WILL, 3],
    "acks": [3] + sub(101, 0, 1, 0xC2, 0) + sub(102, 8) + sub(103, 1) + sub(104, 1) + sub(105, 1)
    + sub(112, 1),
    "refusal": [0, IAC, DONT, COM_PORT, IAC, WONT, 0],
    "reply_with_modem_state": [1] + data_reply([0xFF])[:3] + sub(107, 0x30) + data_reply([0xFF])[3:],
    "doubled_ff": [2, 0x01, IAC, IAC, 0xC0, IAC, IAC, IAC, IAC, 0xDB],
    "ff_in_subnegotiation": [0] + sub(101, 0, IAC, IAC, 0, IAC, IAC) + [0x07],
    "unterminated_sb": [0, IAC, SB, COM_PORT, 107, 0x10, IAC, DO, 1, 0x09],
    "commands": [5, 0x11, IAC, NOP, 0x22, IAC, 242, IAC, SE, 0x33, IAC],
}


def main():
    for name, cases in (("codec", codec), ("stream", stream), ("transaction", transaction),
                        ("telnet", telnet)):
        folder = HERE / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for case, content in cases.items():
            if name in ("codec", "telnet"):
                data = bytes(content)
            elif isinstance(content, tuple):
                data = seed(*content)
            else:
                data = seed(content)
            (folder / case).write_bytes(data)
        print(f"{folder}: {len(cases)} seeds")


if __name__ == "__main__":
    main()
