"""mast_drive: the lift's constants, state and input decoding, and its signed
32-bit SDO access against a simulated lift drive."""
import math

import pytest

from sim.canopen_fixtures import can4, can_net, no_socket_left_open  # noqa: F401 (fixtures)
from sim.lift_drive import CONTROL_WORD, POSITION_ACTUAL, TARGET_POSITION, VELOCITY_ACTUAL, SimLiftDrive
from tesvan_driver._lib import mast_drive, sdo_drive

DigitalInputState = mast_drive.DigitalInputState


def test_constants():
    expected = {
        "OD_CONTROL_WORD": 0x6040, "OD_STATUS_WORD": 0x6041, "OD_MODE_OF_OPERATION": 0x6060,
        "OD_MODE_OF_OPERATION_DISPLAY": 0x6061, "OD_POSITION_ACTUAL": 0x6064, "OD_VELOCITY_ACTUAL": 0x606C,
        "OD_TARGET_VELOCITY": 0x60FF, "OD_DIGITAL_INPUTS": 0x60FD, "OD_TARGET_POSITION": 0x607A,
        "OD_PROFILE_VELOCITY": 0x6081, "OD_PROFILE_ACCELERATION": 0x6083, "OD_PROFILE_DECELERATION": 0x6084,
        "MODE_POSITION": 1, "MODE_VELOCITY": 3, "CW_NEW_SETPOINT": 0x10, "CW_CHANGE_IMMEDIATELY": 0x20,
        "CW_PP_ONLINE_UPDATE": 0x1000, "CW_HALT": 0x100, "CMD_DISABLE_VOLTAGE": 0, "CMD_SHUTDOWN": 6,
        "CMD_SWITCH_ON": 7, "CMD_ENABLE_OPERATION": 0x0F, "CMD_FAULT_RESET": 0x80, "CW_POSITION_MOVE": 0x103F,
        "SW_OPERATION_ENABLED": 0x27, "SW_FAULT": 0x08, "SW_TARGET_REACHED": 0x400,
    }
    for name, value in expected.items():
        assert getattr(mast_drive, name) == value and type(getattr(mast_drive, name)) is int, name
    assert mast_drive.DI_CONFIG_INDICES == {1: 0x2400, 2: 0x2401, 3: 0x2402, 4: 0x2403, 5: 0x2404, 6: 0x2405}
    assert list(mast_drive.DI_CONFIG_INDICES) == [1, 2, 3, 4, 5, 6]
    # The module's own constants, independent of sdo_drive's of the same names.
    assert mast_drive.OD_POSITION_ACTUAL != sdo_drive.OD_POSITION_ACTUAL
    assert mast_drive.sdo_read_um is sdo_drive.sdo_read_um and mast_drive.sdo_write_um is sdo_drive.sdo_write_um


# ---------------------------------------------------------------------------- CiA 402 state

@pytest.mark.parametrize("statusword, state", [
    (0x0027, "OPERATION_ENABLED"), (0x0237, "OPERATION_ENABLED"), (0x10027, "OPERATION_ENABLED"),
    (0x0023, "SWITCHED_ON"), (0x0233, "SWITCHED_ON"),
    (0x0021, "READY_TO_SWITCH_ON"), (0x0031, "READY_TO_SWITCH_ON"),
    (0x0040, "SWITCH_ON_DISABLED"), (0x0250, "SWITCH_ON_DISABLED"), (0x0060, "SWITCH_ON_DISABLED"),
    (0x0070, "SWITCH_ON_DISABLED"),
    (0x0008, "FAULT"), (0x002F, "FAULT"), (0xFFFF, "FAULT"), (-1, "FAULT"), (0x0218, "FAULT"),
    (0, "UNKNOWN(0x0000)"), (0x0007, "UNKNOWN(0x0007)"), (0x12345, "UNKNOWN(0x2345)"), (0x00A0, "UNKNOWN(0x00A0)"),
    (2 ** 100 + 0x27, "OPERATION_ENABLED"), (-(2 ** 100) + 0x23, "SWITCHED_ON"),
    (39.0, "OPERATION_ENABLED"), (39.9, "OPERATION_ENABLED"), (True, "UNKNOWN(0x0001)"),
])
def test_parse_cia402_state(statusword, state):
    assert mast_drive.parse_cia402_state(statusword) == state


