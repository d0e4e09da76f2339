"""The command methods of RS485: what goes on the wire, what comes back."""
import array

import pytest

import pytavik
from conftest import ACK, ACN, ACW, ACY, NOD, data_reply, signal_reply, slip, split_doc
from test_queries import GENEROUS, assert_nothing_sent, exchange


@pytest.fixture(scope="module")
def link(peer):
    return pytavik.RS485(peer.path, 230, timeout=GENEROUS)


@pytest.mark.parametrize("call, payload", [
    (lambda x: x.sendSimpleCommand(1, 2), b"\x01\x02"),
    (lambda x: x.sendSimpleCommand(address=1, command=2), b"\x01\x02"),
    (lambda x: x.sendSimpleCommand(257, -1), b"\x01\xff"),
    (lambda x: x.sendByteCommand(1, 2, 44), b"\x01\x02\x2c"),
    (lambda x: x.sendByteCommand(1, 2, 300), b"\x01\x02\x2c"),
    (lambda x: x.sendByteCommand(1, 2, -1), b"\x01\x02\xff"),
    (lambda x: x.sendByteCommand(1, 2, 0xFF), b"\x01\x02\xff"),
    (lambda x: x.sendByteCommand(address=1, command=2, argument=0xC0), b"\x01\x02\xc0"),
    (lambda x: x.sendWordCommand(1, 2, 0x1234), b"\x01\x02\x34\x12"),
    (lambda x: x.sendWordCommand(1, 2, 70000), b"\x01\x02\x70\x11"),
    (lambda x: x.sendWordCommand(1, 2, 4464), b"\x01\x02\x70\x11"),
    (lambda x: x.sendWordCommand(1, 2, -1), b"\x01\x02\xff\xff"),
    (lambda x: x.sendWordCommand(1, 2, -2**31), b"\x01\x02\x00\x00"),
    (lambda x: x.sendData(1, b"\xaa\xbb\xcc"), b"\x01\x03\xaa\xbb\xcc"),
    (lambda x: x.sendData(address=1, bytes=b"\xaa"), b"\x01\x01\xaa"),
    (lambda x: x.sendData(1, b""), b"\x01\x00"),
    (lambda x: x.sendData(1, bytearray(b"\xaa")), b"\x01\x01\xaa"),
    (lambda x: x.sendData(1, memoryview(b"\x00\xaa")[1:]), b"\x01\x01\xaa"),
    (lambda x: x.sendData(1, array.array("H", [0xBBAA])), b"\x01\x02\xaa\xbb"),
    (lambda x: x.sendData(1, memoryview(b"a-b-c")[::2]), b"\x01\x03abc"),
    (lambda x: x.sendData(1, bytes(range(124))), b"\x01\x7c" + bytes(range(124))),
])
def test_request_layout(peer, link, call, payload):
    result, request = exchange(peer, signal_reply(ACK), lambda: call(link))
    assert result == pytavik.RS485.DONE
    assert request == slip(payload)


@pytest.mark.parametrize("reply, expected", [
    (signal_reply(ACK), 0),
    (signal_reply(ACY), 0),
    (signal_reply(ACW), 1),
])
@pytest.mark.parametrize("method, args", [
    ("sendSimpleCommand", (1, 2)),
    ("sendByteCommand", (1, 2, 3)),
    ("sendWordCommand", (1, 2, 3)),
    ("sendData", (1, b"\x01")),
])
def test_answers(peer, link, method, args, reply, expected):
    result, _ = exchange(peer, reply, lambda: getattr(link, method)(*args))
    assert result == expected and type(result) is int


@pytest.mark.parametrize("reply, message", [
    (signal_reply(ACN), "ACN"),
    (signal_reply(NOD), "NOD"),
    (data_reply(b""), "EER"),
    (data_reply(b"\x01"), "EER"),
    (None, "DSC"),
    (b"\x80\xc0", "EER"),
])
@pytest.mark.parametrize("method, args", [
    ("sendSimpleCommand", (1, 2)),
    ("sendData", (1, b"\x01\x02")),
])
def test_refused_answers(peer, link, method, args, reply, message):
    result, _ = exchange(peer, reply, lambda: getattr(link, method)(*args))
    assert type(result) is pytavik.ErrSignal and str(result) == message
    assert exchange(peer, signal_reply(ACW), lambda: link.sendSimpleCommand(1, 2))[0] == 1


@pytest.mark.parametrize("call", [
    lambda x: x.sendByteCommand(1, 2, 2**31),
    lambda x: x.sendByteCommand(1, 2, 1.5),
    lambda x: x.sendWordCommand(1, 2, -2**31 - 1),
    lambda x: x.sendSimpleCommand(-1, 2),
    lambda x: x.sendSimpleCommand(1, "2"),
    lambda x: x.sendData(1, "abc"),
    lambda x: x.sendData(1, None),
    lambda x: x.sendData(1, [1, 2]),
    lambda x: x.sendData(-1, b"\x01"),
], ids=["byte argument 2**31", "float argument", "word argument below int", "negative address",
        "str command", "str data", "None data", "list data", "negative data address"])
def test_bad_arguments_raise_type_error_and_send_nothing(peer, link, call):
    with pytest.raises(TypeError):
        call(link)
    assert_nothing_sent(peer, link)


@pytest.mark.parametrize("data, limit", [
    (bytes(127), "126-byte"),
    (bytes(300), "126-byte"),  # its count's low 8 bits (44) must not be sent instead
    (bytes(125), "128-byte"),  # address, length, 125 bytes, CRC and END: 129 on the line
    (b"\xc0" * 63, "128-byte"),
], ids=["127 bytes", "300 bytes", "125 bytes", "escapes"])
def test_oversize_data_is_refused_unsent(peer, link, data, limit):
    with pytest.raises(ValueError, match=limit):
        link.sendData(1, data)
    assert_nothing_sent(peer, link)


SEND_DOCS = {
    "sendSimpleCommand": "\nSend a nullary command to the device.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\nsendByteCommand, sendWordCommand\n",
    "sendByteCommand": "\nSend an unary command to the device.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\nargument : int\n\tThe argument for the command, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\nsendSimpleCommand, sendWordCommand\n",
    "sendWordCommand": "\nSend an unary command to the device.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\nargument : int\n\tThe argument for the command, 16-bit unsigned integer.\n\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\nsendSimpleCommand, sendByteCommand\n",
    "sendData": "\nSend variable length data to the device.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\nbytes : bytes\n\tThe data to be sent to the device.\n\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n",
}


@pytest.mark.parametrize("name", list(SEND_DOCS))
def test_docstrings(name):
    signature, text = split_doc(getattr(pytavik.RS485, name))
    assert text == SEND_DOCS[name]
    assert signature.startswith(f"{name}(self: pytavik.RS485, address: int, ")
    assert signature.endswith("-> int")
