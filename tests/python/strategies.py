"""Hypothesis strategies for the property tests: the arguments a Python
caller may pass (numbers, objects that are no numbers, every kind of buffer)
and the bytes a line may bring back (frames, signals, garbage, in pieces)."""
import array
import ctypes

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

from frames import data_reply, signal_reply, slip

# Reproducible in CI: the same examples on every run, and nothing kept
# between runs.
PROPERTIES = settings(derandomize=True, database=None, deadline=None,
                      suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


class Index:
    """An object that is no int but converts to one (operator.index)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "Index(%d)" % self.value


# ------------------------------------------------------------- numbers

# Numbers every integer parameter takes, and numbers near or past the ends
# of the address (0..2**32-1) and command and argument (-2**31..2**31-1)
# ranges.
common = st.one_of(st.integers(0, 255), st.integers(0, 2**31 - 1),
                   st.sampled_from([0, 1, 127, 128, 255, 256, 257, 0xFFFF, 0x10000, 2**31 - 1]))
EDGES = [2**31, 2**32 - 1, 2**32, -1, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**32, 2**64]
plain_integers = st.one_of(common, common, common, common, st.integers(-2**31, -1),
                           st.sampled_from(EDGES), st.integers())
integers = st.one_of(plain_integers, st.booleans(), plain_integers.map(Index))
not_numbers = st.one_of(st.floats(), st.none(), st.text(max_size=3), st.binary(max_size=3),
                        st.just([1]), st.just(1j))
# Mostly numbers, so that most calls get through to the line.
numbers = st.one_of(*[integers] * 6, not_numbers)

# -------------------------------------------------------------- buffers

# Bytes with the two that SLIP escapes, END and ESC, often among them.
octets = st.one_of(st.sampled_from([0xC0, 0xDB]), st.integers(0, 255))


def blobs(max_size):
    return st.lists(octets, max_size=max_size).map(bytes)


# Lengths around the limits: a raw request of 128 bytes, a data block of
# 126, a frame of 128 once escaped.
contents = st.one_of(blobs(8), blobs(70), st.integers(56, 140).flatmap(
    lambda n: st.lists(octets, min_size=n, max_size=n).map(bytes)))

TYPECODES = "bBhHiIlLqQfd"


@st.composite
def arrays(draw):
    code = draw(st.sampled_from(TYPECODES))
    size = array.array(code).itemsize
    raw = draw(contents)
    a = array.array(code)
    a.frombytes(raw[:len(raw) // size * size])
    return a


@st.composite
def sliced_views(draw):
    """A slice of a memoryview: offset, strided, reversed."""
    base = draw(st.one_of(contents, arrays()))
    view = memoryview(base)
    n = len(view)
    start = draw(st.integers(-n - 2, n + 2))
    stop = draw(st.integers(-n - 2, n + 2))
    step = draw(st.sampled_from([1, 1, 2, 3, -1, -2]))
    return view[start:stop:step]


@st.composite
def shaped_views(draw):
    """A multi-dimensional view, or one without dimensions."""
    fmt = draw(st.sampled_from("BbHid"))
    size = array.array(fmt).itemsize
    shape = draw(st.lists(st.integers(1, 4), min_size=0, max_size=3))
    count = 1
    for d in shape:
        count *= d
    raw = draw(st.binary(min_size=count * size, max_size=count * size))
    return memoryview(raw).cast(fmt, shape=shape)


class Pair(ctypes.Structure):
    _fields_ = [("low", ctypes.c_uint8), ("high", ctypes.c_uint16)]


CTYPES = [ctypes.c_uint8, ctypes.c_int16, ctypes.c_uint32, ctypes.c_double, Pair]


@st.composite
def ctypes_objects(draw):
    """ctypes arrays (one or two dimensions), structures and scalars, whose
    formats name byte order and padding."""
    kind = draw(st.sampled_from(CTYPES))
    shape = draw(st.lists(st.integers(1, 6), max_size=2))
    for n in reversed(shape):
        kind = kind * n
    obj = kind()
    raw = draw(st.binary(min_size=ctypes.sizeof(obj), max_size=ctypes.sizeof(obj)))
    ctypes.memmove(ctypes.addressof(obj), raw, len(raw))
    return obj


buffers = st.one_of(contents, contents.map(bytearray), contents.map(memoryview),
                    arrays(), sliced_views(), shaped_views(), ctypes_objects())
not_buffers = st.one_of(st.none(), st.integers(0, 300), st.text(max_size=4), st.just([1, 2]),
                        st.floats())
# Mostly buffers, so that most calls get through to the line.
buffer_arguments = st.one_of(buffers, buffers, buffers, not_buffers)

# --------------------------------------------------------------- replies

LISTED = [0x87, 0xA5, 0xB4, 0xC3, 0xD2, 0x84, 0x96, 0x86, 0x90, 0x83]
signals = st.one_of(st.sampled_from(LISTED), st.integers(0x80, 0xFF)).map(signal_reply)
# Mostly as long as some method wants (0 to 3 data bytes, 31 for blocks).
data_frames = st.builds(data_reply, st.one_of(blobs(4), blobs(4), blobs(40), st.just(bytes(range(31)))),
                        st.binary(min_size=2, max_size=2))


@st.composite
def damaged_frames(draw):
    """A data frame with one byte changed."""
    frame = bytearray(draw(data_frames))
    at = draw(st.integers(0, len(frame) - 1))
    frame[at] ^= draw(st.integers(1, 255))
    return bytes(frame)


# Frames that pass their CRC test but are too short to hold data.
short_frames = st.sampled_from([b"\x00\xc0", b"\xdb\xc0", b"\x01\x07\xc0", b"\xdb\xdc\xc0"])
garbage = st.lists(st.one_of(st.sampled_from([0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0x80, 0x84]),
                             st.integers(0, 255)), max_size=20).map(bytes)
ends = st.integers(1, 6).map(lambda n: b"\xc0" * n)
overlong = st.integers(100, 200).map(lambda n: b"\x55" * n)


def frame_of(length, escaped):
    """A valid data frame whose bytes before its END number length on the
    line, escaped of them being escapes."""
    for header in range(256):
        frame = data_reply(b"\xdb" * escaped + b"\x55" * (length - 3 - 2 * escaped), bytes([0, header]))
        if len(frame) == length + 1:
            return frame
    raise AssertionError(length)


# Valid frames about as long as a reply may be: 128 bytes on the line, END
# included, and no more.
longest = st.builds(frame_of, st.sampled_from([126, 127, 128]), st.integers(0, 2))

# What the first END closes decides the call; what follows is ignored (and
# must not disturb the next call).
deciding = st.one_of(data_frames, data_frames, data_frames, signals, signals, damaged_frames(),
                     short_frames, garbage, overlong, longest, st.just(b""))
following = st.lists(st.one_of(data_frames, signals, garbage, ends, overlong), max_size=2)
leads = st.one_of(st.just(b""), st.just(b""), ends)


@st.composite
def replies(draw, fitting):
    """Reply bytes, the deciding frame as often one of fitting (frames that
    answer the call as it asks) as anything else."""
    first = draw(fitting if draw(st.booleans()) else deciding)
    return draw(leads) + first + b"".join(draw(following))


@st.composite
def in_pieces(draw, reply):
    """The reply cut into pieces with gaps of up to 3 ms between them."""
    cuts = sorted(set(draw(st.lists(st.integers(1, max(1, len(reply) - 1)), max_size=4))))
    pieces, last = [], 0
    for cut in cuts + [len(reply)]:
        if cut > last:
            if pieces:
                pieces.append(draw(st.sampled_from([0, 0.5, 1, 3])))
            pieces.append(reply[last:cut])
            last = cut
    return pieces


# ---------------------------------------------------------------- streams


@st.composite
def stream_frames(draw):
    """A stream frame: header (tag and sequence number), a byte the reader
    passes over, 16-bit samples, CRC, END."""
    header = draw(st.integers(0, 255))
    samples = draw(st.one_of(st.binary(max_size=16), st.binary(min_size=118, max_size=126)))
    return slip(bytes([header, draw(st.integers(0, 255))]) + samples)


stream_parts = st.one_of(stream_frames(), stream_frames(), stream_frames().map(
    lambda f: f[:-2] + bytes([f[-2] ^ 0x01]) + f[-1:]), garbage, ends, overlong, short_frames)
streams = st.lists(stream_parts, max_size=5).map(b"".join)