def test_parse_cia402_state_arguments():
    assert mast_drive.parse_cia402_state(statusword=0x27) == "OPERATION_ENABLED"
    for bad in ("0x27", None, [0x27]):
        with pytest.raises(TypeError, match="statusword"):
            mast_drive.parse_cia402_state(bad)
    with pytest.raises(ValueError):
        mast_drive.parse_cia402_state(math.nan)
    with pytest.raises(TypeError):
        mast_drive.parse_cia402_state(word=1)
    with pytest.raises(TypeError):
        mast_drive.parse_cia402_state()


def test_parse_cia402_state_reads_the_fault_bit_at_each_call(monkeypatch):
    monkeypatch.setattr(mast_drive, "SW_FAULT", 0x4000)
    assert mast_drive.parse_cia402_state(0x0008) == "UNKNOWN(0x0008)"
    assert mast_drive.parse_cia402_state(0x4027) == "FAULT"


# ---------------------------------------------------------------------------- digital inputs

ALL = (True,) * 6
NONE = (False,) * 6


def test_record_behaviour():
    blank = DigitalInputState()
    assert (blank.raw, blank.cia_not, blank.cia_pot, blank.cia_home, blank.si_levels) == (0, False, False, False, NONE)
    assert repr(blank) == ("DigitalInputState(raw=0, cia_not=False, cia_pot=False, cia_home=False, "
                           "si_levels=(False, False, False, False, False, False))")
    built = DigitalInputState(5, True, False, True, ALL)
    assert built == DigitalInputState(raw=5, cia_not=True, cia_home=True, si_levels=ALL)
    assert built != blank and built != (5, True, False, True, ALL)
    built.raw = "anything"  # fields are plain and unchecked
    assert built.raw == "anything"
    with pytest.raises(TypeError):
        hash(blank)
    with pytest.raises(TypeError):
        DigitalInputState(1, 2, 3, 4, 5, 6)
    assert DigitalInputState.__module__ == "tesvan_driver._lib.mast_drive"


@pytest.mark.parametrize("raw, active_low, expected", [
    (0, True, (0, False, False, False, ALL)),
    (0, False, (0, False, False, False, NONE)),
    (0x3F0, True, (0x3F0, False, False, False, NONE)),
    (0x3F0, False, (0x3F0, False, False, False, ALL)),
    (0x7, True, (7, True, True, True, ALL)),
    (-1, True, (0xFFFFFFFF, True, True, True, NONE)),
    ((1 << 32) | 0x10, True, (0x10, False, False, False, (False,) + (True,) * 5)),
    (5.9, True, (5, True, False, True, ALL)),
    (0x0A0, "yes", (0xA0, False, False, False, (True, False, True, False, True, True))),
    (0x0A0, 0, (0xA0, False, False, False, (False, True, False, True, False, False))),
])
def test_from_raw(raw, active_low, expected):
    state = DigitalInputState.from_raw(raw, di_active_low=active_low)
    assert (state.raw, state.cia_not, state.cia_pot, state.cia_home, state.si_levels) == expected
    assert type(state.raw) is int and type(state.si_levels) is tuple


def test_from_raw_builds_a_subclass_and_refuses_non_numbers():
    class Mine(DigitalInputState):
        pass

    assert type(Mine.from_raw(3)) is Mine
    assert DigitalInputState.from_raw(0x55) == DigitalInputState.from_raw(0x55)
    with pytest.raises(TypeError, match="raw"):
        DigitalInputState.from_raw("5")
    with pytest.raises(TypeError, match="raw"):
        DigitalInputState.from_raw(None)


@pytest.mark.parametrize("raw, channel, high", [
    (0x01000000, 1, True), (0x20000000, 6, True), (0x01000000, 2, False), (0x3F000000, 0, False),
    (0x3F000000, 7, False), (0x02000000, 2.7, True), (1 << 40 | 1 << 29, 6, True),
])
def test_physical_level(raw, channel, high):
    assert DigitalInputState(raw=raw).physical_di_level_high(channel) is high


def test_physical_channel_active():
    state = DigitalInputState(raw=0x01000000)
    assert state.physical_di_channel_active(1) is False
    assert state.physical_di_channel_active(1, di_active_low=False) is True
    assert state.physical_di_channel_active(7) is True
    assert state.physical_di_channel_active(7, False) is False
    assert DigitalInputState().physical_di_channel_active(3) is True

    class Inverted(DigitalInputState):
        def physical_di_level_high(self, channel):
            return "level %d" % channel

    assert Inverted().physical_di_channel_active(2, di_active_low=False) == "level 2"
    assert Inverted().physical_di_channel_active(2) is False


