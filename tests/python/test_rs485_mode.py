"""pytavik.RS485Mode: the kernel RS-485 mode as an immutable value."""
import copy
import errno
import pickle

import pytest

import pytavik
from conftest import open_fds
from pytavik import RS485Mode

FIELDS = ("rtsOnSend", "rtsAfterSend", "delayBeforeSend", "delayAfterSend", "rxDuringTx", "terminateBus")
DEFAULTS = (True, False, 0, 0, False, False)


def fields(mode):
    return tuple(getattr(mode, name) for name in FIELDS)


def test_defaults_and_repr():
    mode = RS485Mode()
    assert fields(mode) == DEFAULTS
    assert repr(mode) == ("pytavik.RS485Mode(rtsOnSend=True, rtsAfterSend=False, delayBeforeSend=0, "
                          "delayAfterSend=0, rxDuringTx=False, terminateBus=False)")
    other = RS485Mode(rtsOnSend=False, rtsAfterSend=True, delayBeforeSend=100, delayAfterSend=7, rxDuringTx=True,
                      terminateBus=True)
    assert fields(other) == (False, True, 100, 7, True, True)
    assert repr(other) == ("pytavik.RS485Mode(rtsOnSend=False, rtsAfterSend=True, delayBeforeSend=100, "
                           "delayAfterSend=7, rxDuringTx=True, terminateBus=True)")
    assert eval(repr(other), {"pytavik": pytavik}) == other


def test_a_value():
    a, b = RS485Mode(delayAfterSend=3), RS485Mode(delayAfterSend=3)
    assert a == b and not a != b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != RS485Mode() and not a == RS485Mode()
    assert a != (True, False, 0, 3, False, False) and a != None  # noqa: E711
    for name in FIELDS:
        changed = RS485Mode(**{name: not getattr(RS485Mode(), name) if name[0] != "d" else 1})
        assert changed != RS485Mode(), name
    for clone in (copy.copy(a), copy.deepcopy(a), pickle.loads(pickle.dumps(a))):
        assert clone == a and type(clone) is RS485Mode


@pytest.mark.parametrize("change", [
    lambda m: setattr(m, "delayAfterSend", 5),
    lambda m: setattr(m, "rtsOnSend", False),
    lambda m: setattr(m, "extra", 1),
    lambda m: delattr(m, "rxDuringTx"),
], ids=["delay", "flag", "new attribute", "delete"])
def test_immutable(change):
    mode = RS485Mode()
    with pytest.raises(AttributeError):
        change(mode)
    assert fields(mode) == DEFAULTS and not hasattr(mode, "extra")


@pytest.mark.parametrize("name", ["delayBeforeSend", "delayAfterSend"])
@pytest.mark.parametrize("value", [-1, 101, 1000, 2 ** 70, -2 ** 70])
def test_delays_out_of_range(name, value):
    with pytest.raises(ValueError, match=name + " must be a whole number of milliseconds from 0 to 100"):
        RS485Mode(**{name: value})


@pytest.mark.parametrize("arguments", [
    {"delayBeforeSend": 1.0}, {"delayAfterSend": "1"}, {"delayAfterSend": True}, {"delayBeforeSend": None},
    {"rtsOnSend": 1}, {"rxDuringTx": "yes"}, {"terminateBus": None}, {"rtsAfterSend": 0},
    {"speed": 1},
])
def test_wrong_types(arguments):
    with pytest.raises(TypeError):
        RS485Mode(**arguments)


def test_keyword_only():
    with pytest.raises(TypeError):
        RS485Mode(True)


def test_a_bad_state_is_refused():
    """What unpickling does, with a delay out of range."""
    mode = RS485Mode.__new__(RS485Mode)
    with pytest.raises(ValueError, match="delayAfterSend"):
        mode.__setstate__((True, False, 0, 200, False, False))


# ------------------------------------------------------------ the rs485= option

@pytest.mark.parametrize("mode", [True, RS485Mode(), RS485Mode(rxDuringTx=True, delayAfterSend=2)],
                         ids=["True", "defaults", "rxDuringTx"])
def test_a_driver_without_the_mode_is_refused_clearly(terminal, mode):
    """Every pseudo-terminal (and most USB adapters) has no RS-485 mode: the
    error says so and names the port, and nothing on the port changed."""
    before = terminal.settings()
    fds = open_fds()
    with pytest.raises(pytavik.ErrFatal) as info:
        pytavik.RS485(terminal.path, 115, rs485=mode)
    assert type(info.value) is pytavik.ErrFatal
    assert info.value.errno == errno.ENOTTY and info.value.filename == terminal.path
    assert str(info.value) == ("The driver of %s has no RS-485 mode (USB to RS-485 adapters switch the "
                               "direction themselves and need none)" % terminal.path)
    assert terminal.settings() == before
    assert open_fds() == fds


@pytest.mark.parametrize("mode", [None, False])
def test_no_mode_asked_for(terminal, mode):
    with pytavik.RS485(terminal.path, 115, rs485=mode) as link:
        assert link.rs485 is None
        with pytest.raises(AttributeError):
            link.rs485 = RS485Mode()
    assert link.rs485 is None


@pytest.mark.parametrize("mode", [1, "yes", RS485Mode, (True, False, 0, 0, False, False)])
def test_the_option_takes_a_mode(terminal, mode):
    fds = open_fds()
    with pytest.raises(TypeError, match="rs485"):
        pytavik.RS485(terminal.path, 115, rs485=mode)
    assert open_fds() == fds


def test_the_option_is_keyword_only(terminal):
    with pytest.raises(TypeError):
        pytavik.RS485(terminal.path, 115, 0.01, False, False, False, False, RS485Mode())
