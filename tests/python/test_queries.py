"""The query methods of RS485: what goes on the wire, what comes back."""
import array

import pytest

import pytavik
from conftest import ACN, GENEROUS, NOD, data_reply, signal_reply, slip, split_doc


# The peer answers at once, but a busy machine may hold it up: a generous window.

@pytest.fixture(scope="module")
def link(peer):
    return pytavik.RS485(peer.path, 115, timeout=GENEROUS)


def exchange(peer, reply, call):
    """Runs call against a device that answers reply; returns the result (or
    the exception raised) and the request frame that went out."""
    peer.answer(reply)
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - the tests judge it
        result = e
    return result, peer.request()


@pytest.mark.parametrize("method", ["askByte", "askWord", "askLong", "askData"])
@pytest.mark.parametrize("args, payload", [
    ((1, 2), b"\x01\x02"),
    ({"address": 1, "command": 2}, b"\x01\x02"),
    ((257, 2), b"\x01\x02"),
    ((1, -1), b"\x01\xff"),
    ((0x1FF, 0x100), b"\xff\x00"),
    ((True, 0xC0), b"\x01\xc0"),
])
def test_request_layout(peer, link, method, args, payload):
    call = getattr(link, method)
    # Any answer will do; silence would cost the whole window.
    _, request = exchange(peer, signal_reply(ACN), lambda: call(**args) if isinstance(args, dict) else call(*args))
    assert request == slip(payload)


@pytest.mark.parametrize("method, reply, expected", [
    ("askByte", data_reply(b"\xff"), 255),
    ("askByte", data_reply(b"\x00"), 0),
    ("askWord", data_reply(b"\x34\x12"), 0x1234),
    ("askWord", data_reply(b"\xff\xff"), 65535),
    ("askLong", data_reply(b"\x00\x00\x80"), -8388608),
    ("askLong", data_reply(b"\xff\xff\x7f"), 8388607),
    ("askLong", data_reply(b"\xff\xff\xff"), -1),
    ("askLong", data_reply(b"\x56\x34\x12"), 1193046),
    ("askData", data_reply(b""), b""),
    ("askData", signal_reply(NOD), b""),
    ("askData", data_reply(bytes(range(31))), bytes(range(31))),
    ("askData", data_reply(b"\xc0\xdb"), b"\xc0\xdb"),
])
def test_results(peer, link, method, reply, expected):
    result, _ = exchange(peer, reply, lambda: getattr(link, method)(3, 4))
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize("method, reply, error, message", [
    ("askByte", data_reply(b"\x01\x02"), pytavik.ErrSignal, "EER"),
    ("askWord", data_reply(b"\x01"), pytavik.ErrSignal, "EER"),
    ("askLong", data_reply(b"\x01\x02"), pytavik.ErrSignal, "EER"),
    ("askByte", signal_reply(ACN), pytavik.ErrSignal, "ACN"),
    ("askWord", signal_reply(NOD), pytavik.ErrSignal, "NOD"),
    ("askLong", None, pytavik.ErrSignal, "DSC"),
    ("askByte", b"\x01\x02\x2a\x98\xc0", pytavik.ErrSignal, "EER"),  # bad CRC
    ("askData", data_reply(bytes(32)), pytavik.ErrSignal, "EER"),
    ("askData", signal_reply(0x81), pytavik.ErrSignal, "EER"),  # unlisted signal
    ("askByte", b"\x00\xc0", pytavik.ErrSignal, "EER"),
    ("askData", b"\x00\xc0", ValueError, "cannot create std::vector larger than max_size()"),
])
def test_refused_outcomes(peer, link, method, reply, error, message):
    result, _ = exchange(peer, reply, lambda: getattr(link, method)(3, 4))
    assert type(result) is error
    assert str(result) == message
    # The link stays usable.
    assert exchange(peer, data_reply(b"\x07"), lambda: link.askByte(3, 4))[0] == 7


@pytest.mark.parametrize("raw", [
    b"\x05\x10",
    bytearray(b"\x05\x10"),
    memoryview(b"\x00\x05\x10")[1:],
    memoryview(b"\x05\x99\x10\x99")[::2],  # not contiguous
    array.array("B", [5, 16]),
], ids=["bytes", "bytearray", "slice", "strided", "array"])
def test_raw_request_forms(peer, link, raw):
    result, request = exchange(peer, data_reply(b"ok"), lambda: link.askRaw(raw))
    assert result == b"ok"
    assert request == slip(b"\x05\x10")


@pytest.mark.parametrize("raw, payload", [
    (array.array("H", [0x0201, 0x0403]), b"\x01\x02\x03\x04"),
    (memoryview(bytes(range(6))).cast("B", shape=[2, 3]), bytes(range(6))),
    (memoryview(b"\x01\x02\x03")[::-1], b"\x03\x02\x01"),
    (b"", b""),
])
def test_raw_request_takes_whole_content_in_order(peer, link, raw, payload):
    _, request = exchange(peer, data_reply(b""), lambda: link.askRaw(raw))
    assert request == slip(payload)


@pytest.mark.parametrize("reply, expected", [
    (data_reply(b"\x01\x02\x03"), b"\x01\x02\x03"),
    (data_reply(bytes(31)), bytes(31)),
])
def test_raw_results(peer, link, reply, expected):
    assert exchange(peer, reply, lambda: link.askRaw(b"\x01\x02"))[0] == expected


