"""The baseline: what a user would write without pytavik.

The protocol in plain Python over pyserial, written with care: a CRC-8 table,
SLIP escaping with bytes.replace, and per exchange reset_input_buffer, write,
flush (which drains) and reads until END, each waiting at most the 10 ms reply
silence.  A socket:// URL opens pyserial's network port instead (100 ms).  It offers the calls that the benchmark makes, with pytavik's
results: askWord, askData, sendData and readData.
"""

from array import array

import serial

from frames import crc8, decode, encode

END = 0xC0
ACK, ACY, ACW, NOD = 0x87, 0xC3, 0xD2, 0xA5
SILENCE = 0.010
# The reply silence on a network line (socket://), as pytavik's default there.
NETWORK_SILENCE = 0.100


class SignalError(Exception):
    """A signal, a damaged reply or silence where data were asked for."""

    def __init__(self, code):
        super().__init__(hex(code))
        self.code = code


DSC, EER = 0x84, 0x83


class Link:
    def __init__(self, path, timeout=SILENCE):
        """timeout: the reply silence; for a stream, the longest wait for a frame."""
        if "://" in path:
            self.port = serial.serial_for_url(path, 115200, timeout=timeout)
        else:
            self.port = serial.Serial(path, 115200, timeout=timeout)
        self.stream = bytearray()
        self.sequence = 0
        self.frame_number = 0

    def close(self):
        self.port.close()

    def _reply(self):
        """Reads until END; the decoded frame, or None after 10 ms of silence."""
        port = self.port
        got = bytearray()
        while True:
            chunk = port.read(port.in_waiting or 1)
            if not chunk:
                return None
            got += chunk
            if got[0] == END:  # END bytes ahead of the reply carry nothing
                del got[: len(got) - len(got.lstrip(b"\xc0"))]
            end = got.find(b"\xc0")
            if end >= 0:
                return decode(bytes(got[:end]))
            if len(got) >= 128:
                raise SignalError(EER)

    def transaction(self, payload):
        """The reply's data, or SignalError."""
        port = self.port
        port.reset_input_buffer()
        port.write(encode(payload))
        port.flush()
        reply = self._reply()
        if reply is None:
            raise SignalError(DSC)
        if len(reply) == 1 and reply[0] > 0x80:
            raise SignalError(reply[0])
        if len(reply) < 3 or crc8(reply):
            raise SignalError(EER)
        return reply[2:-1]

    def askWord(self, address, command):
        data = self.transaction(bytes((address, command)))
        if len(data) != 2:
            raise SignalError(EER)
        return data[0] | data[1] << 8

    def askData(self, address, command):
        try:
            return self.transaction(bytes((address, command)))
        except SignalError as e:
            if e.code == NOD:
                return b""
            raise

    def sendData(self, address, block):
        try:
            self.transaction(bytes((address, len(block))) + block)
        except SignalError as e:
            if e.code in (ACK, ACY):
                return 0
            if e.code == ACW:
                return 1
            raise
        raise SignalError(EER)  # data where an acknowledgement belongs

    def readData(self):
        """(tag, frameNumber, samples) for the next frame; None when the
        port's timeout passes without one."""
        stream = self.stream
        port = self.port
        while True:
            if stream[:1] == b"\xc0":  # END bytes ahead of a frame carry nothing
                del stream[: len(stream) - len(stream.lstrip(b"\xc0"))]
            end = stream.find(b"\xc0")
            if end >= 0:
                frame = decode(bytes(stream[:end]))
                del stream[: end + 1]
                if len(frame) < 3 or crc8(frame):
                    raise SignalError(EER)
                header = frame[0]
                sequence = header >> 5 & 3
                self.frame_number += (sequence - self.sequence) & 3
                self.sequence = sequence
                samples = array("H")
                samples.frombytes(frame[2 : len(frame) - 1 - (len(frame) - 3) % 2])
                return header & 0x1F, self.frame_number, samples
            chunk = port.read(port.in_waiting or 1)
            if not chunk:
                return None
            stream += chunk