def test_channel_active():
    assert DigitalInputState.from_raw(0).channel_active(1) is True
    assert DigitalInputState.from_raw(0).channel_active(0) is False
    assert DigitalInputState.from_raw(0).channel_active(7) is False
    assert DigitalInputState().channel_active(3) is False
    assert DigitalInputState(si_levels=("a", "b", "c", "d", "e", "f")).channel_active(6) == "f"
    with pytest.raises(IndexError):
        DigitalInputState(si_levels=(True,)).channel_active(2)
    with pytest.raises(TypeError, match="channel"):
        DigitalInputState().channel_active("1")
    with pytest.raises(TypeError):
        DigitalInputState(raw="x").physical_di_level_high(1)


# ---------------------------------------------------------------------------- signed 32-bit access

@pytest.mark.parametrize("raw, expected", [
    (None, None), (0, 0), (0x7FFFFFFF, 2147483647), (0x80000000, -2147483648), (0xFFFFFFFF, -1), (-5, -5),
    (0x100000000, 0), (0x180000000, 0x80000000), (3.9, 3), (True, 1),
])
def test_to_i32(raw, expected):
    assert mast_drive.to_i32(raw) == expected


def test_to_i32_refuses_text():
    with pytest.raises(TypeError, match="raw"):
        mast_drive.to_i32("5")


class Recorder:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_read_i32_hands_converted_arguments_on(monkeypatch):
    read = Recorder(0xFFFFFFFE)
    monkeypatch.setattr(mast_drive, "sdo_read_um", read)
    assert mast_drive.sdo_read_i32("can4", 5.7, 0x6064) == -2
    assert mast_drive.sdo_read_i32("can4", True, 0x6064, 2.0, timeout=1) == -2
    assert read.calls == [(("can4", 5, 0x6064, 0), {"timeout": 0.15}), (("can4", 1, 0x6064, 2), {"timeout": 1.0})]
    assert all(type(v) is int for v in read.calls[1][0][1:]) and type(read.calls[1][1]["timeout"]) is float
    monkeypatch.setattr(mast_drive, "to_i32", lambda raw: ("mine", raw))
    assert mast_drive.sdo_read_i32("can4", 1, 0x6064) == ("mine", 0xFFFFFFFE)


def test_write_i32_hands_converted_arguments_on(monkeypatch):
    write = Recorder("as returned")
    monkeypatch.setattr(mast_drive, "sdo_write_um", write)
    assert mast_drive.sdo_write_i32("can4", 2, 0x607A, 0, -1, 4.0) == "as returned"
    assert write.calls == [(("can4", 2, 0x607A, 0, -1, 4), {"timeout": 0.15})]


@pytest.mark.parametrize("call", [
    lambda: mast_drive.sdo_read_i32(None, 1, 0x6064),
    lambda: mast_drive.sdo_read_i32(4, 1, 0x6064),
    lambda: mast_drive.sdo_read_i32(type("Name", (str,), {})("can4"), 1, 0x6064),
    lambda: mast_drive.sdo_read_i32("can4", "1", 0x6064),
    lambda: mast_drive.sdo_read_i32("can4", 1, None),
    lambda: mast_drive.sdo_read_i32("can4", 1, 0x6064, [0]),
    lambda: mast_drive.sdo_read_i32("can4", 1, 0x6064, 0, "0.1"),
    lambda: mast_drive.sdo_write_i32("can4", 1, 0x607A, 0, "1", 4),
    lambda: mast_drive.sdo_write_i32("can4", 1, 0x607A, 0, 1, None),
    lambda: mast_drive.sdo_write_i32("can4", 1, 0x607A, 0, 1),
    lambda: mast_drive.sdo_read_i32("can4", 1, 0x6064, sub=0),
])
def test_bad_arguments_raise_type_error_and_send_nothing(can_net, call):
    with pytest.raises(TypeError):
        call()
    assert can_net.sockets_made == 0


def test_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="'can_interface'.*expected str, got NoneType"):
        mast_drive.sdo_read_i32(None, 1, 0x6064)
    with pytest.raises(TypeError, match="'value'"):
        mast_drive.sdo_write_i32("can4", 1, 0x607A, 0, "1", 4)