@pytest.mark.parametrize("reply, error, message", [
    (signal_reply(NOD), pytavik.ErrSignal, "NOD"),
    (data_reply(bytes(32)), pytavik.ErrSignal, "EER"),
    (b"\x01\x07\xc0", ValueError, "cannot create std::vector larger than max_size()"),
])
def test_raw_refused_outcomes(peer, link, reply, error, message):
    result, _ = exchange(peer, reply, lambda: link.askRaw(b"\x01\x02"))
    assert type(result) is error and str(result) == message


def assert_nothing_sent(peer, link):
    """The next request the peer sees is the one made here."""
    result, request = exchange(peer, data_reply(b"\x2a"), lambda: link.askByte(9, 9))
    assert (result, request) == (42, slip(b"\x09\x09"))


@pytest.mark.parametrize("call", [
    lambda x: x.askByte(-1, 2),
    lambda x: x.askByte(2**32, 2),
    lambda x: x.askByte(1, 2**31),
    lambda x: x.askByte(1, -2**31 - 1),
    lambda x: x.askByte(1.0, 2),
    lambda x: x.askWord(1, 2.0),
    lambda x: x.askLong("1", 2),
    lambda x: x.askData(None, 2),
    lambda x: x.askRaw(42),
    lambda x: x.askRaw(None),
    lambda x: x.askRaw("abc"),
    lambda x: x.askByte(1),
], ids=["negative address", "address 2**32", "command 2**31", "command below int",
        "float address", "float command", "str address", "None address",
        "raw int", "raw None", "raw str", "missing argument"])
def test_bad_arguments_raise_type_error_and_send_nothing(peer, link, call):
    with pytest.raises(TypeError):
        call(link)
    assert_nothing_sent(peer, link)


@pytest.mark.parametrize("call, given", [
    (lambda x: x.askByte(-1, 2), "address must be an int from 0 to 4294967295, not -1"),
    (lambda x: x.askWord(2**32, 2), "address must be an int from 0 to 4294967295, not 4294967296"),
    (lambda x: x.askLong(1, -2**63), "command must be an int from -2147483648 to 2147483647, "
                                     "not -9223372036854775808"),
    (lambda x: x.askData(1, 2**70), "command must be an int from -2147483648 to 2147483647, "
                                    "not 1180591620717411303424"),
    (lambda x: x.askByte(1.0, 2), "address must be an int from 0 to 4294967295, not float"),
], ids=["negative", "too large", "most negative", "far too large", "float"])
def test_a_refused_argument_is_named_with_what_was_given(peer, link, call, given):
    """An int out of range is shown as its value, anything else as its type."""
    with pytest.raises(TypeError) as raised:
        call(link)
    assert str(raised.value).endswith("(): " + given)
    assert_nothing_sent(peer, link)


@pytest.mark.parametrize("raw", [
    bytes(129),
    b"\xc0" * 64,  # escaped, these alone fill the 128-byte frame
    b"\x01" * 127,
], ids=["longer than the buffer", "escapes overflow the frame", "CRC and END overflow"])
def test_oversize_raw_request_is_refused_unsent(peer, link, raw):
    with pytest.raises(ValueError, match="128-byte"):
        link.askRaw(raw)
    assert_nothing_sent(peer, link)


def test_largest_raw_requests_fit(peer, link):
    for raw in (b"\xc0" * 62, b"\x01" * 126):
        result, request = exchange(peer, data_reply(b""), lambda: link.askRaw(raw))
        assert result == b"" and request == slip(raw)


def test_index_objects_are_accepted(peer, link):
    class Index:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

    _, request = exchange(peer, data_reply(b"\x01"), lambda: link.askByte(Index(5), Index(6)))
    assert request == slip(b"\x05\x06")


DOCS = {
    "askByte": "\nAsk the device for a byte of data.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tThe 8-bit unsigned integer value associated with the command id.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\naskWord, askLong\n",
    "askWord": "\nAsk the device for a word of data.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tThe 16-bit unsigned integer value associated with the command id.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\naskByte, askLong\n",
    "askLong": "\nAsk the device for a double word of data.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tThe 24-bit signed integer value associated with the command id.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\naskByte, askWord\n",
    "askData": "\nAsk the device for a variable length data.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nbytes\n\tThe data associated with the command id.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n",
    "askRaw": "\nAsk the device for a variable length data using raw encoded command.\n\nYou are discouraged to use this function in your code. The only case when the\nfunction can be useful is implementing tools similar to ``quorvel``.\n\nParameters\n----------\nbytes : bytes\n\tThe bytes to be send to the device. The bytes must be in a correct\n\tprocotol format, including the device address and the command id. The SLIP\n\tencoding are performed by the library.\n\nReturns\n-------\nbytes\n\tThe data associated with the request.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n",
}


@pytest.mark.parametrize("name", list(DOCS))
def test_docstrings(name):
    signature, text = split_doc(getattr(pytavik.RS485, name))
    assert text == DOCS[name]
    arguments = "bytes: Buffer" if name == "askRaw" else "address: int, command: int"
    assert signature.startswith(f"{name}(self: pytavik.RS485, ")
    assert signature.endswith(("-> int", "-> bytes"))
    assert arguments.split(":")[0] in signature


def test_methods_registered_in_order():
    names = [n for n in vars(pytavik.RS485) if not n.startswith("_")]
    assert names[:9] == ["askByte", "askWord", "askLong", "askData", "askRaw",
                         "sendSimpleCommand", "sendByteCommand", "sendWordCommand", "sendData"]
