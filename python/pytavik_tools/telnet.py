"""Telnet as serial device servers speak it: the commands, the options and
the COM-PORT-OPTION (RFC 2217), one model of option negotiation, and the
server's side of it that the emulator's network front uses.

:class:`Options` is what each side has agreed to: it answers a DO, DONT,
WILL or WONT from the peer as RFC 854's rules ask (an option accepted is
acknowledged once; one refused is refused every time; a change to a state
already in force is not answered), so that two parties never loop.
:class:`TelnetServer` is the server's side of a connection with no I/O.
"""

from __future__ import annotations

from typing import Callable, Dict, Iterable, Optional, Set

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
BINARY, ECHO, COM_PORT = 0, 1, 44
# COM-PORT-OPTION commands from the client; the server answers each with
# the command plus SERVER_OFFSET.
SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL = 1, 2, 3, 4, 5
NOTIFY_MODEMSTATE, PURGE_DATA = 7, 12
SERVER_OFFSET = 100

# Longest subnegotiation kept whole; a longer one is consumed and ignored.
MAX_SUBNEGOTIATION = 64


def escape(data: bytes) -> bytes:
    """Data as it goes over Telnet: each 0xFF doubled."""
    return data.replace(b"\xff", b"\xff\xff")


def subnegotiation(command: int, value: bytes) -> bytes:
    """The bytes of a COM-PORT-OPTION subnegotiation."""
    body = bytes((COM_PORT, command)) + value
    return b"\xff\xfa" + escape(body) + b"\xff\xf0"


class Options:
    """The options in force on one Telnet connection, as one party sees them:
    ``ours`` are those this party will enable on its side when asked (DO),
    ``theirs`` those it lets the peer enable (WILL).

    :meth:`answer` takes the peer's DO, DONT, WILL or WONT and returns the
    verb to send back, or None when nothing is to be sent.
    """

    _ANSWERS: Dict[int, int] = {DO: WILL, DONT: WONT, WILL: DO, WONT: DONT}

    def __init__(self, ours: Iterable[int] = (), theirs: Iterable[int] = ()):
        self.ours: Set[int] = set(ours)
        self.theirs: Set[int] = set(theirs)
        self.enabled_ours: Set[int] = set()
        self.enabled_theirs: Set[int] = set()

    def answer(self, verb: int, option: int) -> Optional[int]:
        mine = verb in (DO, DONT)
        accepted = self.ours if mine else self.theirs
        enabled = self.enabled_ours if mine else self.enabled_theirs
        if verb in (DO, WILL):
            if option not in accepted:
                return WONT if mine else DONT        # refused, every time it is asked
            if option in enabled:
                return None                          # in force already: no answer
            enabled.add(option)
        elif option in enabled:
            enabled.discard(option)
        else:
            return None                              # off already: no answer
        return self._ANSWERS[verb]


class TelnetServer:
    """The server's side of Telnet with COM-PORT-OPTION, with no I/O.

    :meth:`receive` takes the client's bytes and returns the data among
    them; the answers to send back gather in :attr:`output`.  ``set_rate``
    is called with the rate a client asks for and returns the rate in force.
    """

    def __init__(self, set_rate: Callable[[int], int], purge: Callable[[], None]):
        self.set_rate = set_rate
        self.purge = purge
        self.output = bytearray()
        self._state = "data"
        self._verb = 0
        self._sb = bytearray()
        # BINARY both ways; the COM-PORT-OPTION on the client's side.
        self.options = Options(ours=(BINARY,), theirs=(BINARY, COM_PORT))
        self.settings = {SET_DATASIZE: 8, SET_PARITY: 1, SET_STOPSIZE: 1, SET_CONTROL: 1}

    def receive(self, data: bytes) -> bytes:
        out = bytearray()
        for b in data:
            st = self._state
            if st == "data":
                if b == IAC:
                    self._state = "iac"
                else:
                    out.append(b)
            elif st == "iac":
                self._command(b, out)
            elif st == "verb":
                self._negotiate(self._verb, b)
                self._state = "data"
            elif st == "sb":
                if b == IAC:
                    self._state = "sb_iac"
                elif len(self._sb) <= MAX_SUBNEGOTIATION:
                    self._sb.append(b)
            else:  # sb_iac
                if b == IAC:
                    if len(self._sb) <= MAX_SUBNEGOTIATION:
                        self._sb.append(b)
                    self._state = "sb"
                elif b == SE:
                    self._subnegotiation(bytes(self._sb))
                    self._state = "data"
                else:
                    self._command(b, out)
        return bytes(out)

    def _command(self, b: int, out: bytearray) -> None:
        if b == IAC:
            out.append(IAC)
            self._state = "data"
        elif b in (DO, DONT, WILL, WONT):
            self._verb = b
            self._state = "verb"
        elif b == SB:
            self._sb = bytearray()
            self._state = "sb"
        else:
            self._state = "data"

    def _send(self, verb: int, option: int) -> None:
        self.output += bytes((IAC, verb, option))

    def _negotiate(self, verb: int, option: int) -> None:
        answer = self.options.answer(verb, option)
        if answer is not None:
            self._send(answer, option)

    def _subnegotiation(self, sb: bytes) -> None:
        if len(sb) < 2 or sb[0] != COM_PORT or len(sb) > MAX_SUBNEGOTIATION:
            return
        command, value = sb[1], sb[2:]
        if command == SET_BAUDRATE and len(value) == 4:
            rate = self.set_rate(int.from_bytes(value, "big"))
            answer = rate.to_bytes(4, "big")
        elif command in self.settings and len(value) == 1:
            if value[0]:
                self.settings[command] = value[0]
            answer = bytes((self.settings[command],))
        elif command == PURGE_DATA and len(value) == 1:
            if value[0] in (1, 3):
                self.purge()
            answer = value
        elif command < SERVER_OFFSET:
            answer = value
        else:
            return
        self.output += subnegotiation(command + SERVER_OFFSET, answer)