def test_lift_over_the_network(can_net, can4):
    lift = can4.attach(SimLiftDrive(4, position=-1000, inputs=0x01000085))
    assert mast_drive.sdo_read_i32("can4", 4, mast_drive.OD_POSITION_ACTUAL) == -1000
    assert mast_drive.parse_cia402_state(mast_drive.sdo_read_i32("can4", 4, mast_drive.OD_STATUS_WORD)) == \
        "SWITCH_ON_DISABLED"
    word = mast_drive.sdo_read_i32("can4", 4, mast_drive.OD_DIGITAL_INPUTS)
    inputs = DigitalInputState.from_raw(word)
    assert (inputs.cia_not, inputs.cia_home, inputs.physical_di_level_high(1)) == (True, True, True)
    assert inputs.channel_active(4) is False and inputs.channel_active(1) is True

    write = mast_drive.sdo_write_i32
    assert write("can4", 4, mast_drive.OD_MODE_OF_OPERATION, 0, mast_drive.MODE_POSITION, 1)
    for command in (mast_drive.CMD_SHUTDOWN, mast_drive.CMD_SWITCH_ON, mast_drive.CMD_ENABLE_OPERATION):
        assert write("can4", 4, mast_drive.OD_CONTROL_WORD, 0, command, 2)
    assert lift.state == "OPERATION_ENABLED"
    assert write("can4", 4, mast_drive.OD_TARGET_POSITION, 0, -250000, 4)
    assert lift.value(TARGET_POSITION) == -250000
    assert write("can4", 4, mast_drive.OD_CONTROL_WORD, 0, mast_drive.CW_POSITION_MOVE, 2)
    status = mast_drive.sdo_read_i32("can4", 4, mast_drive.OD_STATUS_WORD)
    assert mast_drive.parse_cia402_state(status) == "OPERATION_ENABLED"
    assert status & mast_drive.SW_TARGET_REACHED
    assert mast_drive.sdo_read_i32("can4", 4, mast_drive.OD_POSITION_ACTUAL) == -250000

    assert write("can4", 4, mast_drive.OD_MODE_OF_OPERATION, 0, mast_drive.MODE_VELOCITY, 1)
    assert write("can4", 4, mast_drive.OD_TARGET_VELOCITY, 0, -1, 4)
    assert mast_drive.sdo_read_i32("can4", 4, mast_drive.OD_VELOCITY_ACTUAL) == -1
    assert lift.value(VELOCITY_ACTUAL) == -1
    # 1- and 2-byte answers stay unsigned.
    assert write("can4", 4, mast_drive.DI_CONFIG_INDICES[2], 0, -1, 2)
    assert mast_drive.sdo_read_i32("can4", 4, mast_drive.DI_CONFIG_INDICES[2]) == 65535
    assert mast_drive.sdo_read_i32("can4", 4, mast_drive.OD_MODE_OF_OPERATION_DISPLAY) == 3


def test_lift_failures(can_net, can4, clock):
    lift = can4.attach(SimLiftDrive(4))
    assert mast_drive.sdo_read_i32("can4", 9, mast_drive.OD_STATUS_WORD) is None
    assert clock.now == pytest.approx(0.15)
    assert mast_drive.sdo_read_i32("can4", 4, 0x1234) is None  # aborted
    assert mast_drive.sdo_write_i32("can4", 4, mast_drive.OD_POSITION_ACTUAL, 0, 1, 4) is False  # read-only
    assert mast_drive.sdo_write_i32("can4", 4, mast_drive.OD_CONTROL_WORD, 0, 6, 4) is False  # wrong length
    assert lift.value(CONTROL_WORD) == 0 and lift.value(POSITION_ACTUAL) == 0
    with pytest.raises(ValueError, match="^size 必须是 1, 2, 或 4，当前为 3$"):
        mast_drive.sdo_write_i32("can4", 4, mast_drive.OD_TARGET_POSITION, 0, 1, 3)
    with pytest.raises(OverflowError):
        mast_drive.sdo_read_i32("can4", 4, mast_drive.OD_STATUS_WORD, 256)
    with pytest.raises(RuntimeError, match="^无法绑定 CAN 接口 can3: "):
        mast_drive.sdo_read_i32("can3", 4, mast_drive.OD_STATUS_WORD)
    assert [a.index for a in lift.accesses] == [0x1234, POSITION_ACTUAL, CONTROL_WORD]
