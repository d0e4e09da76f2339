"""What the module should make of the bytes on the line: the request each
call sends, and what each method returns or raises for any reply.  The
property tests judge the module against these, written from the README and
the frame format, independently of the core."""
import operator

import pytavik
from frames import ACK, ACW, ACY, DSC, EER, END, NOD, crc8, escape, unslip

FRAME_LIMIT = 128   # a request frame on the line, END included
RAW_LIMIT = 128     # askRaw request bytes
DATA_LIMIT = 126    # sendData block bytes
BLOCK_LIMIT = 31    # data bytes askData and askRaw accept

VECTOR_ERROR = "cannot create std::vector larger than max_size()"

# ------------------------------------------------------------- requests


class Refused(Exception):
    """The call must raise this exception type and send nothing."""

    def __init__(self, kind):
        super().__init__(kind.__name__)
        self.kind = kind


def as_int(value, low, high):
    """The integer an argument converts to, or Refused(TypeError): ints,
    bools and objects with __index__ within [low, high]; floats, text,
    None and the rest are refused."""
    if isinstance(value, float):
        raise Refused(TypeError)
    try:
        number = operator.index(value)
    except TypeError:
        raise Refused(TypeError) from None
    if not low <= number <= high:
        raise Refused(TypeError)
    return number


def as_buffer(value):
    """The bytes a buffer argument sends: its whole content in C order."""
    try:
        return memoryview(value).tobytes()
    except TypeError:
        raise Refused(TypeError) from None


def address(value):
    return as_int(value, 0, 2**32 - 1) & 0xFF


def signed(value):
    return as_int(value, -2**31, 2**31 - 1)


def frame_size(payload):
    return len(escape(payload + bytes([crc8(payload)]))) + 1


def framed(payload):
    if frame_size(payload) > FRAME_LIMIT:
        raise Refused(ValueError)
    return payload


def request(method, args):
    """The payload the call method(*args) puts on the line; Refused when it
    must raise instead and send nothing."""
    if method in ("askByte", "askWord", "askLong", "askData", "sendSimpleCommand"):
        a, c = args
        return bytes([address(a), signed(c) & 0xFF])
    if method == "sendByteCommand":
        a, c, arg = args
        head = bytes([address(a), signed(c) & 0xFF])
        return head + bytes([signed(arg) & 0xFF])
    if method == "sendWordCommand":
        a, c, arg = args
        head = bytes([address(a), signed(c) & 0xFF])
        return head + (signed(arg) & 0xFFFF).to_bytes(2, "little")
    if method == "askRaw":
        (raw,) = args
        raw = as_buffer(raw)
        if len(raw) > RAW_LIMIT:
            raise Refused(ValueError)
        return framed(raw)
    if method == "sendData":
        a, data = args
        head = address(a)
        data = as_buffer(data)
        if len(data) > DATA_LIMIT:
            raise Refused(ValueError)
        return framed(bytes([head, len(data)]) + data)
    raise AssertionError(method)


# --------------------------------------------------------------- replies


class Exchange:
    """What one exchange makes of the reply bytes.  outcome: the number of
    data bytes, a signal code, or n - 3 (negative) for a valid frame too
    short to hold data; data: the data bytes; failed: the exchange itself
    ended in silence (DSC) or a damaged reply (EER), which counts in
    failCount (a device sending those codes as signals does not)."""

    def __init__(self, reply):
        self.data, self.failed = b"", False
        rest = reply.lstrip(bytes([END]))
        end = rest.find(END, 0, FRAME_LIMIT)
        if end < 0:
            self.outcome, self.failed = (EER if len(rest) >= FRAME_LIMIT else DSC), True
            return
        decoded = unslip(rest[:end + 1])
        if len(decoded) == 1 and decoded[0] > 0x80:
            self.outcome = decoded[0]
        elif crc8(decoded) != 0:
            self.outcome, self.failed = EER, True
        else:
            self.outcome, self.data = len(decoded) - 3, decoded[2:-1]

    @classmethod
    def silence(cls):
        return cls(b"")


def abbreviation(outcome):
    return pytavik.signals.get(outcome, pytavik.signals[EER])[0]


class Raises:
    """An expected exception: its type, text and (for ErrSignal) code."""

    def __init__(self, kind, text, code=None):
        self.kind, self.text, self.code = kind, text, code

    def __repr__(self):
        return "%s(%r)" % (self.kind.__name__, self.text)

    def matches(self, error):
        if type(error) is not self.kind or str(error) != self.text:
            return False
        if self.kind is pytavik.ErrSignal:
            meaning = pytavik.signals.get(error.code, pytavik.signals[EER])[1]
            return error.code == self.code and error.message == meaning
        return True


def signal_error(outcome):
    code = outcome if 0x80 < outcome <= 0xFF else EER
    return Raises(pytavik.ErrSignal, abbreviation(outcome), code)


def result(method, exchange):
    """What method gives for the exchange: its value, or a Raises."""
    outcome, data = exchange.outcome, exchange.data
    if method in ("askByte", "askWord", "askLong"):
        width = {"askByte": 1, "askWord": 2, "askLong": 3}[method]
        if outcome != width:
            return signal_error(outcome)
        return int.from_bytes(data, "little", signed=method == "askLong")
    if method in ("askData", "askRaw"):
        if method == "askData" and outcome == NOD:
            return b""
        if outcome < 0:
            return Raises(ValueError, VECTOR_ERROR)
        if outcome <= BLOCK_LIMIT:
            return data
        return signal_error(outcome)
    if outcome in (ACK, ACY):
        return pytavik.RS485.DONE
    if outcome == ACW:
        return pytavik.RS485.BUSY
    return signal_error(outcome)


def fails(method, exchange):
    """What the exchange adds to failCount: 1 when it ended in silence or a
    damaged reply, or when method refused an outcome that is no signal (data
    of the wrong length, a frame too short for data); 0 otherwise."""
    if exchange.failed:
        return 1
    refused = isinstance(result(method, exchange), Raises)
    return int(refused and exchange.outcome <= 0x80)


def trace(payload, exchange):
    """The trace text of the exchange of the request payload."""
    text = "-> " + "".join("%02x " % b for b in payload) + "<- "
    if exchange.outcome > 0x80:
        return text + abbreviation(exchange.outcome) + " "
    return text + "".join("%02x " % b for b in exchange.data)
