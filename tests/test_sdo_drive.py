"""sdo_drive against a simulated CANopen network of UM wheel drives."""
import inspect
import math
import socket
import struct
from decimal import Decimal
from fractions import Fraction

import pytest

from sim.canopen_fixtures import can4, can_net, no_socket_left_open  # noqa: F401 (fixtures)
from sim.canopen_net import EFF_FLAG, ERR_FLAG, Chatter, raw_frame, serve_socket
from sim.canopen_node import ABORT_DEVICE_STATE, OPERATIONAL
from sim.um_drive import (
    ALARM_CLEAR, ALARM_CODE, CONTROL_MODE, CONTROL_WORD, CURRENT_ACTUAL, DRIVER_TEMP, MODE_DISPLAY,
    MODE_OF_OPERATION, MOTOR_TEMP, NODE_ID, POSITION_ACTUAL, PROFILE_ACCEL, PROFILE_DECEL, REBOOT,
    STATUS_WORD, TARGET_VELOCITY, TPDO1_COMM, TPDO1_MAPPING, VELOCITY_SENSOR, WATCHDOG_ACTION,
    WATCHDOG_MS, WRITE_PROTECT, SimUmDrive)
from tesvan_driver._lib import sdo_drive

BIND_ERROR = "无法绑定 CAN 接口 "


def sdo_frames(interface):
    return [f for f in interface.host_frames() if 0x600 <= f.can_id <= 0x77F]


def request_bytes(interface):
    return [f.data.hex(" ") for f in sdo_frames(interface)]


def steps(drive):
    """The drive's SDO accesses as (kind, index, subindex, value, size)."""
    return [(a.kind, a.index, a.subindex, a.value, a.size) for a in drive.accesses]


def times(drive, start=0.0):
    """When each SDO access reached the drive, from `start` on (fake clock)."""
    return [round(a.at - start, 9) for a in drive.accesses]


# ---------------------------------------------------------------------------- constants and frames

def test_constants():
    expected_pairs = {
        "OD_CONTROL_WORD": 0x6040, "OD_STATUS_WORD": 0x6041, "OD_ERROR_CODE": 0x603F,
        "OD_MODE_OF_OPERATION": 0x6060, "OD_MODE_DISPLAY": 0x6061, "OD_TARGET_VELOCITY": 0x60FF,
        "OD_PROFILE_ACCEL": 0x6083, "OD_PROFILE_DECEL": 0x6084, "OD_POSITION_ACTUAL": 0x6063,
        "OD_VELOCITY_SENSOR": 0x6069, "OD_CURRENT_ACTUAL": 0x6078, "OD_FN_CONTROL_MODE": 0x2102,
        "OD_PN_CAN_NODE_ID": 0x4506, "OD_PN_WRITE_PROTECT": 0x450A, "OD_PN_CAN_WATCHDOG_MS": 0x450B,
        "OD_PN_CAN_WATCHDOG_ACT": 0x450C, "OD_PN_ALARM_CLEAR": 0x4602, "OD_PN_REBOOT": 0x4603,
        "OD_DN_ALARM_CODE": 0x5012, "OD_DN_MOTOR_TEMP": 0x501B, "OD_DN_DRIVER_TEMP": 0x501D,
    }
    for name, index in expected_pairs.items():
        assert getattr(sdo_drive, name) == (index, 0), name
    plain = {
        "SDO_CMD_READ": 0x40, "SDO_CMD_WRITE_1BYTE": 0x2F, "SDO_CMD_WRITE_2BYTE": 0x2B,
        "SDO_CMD_WRITE_4BYTE": 0x23, "SDO_RESP_WRITE_OK": 0x60, "OD_TPDO1_COMM": 0x1800,
        "OD_TPDO1_MAPPING": 0x1A00, "MAP_I32_VELOCITY_SENSOR": 0x60690020,
        "MAP_I32_POSITION_ACTUAL": 0x60630020, "CW_SHUTDOWN": 0x06, "CW_SWITCH_ON": 0x07,
        "CW_ENABLE_OPERATION": 0x0F, "CW_DISABLE_OPERATION": 0x07, "CW_CLEAR_FAULT": 0x80,
        "CONTROL_MODE_CANOPEN": 20, "MODE_PROFILE_VELOCITY": 3,
    }
    for name, value in plain.items():
        assert getattr(sdo_drive, name) == value, name
    assert sdo_drive.SDO_TIMEOUT == 0.15 and isinstance(sdo_drive.SDO_TIMEOUT, float)
    assert sdo_drive.SAVE_WRITE_DELAY_S == 0.2


@pytest.mark.parametrize("can_id, data, expected", [
    (0x601, bytes.fromhex("40636000"), "01 06 00 00 08 00 00 00 40 63 60 00 00 00 00 00"),
    (0, None, "00 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00"),
    (0x123, bytes(range(1, 11)), "23 01 00 00 08 00 00 00 01 02 03 04 05 06 07 08"),
    (0, bytearray([0x01, 0x05]), "00 00 00 00 08 00 00 00 01 05 00 00 00 00 00 00"),
    (0xFFFFFFFF, b"", "ff ff ff ff 08 00 00 00 00 00 00 00 00 00 00 00"),
])
def test_pack_can_frame(can_id, data, expected):
    packed = sdo_drive._pack_can_frame(can_id) if data is None else sdo_drive._pack_can_frame(can_id, data)
    assert packed.hex(" ") == expected
    assert packed == struct.pack("=IB3x8s", can_id, 8, bytes(data or b"").ljust(8, b"\0")[:8])


@pytest.mark.parametrize("can_id, text", [
    (-1, "argument out of range"),
    (2 ** 32, "argument out of range"),
    (1.0, "required argument is not an integer"),
    ("1", "required argument is not an integer"),
])
def test_pack_can_frame_refuses_identifiers_as_struct_does(can_id, text):
    with pytest.raises(struct.error, match=text):
        sdo_drive._pack_can_frame(can_id, b"\x01")


@pytest.mark.parametrize("data", ["abc", [1, 2], None])
def test_pack_can_frame_refuses_data_that_is_no_byte_string(data):
    with pytest.raises(TypeError):
        sdo_drive._pack_can_frame(0x601, data)


def test_pack_can_frame_by_keyword():
    assert sdo_drive._pack_can_frame(data=b"\x01", can_id=2)[8] == 1


@pytest.mark.parametrize("node_id, tx, rx, pdo1", [
    (1, 0x601, 0x581, 0x181), (127, 0x67F, 0x5FF, 0x1FF), (0, 0x600, 0x580, 0x180), (2.5, 1538.5, 1410.5, 386.5),
])
def test_get_sdo_ids(node_id, tx, rx, pdo1):
    ids = sdo_drive._get_sdo_ids(node_id)
    assert list(ids) == ["tx", "rx", "pdo1"]
    assert ids == {"tx": tx, "rx": rx, "pdo1": pdo1}


def test_get_sdo_ids_of_a_text_raises_the_host_type_error():
    with pytest.raises(TypeError):
        sdo_drive._get_sdo_ids("1")


@pytest.mark.parametrize("raw, bits, expected", [
    (0xFFFF, 16, -1), (0x8000, 16, -32768), (0x7FFF, 16, 32767), (0xFFFFFFF6, 32, -10),
    (0x80, 8, -128), (0, 8, 0), (0x1FF, 8, 0x1FF - 256), (0x100, 8, 0x100), (2 ** 70 + 1, 64, 2 ** 70 + 1),
    (0xFFFFFFFFFFFFFFFF, 64, -1),
])
def test_decode_signed(raw, bits, expected):
    assert sdo_drive._decode_signed(raw, bits) == expected


# ---------------------------------------------------------------------------- receive-queue drain

def bound_socket(network, name="can4"):
    sock = network.socket(network.AF_CAN, network.SOCK_RAW, network.CAN_RAW)
    sock.bind((name,))
    return sock


def test_flush_on_an_empty_queue_returns_after_its_timeout(can_net):
    sock = bound_socket(can_net)
    start = can_net.clock.now
    assert sdo_drive._flush_can_rx(sock) is None
    assert can_net.clock.now == pytest.approx(start + 0.02)
    assert sock.gettimeout() == 0.02
    sock.close()


def test_flush_discards_at_most_max_frames(can_net, can4):
    sock = bound_socket(can_net)
    for i in range(600):
        can4.inject(0x700 + i % 100, bytes([i % 256]))
    sdo_drive._flush_can_rx(sock)
    left = 0
    sock.settimeout(0.01)
    while True:
        try:
            sock.recv(16)
        except can_net.timeout:
            break
        left += 1
    assert left == 100
    sdo_drive._flush_can_rx(sock, timeout=0.5, max_frames=3)
    assert sock.gettimeout() == 0.5
    sock.close()


def test_flush_lets_other_socket_errors_through(can_net, can4):
    sock = bound_socket(can_net)
    can4.inject(0x123)
    can4.down = True
    with pytest.raises(OSError) as raised:
        sdo_drive._flush_can_rx(sock)
    assert raised.value.errno == 100
    # The kernel reports the link's going down once: the next flush drains what
    # was queued before and ends at its time-out.
    assert sdo_drive._flush_can_rx(sock) is None
    with pytest.raises(can_net.timeout):
        sock.recv(16)
    sock.close()
    with pytest.raises(OSError):
        sdo_drive._flush_can_rx(sock)


# ---------------------------------------------------------------------------- SDO client

def test_read_request_layout_and_decoding(can_net, can4):
    drive = can4.attach(SimUmDrive(5))
    assert sdo_drive.sdo_read_um("can4", 5, 0x6041, 0) == 0x0250  # switch on disabled
    (request,) = sdo_frames(can4)
    assert (request.can_id, request.dlc, request.flags) == (0x605, 8, 0)
    assert request.record.hex(" ") == "05 06 00 00 08 00 00 00 40 41 60 00 00 00 00 00"
    assert can_net.open_sockets == 0 and can_net.sockets_made == 1


@pytest.mark.parametrize("command, payload, expected", [
    (0x4F, "37 02 00 00", 0x37),
    (0x4B, "37 02 00 00", 567),
    (0x43, "ff ff ff ff", 4294967295),
    (0x47, "37 02 00 00", None),
    (0x42, "37 02 00 00", None),
    (0x60, "00 00 00 00", None),
    (0x80, "22 00 00 08", None),
])
def test_read_decodes_by_the_reply_command(can_net, can4, command, payload, expected):
    can4.attach(ReplyWith(5, command, bytes.fromhex(payload)))
    start = can_net.clock.now
    assert sdo_drive.sdo_read_um("can4", 5, 0x6041, 0) == expected
    assert can_net.clock.now == start  # the first matching reply decides, no waiting on


class ReplyWith:
    """A node answering every SDO request with one fixed command byte and payload."""

    def __init__(self, node_id, command, payload=b"\0\0\0\0", extended=False):
        self.node_id, self.command, self.payload, self.extended = node_id, command, payload, extended
        self.requests = []

    def handle(self, record):
        can_id, _dlc, data = struct.unpack("=IB3x8s", record)
        if can_id != 0x600 + self.node_id:
            return []
        self.requests.append(data)
        return [raw_frame(0x580 + self.node_id, bytes([self.command]) + data[1:4] + self.payload,
                          flags=EFF_FLAG if self.extended else 0)]


@pytest.mark.parametrize("value, size, expected", [
    (-2, 2, "2b ff 60 00 fe ff 00 00"),
    (300, 1, "2f ff 60 00 2c 00 00 00"),
    (-1, 4, "23 ff 60 00 ff ff ff ff"),
    (0x12345678, 4, "23 ff 60 00 78 56 34 12"),
    (2 ** 40 + 0x0102, 2, "2b ff 60 00 02 01 00 00"),
])
def test_write_request_layout(can_net, can4, value, size, expected):
    can4.attach(ReplyWith(1, 0x60))
    assert sdo_drive.sdo_write_um("can4", 1, 0x60FF, 0, value, size) is True
    assert request_bytes(can4) == [expected]


@pytest.mark.parametrize("command, expected", [(0x60, True), (0x80, False), (0x4F, False), (0x43, False)])
def test_write_is_confirmed_only_by_0x60(can_net, can4, command, expected):
    can4.attach(ReplyWith(1, command))
    assert sdo_drive.sdo_write_um("can4", 1, 0x6040, 0, 6, 2) is expected


def test_writes_and_reads_land_in_the_drive(can_net, can4):
    drive = can4.attach(SimUmDrive(3))
    assert sdo_drive.sdo_write_um("can4", 3, 0x6083, 0, 2500, 4) is True
    assert drive.value(PROFILE_ACCEL) == 2500
    assert sdo_drive.sdo_read_um("can4", 3, 0x6083, 0) == 2500
    # Aborts: unknown object, read-only object, wrong length.
    assert sdo_drive.sdo_read_um("can4", 3, 0x1234, 0) is None
    assert sdo_drive.sdo_write_um("can4", 3, 0x6063, 0, 1, 4) is False
    assert sdo_drive.sdo_write_um("can4", 3, 0x6083, 0, 1, 2) is False
    assert drive.value(PROFILE_ACCEL) == 2500


def test_client_uses_the_module_cob_ids_and_packing_of_the_moment(can_net, can4, monkeypatch):
    drive = can4.attach(SimUmDrive(9, position=3))
    monkeypatch.setattr(sdo_drive, "_get_sdo_ids", lambda node: {"tx": 0x600 + node + 4, "rx": 0x580 + node + 4,
                                                                  "pdo1": 0})
    assert sdo_drive.sdo_read_um("can4", 5, 0x6063, 0) == 3
    packed = []
    monkeypatch.setattr(sdo_drive, "_pack_can_frame", lambda can_id, data: packed.append(data) or
                        raw_frame(can_id, data))
    assert sdo_drive.sdo_write_um("can4", 5, 0x6083, 0, 7, 4) is True
    assert packed == [bytes.fromhex("23 83 60 00 07 00 00 00")] and drive.value(PROFILE_ACCEL) == 7


def test_silence_ends_after_the_timeout(can_net, can4):
    can4.attach(SimUmDrive(1, control_mode=0)).silent = True
    start = can_net.clock.now
    assert sdo_drive.sdo_read_um("can4", 1, 0x6063, 0, timeout=0.3) is None
    assert can_net.clock.now == pytest.approx(start + 0.3)
    assert sdo_drive.sdo_write_um("can4", 1, 0x6040, 0, 6, 2) is False
    assert can_net.clock.now == pytest.approx(start + 0.45)


def test_default_timeout_is_taken_at_load(can_net, can4, monkeypatch):
    assert inspect.signature(sdo_drive.sdo_read_um).parameters["timeout"].default == 0.15
    monkeypatch.setattr(sdo_drive, "SDO_TIMEOUT", 5.0)
    start = can_net.clock.now
    sdo_drive.sdo_read_um("can4", 1, 0x6063, 0)
    assert can_net.clock.now == pytest.approx(start + 0.15)


def test_late_reply_within_the_timeout_is_taken(can_net, can4):
    drive = can4.attach(SimUmDrive(2, position=77))
    drive.reply_delay = 0.1
    assert sdo_drive.sdo_read_um("can4", 2, 0x6063, 0) == 77
    drive.reply_delay = 0.2
    assert sdo_drive.sdo_read_um("can4", 2, 0x6063, 0) is None


def test_foreign_frames_wrong_echoes_and_other_nodes_are_skipped(can_net, can4):
    drive = can4.attach(SimUmDrive(5, position=1234))
    other = can4.attach(SimUmDrive(4, position=9))
    drive.preface[(POSITION_ACTUAL, 0)] = [
        (0x585, bytes.fromhex("43 63 60 01 11 11 11 11")),  # wrong subindex
        (0x585, bytes.fromhex("43 64 60 00 22 22 22 22")),  # wrong index
        (0x584, bytes.fromhex("43 63 60 00 33 33 33 33")),  # another node's reply
        (0x185, bytes(8)),                                  # a PDO
    ]
    can4.inject(0x80, b"\x00")
    assert sdo_drive.sdo_read_um("can4", 5, 0x6063, 0) == 1234
    assert other.accesses == []


def test_index_is_cut_to_16_bits_and_matched_so(can_net, can4):
    drive = can4.attach(SimUmDrive(5))
    drive.set(STATUS_WORD, 0)
    assert sdo_drive.sdo_read_um("can4", 5, 0x16041, 0) is not None
    assert request_bytes(can4) == ["40 41 60 00 00 00 00 00"]
    assert sdo_drive.sdo_read_um("can4", 5, -0x9FBF, 0) is not None  # two's complement: 0x6041


def test_extended_format_reply_is_accepted(can_net, can4):
    can4.attach(ReplyWith(5, 0x4B, b"\x01\x02\0\0", extended=True))
    assert sdo_drive.sdo_read_um("can4", 5, 0x6041, 0) == 0x0201


def test_steady_foreign_traffic_ends_by_twice_the_timeout(can_net, can4):
    can4.attach(Chatter(0x701, period=0.01))
    start = can_net.clock.now
    assert sdo_drive.sdo_read_um("can4", 1, 0x6063, 0, timeout=0.15) is None
    assert 0.15 <= can_net.clock.now - start <= 0.3


def test_timeout_zero_sends_and_does_not_receive(can_net, can4):
    can4.attach(SimUmDrive(1))
    assert sdo_drive.sdo_read_um("can4", 1, 0x6063, 0, timeout=0) is None
    assert sdo_drive.sdo_write_um("can4", 1, 0x6040, 0, 6, 2, 0.0) is False
    assert len(sdo_frames(can4)) == 2 and can_net.recvs == 0


@pytest.mark.parametrize("size", [3, 0, 8, "2", None])
def test_write_size_is_checked_before_any_socket(can_net, size):
    with pytest.raises(ValueError, match="^size 必须是 1, 2, 或 4，当前为 " + str(size) + "$"):
        sdo_drive.sdo_write_um("no-such-if", 1, 0x6040, 0, 1, size)
    assert can_net.sockets_made == 0


@pytest.mark.parametrize("timeout, error", [
    (-0.1, ValueError), (math.nan, ValueError), (math.inf, ValueError), (None, TypeError), ("0.1", TypeError),
    (1e10, ValueError), (2 ** 64, ValueError),  # more than a socket takes
])
def test_a_bad_timeout_is_refused_before_any_socket(can_net, can4, timeout, error):
    can4.attach(SimUmDrive(1))
    assert sdo_drive.sdo_read_um("can4", 1, 0x6063, 0, 9.2e9) == 0  # the longest a socket takes
    with pytest.raises(error):
        sdo_drive.sdo_read_um("can4", 1, 0x6063, 0, timeout)
    with pytest.raises(error):
        sdo_drive.sdo_write_um("can4", 1, 0x6040, 0, 6, 2, timeout=timeout)
    with pytest.raises(error):
        sdo_drive.read_um_motor_pdo("can4", 1, timeout)
    assert can_net.sockets_made == 1


@pytest.mark.parametrize("timeout", [Fraction(1, 10), Decimal("0.1"), 0.1])
def test_any_real_timeout_reaches_the_socket_as_seconds_it_takes(can_net, can4, timeout):
    # A host socket takes floats and integers only; a Decimal handed on as it
    # came would be refused there, after the request went out.
    drive = can4.attach(SimUmDrive(1, position=5))
    assert sdo_drive.sdo_read_um("can4", 1, 0x6063, 0, timeout) == 5
    assert sdo_drive.sdo_write_um("can4", 1, 0x6083, 0, 9, 4, timeout=timeout) is True
    drive.silent = True
    start = can_net.clock.now
    assert sdo_drive.sdo_read_um("can4", 1, 0x6063, 0, timeout) is None
    assert sdo_drive.read_um_motor_pdo("can4", 1, timeout) is None
    assert can_net.clock.now - start == pytest.approx(0.2)


@pytest.mark.parametrize("call", [
    lambda: sdo_drive.sdo_read_um("can9", 1, 0x6063, 0),
    lambda: sdo_drive.sdo_write_um("can9", 1, 0x6040, 0, 6, 2),
    lambda: sdo_drive.read_um_motor_pdo("can9", 1),
])
def test_unknown_interface_raises_the_bind_error(can_net, call):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == BIND_ERROR + "can9: [Errno 19] No such device"
    assert isinstance(raised.value.__cause__, OSError)
    assert can_net.sockets_made == 1 and can_net.sends == 0


def test_interface_names_reach_the_bind_unchanged(can_net, can4):
    # What the platform makes of a name is its own: a name too long for the
    # kernel, and the empty name, which binds every interface (a send on such
    # a socket has no interface to go out on).
    can4.attach(SimUmDrive(1))
    with pytest.raises(RuntimeError) as raised:
        sdo_drive.sdo_read_um("can_interface_16", 1, 0x6063, 0)
    assert str(raised.value) == BIND_ERROR + "can_interface_16: AF_CAN interface name too long"
    with pytest.raises(OSError) as raised:
        sdo_drive.sdo_write_um("", 1, 0x6040, 0, 6, 2)
    assert raised.value.errno == 6 and can_net.sends == 0
    can_net.add_interface("can5").inject(0x185, b"\x05" * 8, at=can_net.clock.now + 0.01)
    assert sdo_drive.read_um_motor_pdo("", 5) == b"\x05" * 8


def test_a_callers_socket_on_the_interface_sees_the_exchange(can_net, can4):
    drive = can4.attach(SimUmDrive(1, position=5))
    monitor = bound_socket(can_net)
    monitor.settimeout(0.01)
    assert sdo_drive.sdo_read_um("can4", 1, 0x6063, 0) == 5
    seen = [monitor.recv(16), monitor.recv(16)]
    assert [struct.unpack("=IB3x8s", record)[0] for record in seen] == [0x601, 0x581]
    with pytest.raises(can_net.timeout):
        monitor.recv(16)
    monitor.close()


def test_a_bind_error_that_is_no_os_error_passes_unchanged(can_net):
    with pytest.raises(TypeError):
        sdo_drive.sdo_read_um(4, 1, 0x6063, 0)
    assert can_net.sockets_made == 1


@pytest.mark.parametrize("subindex, error, text", [
    (256, OverflowError, "value too large to convert to unsigned char"),
    (-1, OverflowError, "can't convert negative value to unsigned char"),
    (1.0, TypeError, None),
])
def test_subindex_outside_a_byte_fails_after_the_bind_with_nothing_sent(can_net, can4, subindex, error, text):
    with pytest.raises(error) as raised:
        sdo_drive.sdo_read_um("can4", 1, 0x6063, subindex)
    if text:
        assert str(raised.value) == text
    with pytest.raises(error):
        sdo_drive.sdo_write_um("can4", 1, 0x6063, subindex, 1, 1)
    assert can_net.sends == 0 and can_net.sockets_made == 2


@pytest.mark.parametrize("node_id, index, value, size, error", [
    ("1", 0x6040, 1, 2, TypeError),
    (1.5, 0x6040, 1, 2, struct.error),
    (2 ** 32, 0x6040, 1, 2, struct.error),
    (1, 24640.0, 1, 2, TypeError),
    (1, 0x6040, 1.0, 2, TypeError),
    (1, 0x6040, 1, 2.0, TypeError),
])
def test_arguments_that_cannot_make_a_frame_fail_with_nothing_sent(can_net, can4, node_id, index, value, size, error):
    with pytest.raises(error):
        sdo_drive.sdo_write_um("can4", node_id, index, 0, value, size)
    assert can_net.sends == 0 and can_net.sockets_made == 1  # after the bind, as the frame is built
    with pytest.raises(RuntimeError, match="^" + BIND_ERROR):
        sdo_drive.sdo_write_um("can9", node_id, index, 0, value, size)


def test_socket_errors_pass_unchanged_and_the_socket_is_closed(can_net, can4):
    can_net.create_error = OSError(24, "Too many open files")
    with pytest.raises(OSError) as raised:
        sdo_drive.sdo_read_um("can4", 1, 0x6063, 0)
    assert raised.value is can_net.create_error
    can_net.create_error = None
    can4.tx_full = True
    with pytest.raises(OSError) as raised:
        sdo_drive.sdo_write_um("can4", 1, 0x6040, 0, 6, 2)
    assert raised.value.errno == 105
    can4.tx_full = False

    class GoesDown:
        def handle(self, record):
            can4.down = True
            return []

    can4.attach(GoesDown())
    with pytest.raises(OSError) as raised:
        sdo_drive.sdo_read_um("can4", 1, 0x6063, 0)
    assert raised.value.errno == 100


def test_real_socket_module_errors_surface_as_the_platform_gives_them(monkeypatch):
    """With the host's own socket module: creating a raw CAN socket fails on a
    kernel without CAN (the OSError passes unchanged); where it works, binding
    to an interface that does not exist raises the bind error."""
    assert sdo_drive.socket is socket
    try:
        probe = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    except OSError as error:
        with pytest.raises(OSError) as raised:
            sdo_drive.sdo_read_um("can0", 1, 0x6063, 0)
        assert type(raised.value) is type(error) and raised.value.errno == error.errno
        assert str(raised.value) == str(error)
    else:
        probe.close()
        with pytest.raises(RuntimeError, match="^" + BIND_ERROR + "tesvan_none: "):
            sdo_drive.sdo_read_um("tesvan_none", 1, 0x6063, 0)


def test_simulated_drive_answers_on_a_real_socket():
    """The simulators are frame-in, frames-out objects: served from a thread on
    a real datagram socket they answer as on the simulated network, and send
    their TPDO stream when it is due."""
    import threading

    drive = SimUmDrive(6, position=-42)
    host, device_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    device_end.settimeout(0.002)
    host.settimeout(5.0)  # a safety net only: every frame awaited below is sure to come
    stop = threading.Event()
    server = threading.Thread(target=serve_socket, args=([drive], device_end, stop))
    server.start()
    try:
        host.send(sdo_drive._pack_can_frame(0x606, bytes.fromhex("40 63 60 00")))
        reply = host.recv(16)
        for index, sub, value, size in [(0x1A00, 1, 0x60630020, 4), (0x1A00, 0, 1, 1), (0x1800, 5, 5, 2),
                                        (0x1800, 1, 0x186, 4)]:
            host.send(sdo_drive._pack_can_frame(0x606, bytes([{1: 0x2F, 2: 0x2B, 4: 0x23}[size], index & 0xFF,
                                                               index >> 8, sub]) + value.to_bytes(size, "little")))
            assert host.recv(16)[8] == 0x60
        host.send(sdo_drive._pack_can_frame(0, bytes([1, 6])))
        stream = host.recv(16)
    finally:
        stop.set()
        server.join()
        host.close()
        device_end.close()
    assert reply == raw_frame(0x586, bytes.fromhex("43 63 60 00") + (-42 & 0xFFFFFFFF).to_bytes(4, "little"))
    assert stream == raw_frame(0x186, (-42 & 0xFFFFFFFF).to_bytes(4, "little"))


# ---------------------------------------------------------------------------- TPDO1 receiver

def test_pdo_receiver_takes_its_nodes_frame_only(can_net, can4):
    can4.attach(Chatter(0x184, b"\x04" * 8, period=0.004), Chatter(0x186, b"\x06" * 8, period=0.003),
                Chatter(0x605, b"\x40" * 8, period=0.002), Chatter(0x185, b"\x05" * 8, period=0.02, start=0.015))
    assert sdo_drive.read_um_motor_pdo("can4", 5) == b"\x05" * 8
    assert can_net.sends == 0


@pytest.mark.parametrize("node_id, can_id, flags, dlc", [
    (5, 0x185, EFF_FLAG, 8), (5, 0x185, 0, 4), (0, 0x180, 0, 8), (200, 0x248, 0, 8), (5, 0x185, 0x40000000, 0),
])
def test_pdo_receiver_matches_the_masked_identifier(can_net, can4, node_id, can_id, flags, dlc):
    can4.inject(can_id, bytes(range(1, 9)), at=can_net.clock.now + 0.01, flags=flags, dlc=dlc)
    assert sdo_drive.read_um_motor_pdo("can4", node_id) == bytes(range(1, 9))


def test_pdo_receiver_without_its_frame(can_net, can4):
    start = can_net.clock.now
    assert sdo_drive.read_um_motor_pdo("can4", 5, timeout=0.1) is None
    assert can_net.clock.now == pytest.approx(start + 0.1)
    assert sdo_drive.read_um_motor_pdo("can4", 5, timeout=0) is None
    assert can_net.recvs == 1
    can4.attach(Chatter(0x184, period=0.01, start=can_net.clock.now))
    start = can_net.clock.now
    assert sdo_drive.read_um_motor_pdo("can4", 5) is None
    assert 0.1 <= can_net.clock.now - start <= 0.2


def test_pdo_receiver_sees_nothing_from_before_its_bind(can_net, can4):
    can4.inject(0x185, b"\x01" * 8)
    assert sdo_drive.read_um_motor_pdo("can4", 5) is None


def test_pdo_receiver_is_not_given_error_frames(can_net, can4):
    # A raw socket receives error frames only when it asks for them.
    can4.inject(0x185, b"\x01" * 8, at=can_net.clock.now + 0.01, flags=ERR_FLAG)
    can4.inject(0x185, b"\x02" * 8, at=can_net.clock.now + 0.02)
    assert sdo_drive.read_um_motor_pdo("can4", 5) == b"\x02" * 8


# ---------------------------------------------------------------------------- position, velocity, status

@pytest.mark.parametrize("raw, expected", [(0xFFFFFFFF, -1), (0x64, 100), (0x80000000, -2 ** 31), (0, 0)])
def test_read_position(can_net, can4, raw, expected):
    can4.attach(SimUmDrive(1)).set(POSITION_ACTUAL, raw)
    assert sdo_drive.read_um_motor_position("can4", 1) == expected


@pytest.mark.parametrize("raw, rpm", [(0x4D2, 123.4), (0xFFFFFF9C, -10.0), (0, 0.0)])
def test_read_velocity(can_net, can4, raw, rpm):
    can4.attach(SimUmDrive(1)).set(VELOCITY_SENSOR, raw)
    velocity = sdo_drive.read_um_motor_velocity("can4", 1)
    assert list(velocity) == ["rpm", "rads"]
    assert velocity["rpm"] == rpm
    assert velocity["rads"] == rpm * 2.0 * math.pi / 60.0


def test_reads_without_an_answer(can_net, can4):
    assert sdo_drive.read_um_motor_position("can4", 1) is None
    assert sdo_drive.read_um_motor_velocity("can4", 1) is None
    assert sdo_drive.read_um_motor_temperature("can4", 1) is None


STATUS_KEYS = ["node_id", "position_raw", "velocity_rpm", "velocity_rads", "current_a", "motor_temp_c",
               "driver_temp_c", "alarm_code", "status_word", "mode", "online"]


def test_status_record(can_net, can4):
    drive = can4.attach(SimUmDrive(2, position=-5, velocity=0xFFFFFF9C, current_ma=0xFC18, motor_temp=0x28,
                                   driver_temp=0xFFF6, alarm_code=0x31))
    drive.set(MODE_DISPLAY, 0xFF)
    status = sdo_drive.read_um_motor_status("can4", 2)
    assert list(status) == STATUS_KEYS
    assert status == {
        "node_id": 2, "position_raw": -5, "velocity_rpm": -10.0, "velocity_rads": -10.0 * 2.0 * math.pi / 60.0,
        "current_a": -1.0, "motor_temp_c": 40.0, "driver_temp_c": -10.0, "alarm_code": 0x31,
        "status_word": 0x0218, "mode": -1, "online": True}
    assert isinstance(status["motor_temp_c"], float)
    assert [a.index for a in drive.accesses] == [POSITION_ACTUAL, VELOCITY_SENSOR, CURRENT_ACTUAL, MOTOR_TEMP,
                                                 DRIVER_TEMP, ALARM_CODE, STATUS_WORD, MODE_DISPLAY]


def test_status_keeps_raw_unsigned_words(can_net, can4):
    drive = can4.attach(SimUmDrive(2, current_ma=0x01F4))
    drive.set(MODE_DISPLAY, 3)
    drive.before_read = lambda key: None  # keep the status word as set
    drive.set(STATUS_WORD, 0x8637)
    status = sdo_drive.read_um_motor_status("can4", 2)
    assert (status["status_word"], status["current_a"], status["mode"]) == (34359, 0.5, 3)


def test_status_online_depends_on_the_position_read_alone(can_net, can4):
    drive = can4.attach(SimUmDrive(2))
    drive.mute.add((POSITION_ACTUAL, 0))
    status = sdo_drive.read_um_motor_status("can4", 2)
    assert status["online"] is False and status["position_raw"] is None
    assert all(status[key] is not None for key in STATUS_KEYS[2:-1])

    drive.mute = {(index, 0) for index in (VELOCITY_SENSOR, CURRENT_ACTUAL, MOTOR_TEMP, DRIVER_TEMP, ALARM_CODE,
                                             STATUS_WORD, MODE_DISPLAY)}
    status = sdo_drive.read_um_motor_status("can4", 2)
    assert status["online"] is True and status["position_raw"] == 0
    assert all(status[key] is None for key in STATUS_KEYS[2:-1])


def test_status_of_an_absent_drive_waits_eight_timeouts(can_net, can4):
    start = can_net.clock.now
    status = sdo_drive.read_um_motor_status("can4", 9)
    assert status == dict.fromkeys(STATUS_KEYS) | {"node_id": 9, "online": False}
    assert can_net.clock.now - start == pytest.approx(8 * 0.15)
    assert len(sdo_frames(can4)) == 8


def test_status_on_an_unknown_interface_raises_at_the_first_read(can_net):
    with pytest.raises(RuntimeError, match="^" + BIND_ERROR + "can7: "):
        sdo_drive.read_um_motor_status("can7", 1)
    assert can_net.sockets_made == 1


# ---------------------------------------------------------------------------- enable sequence

ENABLE_TAIL = [
    ("write", ALARM_CLEAR, 0, 1, 2),
    ("write", WATCHDOG_MS, 0, 100, 2),
    ("write", WATCHDOG_ACTION, 0, 2, 2),
    ("write", MODE_OF_OPERATION, 0, 3, 1),
    ("write", PROFILE_ACCEL, 0, 1000, 4),
    ("write", PROFILE_DECEL, 0, 1000, 4),
    ("write", TARGET_VELOCITY, 0, 0, 4),
    ("write", CONTROL_WORD, 0, 0x06, 2),
    ("write", CONTROL_WORD, 0, 0x07, 2),
    ("write", CONTROL_WORD, 0, 0x0F, 2),
]


def nmt_frames(interface):
    return [f for f in interface.host_frames() if f.can_id == 0]


def test_enable_a_drive_in_canopen_control(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(5))
    assert sdo_drive.enable_um_motor("can4", 5) is True
    assert steps(drive) == [("read", CONTROL_MODE, 0, None, None)] + ENABLE_TAIL
    assert clock.sleeps == [0.02, 0.02]
    # 0.02 s after the NMT frame, 0.02 s after the alarm clear, then no pause.
    assert times(drive) == [0.0, 0.02] + [0.04] * 9
    (nmt,) = nmt_frames(can4)
    assert nmt.record.hex(" ") == "00 00 00 00 08 00 00 00 01 05 00 00 00 00 00 00" and nmt.at == 0.0
    # The NMT frame goes out between the control-mode read and the alarm clear.
    order = [f.can_id for f in can4.host_frames()]
    assert order[:3] == [0x605, 0, 0x605]
    assert drive.nmt_state == OPERATIONAL and drive.state == "OPERATION_ENABLED"
    assert drive.value(MODE_DISPLAY) == 3 and drive.value(WATCHDOG_MS) == 100


def test_enable_switches_the_drive_to_canopen_control_first(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(5, control_mode=0))
    assert sdo_drive.enable_um_motor("can4", 5, 500, 700, 0, 1, 0.1) is True
    assert steps(drive)[:5] == [
        ("read", CONTROL_MODE, 0, None, None),
        ("write", WRITE_PROTECT, 0, 1, 2),
        ("write", CONTROL_MODE, 0, 20, 2),
        ("write", WRITE_PROTECT, 0, 0, 2),
        ("write", REBOOT, 0, 1, 2),
    ]
    assert clock.sleeps == [0.2, 0.2, 0.2, 1.0, 0.02, 0.02]
    # 0.2 s after each write of the protected switch, 1.0 s after the reboot,
    # then the NMT frame and the configuration as without the switch.
    assert times(drive) == [0.0, 0.0, 0.2, 0.4, 0.6, 1.62] + [1.64] * 9
    assert [round(f.at, 9) for f in nmt_frames(can4)] == [1.6]
    assert can_net.peak_open == 1  # the NMT socket is closed before the next exchange opens its own
    assert drive.reboots == 1 and drive.value(CONTROL_MODE) == 20
    assert [(a.index, a.value) for a in drive.writes()][4:7] == [(ALARM_CLEAR, 1), (WATCHDOG_MS, 0), (WATCHDOG_ACTION, 1)]
    assert (drive.value(PROFILE_ACCEL), drive.value(PROFILE_DECEL)) == (500, 700)
    assert drive.state == "OPERATION_ENABLED"


def test_enable_of_an_absent_drive(can_net, can4, clock):
    start = clock.now
    assert sdo_drive.enable_um_motor("can4", 5) is False
    assert clock.now - start == pytest.approx(0.4)  # the read and the write-protect write time out
    assert request_bytes(can4) == ["40 02 21 00 00 00 00 00", "2b 0a 45 00 01 00 00 00"]
    assert nmt_frames(can4) == []


def test_enable_closes_the_protection_when_the_mode_write_is_refused(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(5, control_mode=0))
    drive.refuse(CONTROL_MODE, access="w")
    assert sdo_drive.enable_um_motor("can4", 5) is False
    assert [(a.index, a.value) for a in drive.writes()] == [(WRITE_PROTECT, 1), (CONTROL_MODE, 20), (WRITE_PROTECT, 0)]
    assert clock.sleeps == [0.2] and times(drive) == [0.0, 0.0, 0.2, 0.2]
    assert nmt_frames(can4) == [] and drive.reboots == 0


def test_enable_goes_on_when_the_reboot_and_alarm_clear_are_not_confirmed(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(5, control_mode=0))
    drive.mute.add((REBOOT, 0))
    drive.refuse(ALARM_CLEAR)
    start = clock.now
    assert sdo_drive.enable_um_motor("can4", 5, timeout=0.2) is True
    assert [f.data[:2] for f in sdo_frames(can4)].count(b"\x2b\x03") == 1  # the reboot, unanswered
    assert len(nmt_frames(can4)) == 1
    assert clock.now - start >= 1.64 + 0.3  # the reboot write waited its own 0.3 s


@pytest.mark.parametrize("refused_word, sent_words", [(0x06, [0x06]), (0x07, [0x06, 0x07]), (0x0F, [0x06, 0x07, 0x0F])])
def test_enable_stops_at_a_refused_control_word(can_net, can4, refused_word, sent_words):
    drive = can4.attach(SimUmDrive(5))
    original = drive.check_write
    drive.check_write = lambda key, value: (
        ABORT_DEVICE_STATE if key == (CONTROL_WORD, 0) and value == refused_word else original(key, value))
    assert sdo_drive.enable_um_motor("can4", 5) is False
    assert drive.written_values(CONTROL_WORD) == sent_words


@pytest.mark.parametrize("refused", [WATCHDOG_MS, WATCHDOG_ACTION, MODE_OF_OPERATION, PROFILE_ACCEL, PROFILE_DECEL,
                                     TARGET_VELOCITY])
def test_enable_stops_at_a_refused_configuration_write(can_net, can4, refused):
    drive = can4.attach(SimUmDrive(5))
    drive.refuse(refused, access="w")
    assert sdo_drive.enable_um_motor("can4", 5) is False
    assert drive.writes()[-1].index == refused
    assert drive.written_values(CONTROL_WORD) == []


@pytest.mark.parametrize("watchdog_ms", [0, 5000])
def test_enable_writes_the_watchdog_time_unchanged(can_net, can4, watchdog_ms):
    drive = can4.attach(SimUmDrive(5))
    assert sdo_drive.enable_um_motor("can4", 5, can_watchdog_timeout_ms=watchdog_ms) is True
    (write,) = drive.writes(WATCHDOG_MS)
    assert (write.value, write.size) == (watchdog_ms, 2)


def test_enable_nmt_errors_pass_unchanged(can_net, can4):
    can4.attach(SimUmDrive(5))
    can_net.create_error = OSError(24, "Too many open files")
    can_net.creations_before_error = 1  # the control-mode read gets its socket
    with pytest.raises(OSError) as raised:
        sdo_drive.enable_um_motor("can4", 5)
    assert raised.value is can_net.create_error
    assert nmt_frames(can4) == []


def test_enable_with_a_node_id_beyond_one_byte_fails_at_the_nmt_frame(can_net, can4):
    can4.attach(SimUmDrive(300))
    with pytest.raises(ValueError):
        sdo_drive.enable_um_motor("can4", 300)
    assert nmt_frames(can4) == []


@pytest.mark.parametrize("keyword", ["profile_accel_ms", "profile_decel_ms", "can_watchdog_timeout_ms",
                                     "can_watchdog_action"])
def test_enable_refuses_a_value_without_integer_form_before_anything_is_sent(can_net, can4, keyword):
    drive = can4.attach(SimUmDrive(5, control_mode=0))
    with pytest.raises(TypeError, match="^" + keyword + " 必须是整数，当前为 1000.0$"):
        sdo_drive.enable_um_motor("can4", 5, **{keyword: 1000.0})
    assert can_net.sockets_made == 0 and drive.state == "SWITCH_ON_DISABLED"


def test_enable_on_an_unknown_interface_sends_nothing(can_net):
    with pytest.raises(RuntimeError, match="^" + BIND_ERROR + "can8: "):
        sdo_drive.enable_um_motor("can8", 1)
    assert can_net.sends == 0


# ---------------------------------------------------------------------------- velocity commands and the rest

def target_velocity_bytes(interface):
    return [f.data[4:8].hex(" ") for f in sdo_frames(interface) if f.data[1:3] == b"\xff\x60"]


@pytest.mark.parametrize("speed, command", [
    (400, 3300), (-400, -3300), (0, 0), (12.25, 122), (12.75, 128), (-12.25, -122), (0.25, 2), (0.15, 2),
    (-100, -1000), (330, 3300), (math.inf, 3300), (-math.inf, -3300), ("12.5", 125), (True, 10),
])
def test_speed_command_rounding_and_limit(can_net, can4, speed, command):
    drive = can4.attach(SimUmDrive(1))
    assert sdo_drive.set_um_motor_speed_rpm("can4", 1, speed) is True
    assert drive.written_values(TARGET_VELOCITY) == [command & 0xFFFFFFFF]
    assert drive.written_values(CONTROL_WORD) == [0x0F]
    assert [(a.index, a.size) for a in drive.writes()] == [(TARGET_VELOCITY, 4), (CONTROL_WORD, 2)]


def test_speed_command_bytes(can_net, can4):
    can4.attach(SimUmDrive(1))
    for speed in (400, -400, -100):
        sdo_drive.set_um_motor_speed_rpm("can4", 1, speed)
    sdo_drive.set_um_motor_speed_rads("can4", 1, -1.0)
    assert target_velocity_bytes(can4) == ["e4 0c 00 00", "1c f3 ff ff", "18 fc ff ff", "a1 ff ff ff"]


def test_enabled_drive_runs_at_the_commanded_speed(can_net, can4):
    drive = can4.attach(SimUmDrive(1, control_mode=0))
    assert sdo_drive.enable_um_motor("can4", 1)
    assert sdo_drive.set_um_motor_speed_rpm("can4", 1, 100, max_speed_rpm=50) is True
    assert sdo_drive.read_um_motor_velocity("can4", 1)["rpm"] == 50.0
    assert sdo_drive.stop_um_motor("can4", 1) is True
    assert sdo_drive.read_um_motor_velocity("can4", 1)["rpm"] == 0.0
    assert sdo_drive.disable_um_motor("can4", 1) is True
    assert drive.state == "SWITCHED_ON"


@pytest.mark.parametrize("speed_rads, command", [(1.0, 95), (-1.0, -95), (40, 3300), (0, 0), (-40.0, -3300)])
def test_speed_in_rad_per_second(can_net, can4, speed_rads, command):
    drive = can4.attach(SimUmDrive(1))
    assert sdo_drive.set_um_motor_speed_rads("can4", 1, speed_rads) is True
    assert drive.written_values(TARGET_VELOCITY) == [command & 0xFFFFFFFF]


def test_speed_in_rad_per_second_goes_through_the_rpm_command(monkeypatch):
    calls = []
    monkeypatch.setattr(sdo_drive, "set_um_motor_speed_rpm", lambda *args: calls.append(args) or "result")
    assert sdo_drive.set_um_motor_speed_rads("can4", 3, 2.0, 100, 0.5) == "result"
    assert calls == [("can4", 3, (2.0 * 60.0) / (2.0 * math.pi), 100, 0.5)]


@pytest.mark.parametrize("speed, max_speed, error", [
    (math.nan, 330, ValueError),          # no rounding of NaN
    ("fast", 330, ValueError),
    (None, 330, TypeError),
    (10, -1, ValueError),                 # a crossed limit would turn every command to full speed
    (0, -330, ValueError),
    (10, math.nan, ValueError),
    (10, "330", TypeError),
    (1e12, math.inf, ValueError),         # 0.1 rpm value beyond 32 bits would wrap
    (-3e8, 1e9, ValueError),
])
def test_speed_commands_refused_before_anything_is_sent(can_net, can4, speed, max_speed, error):
    can4.attach(SimUmDrive(1))
    with pytest.raises(error):
        sdo_drive.set_um_motor_speed_rpm("can4", 1, speed, max_speed)
    assert can_net.sockets_made == 0


def test_speed_limits_that_hold(can_net, can4):
    drive = can4.attach(SimUmDrive(1))
    sdo_drive.set_um_motor_speed_rpm("can4", 1, 50, max_speed_rpm=0)
    sdo_drive.set_um_motor_speed_rpm("can4", 1, 2.147e8, max_speed_rpm=math.inf)
    sdo_drive.set_um_motor_speed_rpm("can4", 1, -214748364.8, max_speed_rpm=1e9)
    assert drive.written_values(TARGET_VELOCITY) == [0, 2147000000, 0x80000000]
    with pytest.raises(TypeError):
        sdo_drive.set_um_motor_speed_rads("can4", 1, "1.0")


def test_unanswered_target_velocity_sends_no_control_word(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(1))
    drive.mute.add((TARGET_VELOCITY, 0))
    start = clock.now
    assert sdo_drive.set_um_motor_speed_rpm("can4", 1, 10) is False
    assert clock.now - start == pytest.approx(0.08)
    assert drive.written_values(CONTROL_WORD) == []


def test_stop_sends_only_a_zero_target(can_net, can4):
    drive = can4.attach(SimUmDrive(1))
    assert sdo_drive.stop_um_motor("can4", 1) is True
    assert steps(drive) == [("write", TARGET_VELOCITY, 0, 0, 4)]
    drive.refuse(TARGET_VELOCITY)
    assert sdo_drive.stop_um_motor("can4", 1, timeout=0.05) is False


def test_disable_sends_its_control_word_even_after_a_refused_stop(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(1))
    drive.refuse(TARGET_VELOCITY)
    assert sdo_drive.disable_um_motor("can4", 1) is True
    assert steps(drive) == [("write", TARGET_VELOCITY, 0, 0, 4), ("write", CONTROL_WORD, 0, 0x07, 2)]
    assert clock.sleeps == [0.03] and times(drive) == [0.0, 0.03]
    drive.refuse(CONTROL_WORD)
    assert sdo_drive.disable_um_motor("can4", 1) is False


def test_clear_alarm(can_net, can4):
    drive = can4.attach(SimUmDrive(1, alarm_code=0x21))
    assert drive.state == "FAULT"
    assert sdo_drive.clear_um_motor_alarm("can4", 1) is True
    assert steps(drive) == [("write", ALARM_CLEAR, 0, 1, 2), ("write", CONTROL_WORD, 0, 0x80, 2)]
    assert drive.value(ALARM_CODE) == 0 and drive.state == "SWITCH_ON_DISABLED"
    drive.accesses.clear()
    drive.refuse(ALARM_CLEAR)
    assert sdo_drive.clear_um_motor_alarm("can4", 1) is False
    assert drive.written_values(CONTROL_WORD) == []


def test_profile_params(can_net, can4):
    drive = can4.attach(SimUmDrive(1))
    assert sdo_drive.set_um_motor_profile_params("can4", 1, 300, 400) is True
    assert steps(drive) == [("write", PROFILE_ACCEL, 0, 300, 4), ("write", PROFILE_DECEL, 0, 400, 4)]
    drive.accesses.clear()
    drive.refuse(PROFILE_ACCEL)
    assert sdo_drive.set_um_motor_profile_params("can4", 1) is False
    assert [a.index for a in drive.accesses] == [PROFILE_ACCEL]
    with pytest.raises(TypeError, match="^decel_ms 必须是整数"):
        sdo_drive.set_um_motor_profile_params("can4", 1, 100, 200.0)
    assert len(drive.accesses) == 1


@pytest.mark.parametrize("name, defaults", [
    ("set_um_motor_speed_rpm", {"max_speed_rpm": 330, "timeout": 0.08}),
    ("set_um_motor_speed_rads", {"max_speed_rpm": 330, "timeout": 0.08}),
    ("stop_um_motor", {"timeout": 0.08}),
    ("disable_um_motor", {"timeout": 0.2}),
    ("clear_um_motor_alarm", {"timeout": 0.2}),
    ("set_um_motor_profile_params", {"accel_ms": 1000, "decel_ms": 1000, "timeout": 0.2}),
    ("enable_um_motor", {"profile_accel_ms": 1000, "profile_decel_ms": 1000, "can_watchdog_timeout_ms": 100,
                         "can_watchdog_action": 2, "timeout": 0.2}),
    ("read_um_motor_status", {"timeout": 0.15}),
    ("read_um_motor_temperature", {"timeout": 0.15}),
    ("verify_um_motor", {"timeout": 0.2}),
    ("scan_um_motors", {"id_start": 1, "id_end": 127, "timeout": 0.18, "quick_scan": True}),
    ("set_um_motor_id", {"timeout": 0.2}),
    ("configure_um_motor_tpdo", {"period_ms": 20}),
    ("parse_um_motor_pdo", {"direction": 1, "position_resolution": 2097152}),
    ("read_um_motor_pdo", {"timeout": 0.1}),
    ("_flush_can_rx", {"timeout": 0.02, "max_frames": 500}),
])
def test_defaults(name, defaults):
    parameters = inspect.signature(getattr(sdo_drive, name)).parameters
    assert {k: p.default for k, p in parameters.items() if p.default is not inspect.Parameter.empty} == defaults


def test_operations_use_the_module_client_and_decoding_of_the_moment(monkeypatch):
    calls = []

    def read(*args, **kwargs):
        calls.append(("read", args, kwargs))
        return 0xFFFFFFFF

    def write(*args, **kwargs):
        calls.append(("write", args, kwargs))
        return "confirmed"

    monkeypatch.setattr(sdo_drive, "sdo_read_um", read)
    monkeypatch.setattr(sdo_drive, "sdo_write_um", write)
    assert sdo_drive.read_um_motor_position("can4", 3, timeout=0.5) == -1
    assert sdo_drive.stop_um_motor("can4", 3) == "confirmed"
    assert sdo_drive.configure_um_motor_tpdo("can4", 3) == "confirmed"
    assert calls[:3] == [("read", ("can4", 3, 0x6063, 0), {"timeout": 0.5}),
                         ("write", ("can4", 3, 0x60FF, 0, 0, 4), {"timeout": 0.08}),
                         ("write", ("can4", 3, 0x1800, 1, 0x80000183, 4), {})]
    monkeypatch.setattr(sdo_drive, "_decode_signed", lambda raw, bits: ("signed", raw, bits))
    assert sdo_drive.read_um_motor_position("can4", 3) == ("signed", 0xFFFFFFFF, 32)


def test_the_timeout_of_each_command_reaches_every_exchange(can_net, can4, clock):
    can4.attach(SimUmDrive(1)).silent = True
    start = clock.now
    sdo_drive.clear_um_motor_alarm("can4", 1, timeout=0.5)
    assert clock.now - start == pytest.approx(0.5)


# ---------------------------------------------------------------------------- TPDO1

TPDO_STEPS = [
    (TPDO1_COMM, 1, 0x80000181, 4),
    (TPDO1_MAPPING, 0, 0, 1),
    (TPDO1_MAPPING, 1, 0x60690020, 4),
    (TPDO1_MAPPING, 2, 0x60630020, 4),
    (TPDO1_MAPPING, 0, 2, 1),
    (TPDO1_COMM, 2, 254, 1),
    (TPDO1_COMM, 3, 200, 2),
    (TPDO1_COMM, 5, 20, 2),
    (TPDO1_COMM, 1, 0x181, 4),
]


def test_configure_tpdo_remaps_in_order(can_net, can4):
    drive = can4.attach(SimUmDrive(1))
    assert sdo_drive.configure_um_motor_tpdo("can4", 1) is True
    assert [(a.index, a.subindex, a.value, a.size) for a in drive.accesses] == TPDO_STEPS
    assert drive.tpdo_valid


@pytest.mark.parametrize("period, inhibit, timer", [
    (20, 200, 20), (3, 50, 5), (-7, 50, 5), (5000, 10000, 1000), (5, 50, 5), (1000, 10000, 1000), (20.9, 200, 20),
    ("40", 400, 40), (10 ** 30, 10000, 1000), (-(10 ** 30), 50, 5),
])
def test_configure_tpdo_period(can_net, can4, period, inhibit, timer):
    drive = can4.attach(SimUmDrive(1))
    assert sdo_drive.configure_um_motor_tpdo("can4", 1, period_ms=period) is True
    assert (drive.value(TPDO1_COMM, 3), drive.value(TPDO1_COMM, 5)) == (inhibit, timer)


def test_configure_tpdo_with_a_period_without_integer_form(can_net):
    with pytest.raises(ValueError):
        sdo_drive.configure_um_motor_tpdo("can4", 1, "fast")
    with pytest.raises(TypeError):
        sdo_drive.configure_um_motor_tpdo("can4", 1, None)
    assert can_net.sockets_made == 0


def test_configure_tpdo_stops_at_the_first_unconfirmed_write(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(1))
    drive.silent = True
    start = clock.now
    assert sdo_drive.configure_um_motor_tpdo("can4", 1) is False
    assert clock.now - start == pytest.approx(0.15) and len(sdo_frames(can4)) == 1
    drive.silent = False
    drive.accesses.clear()
    drive.refuse(TPDO1_MAPPING, 0)
    assert sdo_drive.configure_um_motor_tpdo("can4", 1) is False
    assert len(drive.accesses) == 2 and not drive.tpdo_valid


def test_configure_tpdo_refused_at_the_count(can_net, can4):
    drive = can4.attach(SimUmDrive(1))
    original = drive.check_write
    drive.check_write = lambda key, value: ABORT_DEVICE_STATE if key == (TPDO1_MAPPING, 0) and value == 2 else original(key, value)
    assert sdo_drive.configure_um_motor_tpdo("can4", 1) is False
    assert len(drive.accesses) == 5 and not drive.tpdo_valid


def test_tpdo_stream_end_to_end(can_net, can4):
    drive = can4.attach(SimUmDrive(3, position=-2097152 // 2))
    assert sdo_drive.enable_um_motor("can4", 3)
    assert sdo_drive.configure_um_motor_tpdo("can4", 3, 10)
    assert sdo_drive.set_um_motor_speed_rpm("can4", 3, -12.3)
    data = sdo_drive.read_um_motor_pdo("can4", 3)
    assert data == struct.pack("<ii", -123, -2097152 // 2)
    feedback = sdo_drive.parse_um_motor_pdo(data, direction=-1)
    assert feedback["velocity_rpm"] == 12.3
    assert feedback["position_raw"] == -1048576
    assert feedback["position_rad"] == pytest.approx(math.pi)
    drive.nmt_state = "stopped"
    assert sdo_drive.read_um_motor_pdo("can4", 3) is None


PDO_ONE = bytes.fromhex("0A 00 00 00 00 00 20 00")


@pytest.mark.parametrize("data, direction, resolution, expected", [
    (PDO_ONE, 1, 2097152, (1.0, 0.10471975511965977, 2097152, 6.283185307179586)),
    (PDO_ONE, -1, 2097152, (-1.0, -0.10471975511965977, 2097152, -6.283185307179586)),
    (bytes.fromhex("FF FF FF FF 00 00 00 80"), 1, 2097152, (-0.1, -0.1 * 2.0 * math.pi / 60.0, -2 ** 31,
                                                           -2 ** 31 * 2.0 * math.pi / 2097152)),
    (struct.pack("<ii", 0, 5000), 1, 10000, (0.0, 0.0, 5000, 3.141592653589793)),
    (PDO_ONE + b"\xff" * 4, 1, 2097152, (1.0, 0.10471975511965977, 2097152, 6.283185307179586)),
    (bytearray(PDO_ONE), 1.0, 2097152.0, (1.0, 0.10471975511965977, 2097152, 6.283185307179586)),
])
def test_parse_pdo(data, direction, resolution, expected):
    feedback = sdo_drive.parse_um_motor_pdo(data, direction, resolution)
    assert list(feedback) == ["velocity_rpm", "velocity_rads", "position_raw", "position_rad"]
    assert tuple(feedback.values()) == expected


@pytest.mark.parametrize("data, resolution, error", [
    (bytes(7), 2097152, ValueError), (None, 2097152, TypeError), (list(range(8)), 2097152, TypeError),
    (bytes(8), 0, ZeroDivisionError),
])
def test_parse_pdo_errors(data, resolution, error):
    with pytest.raises(error) as raised:
        sdo_drive.parse_um_motor_pdo(data, position_resolution=resolution)
    if error is ValueError:
        assert str(raised.value) == "PDO 数据长度不足 8 字节"


# ---------------------------------------------------------------------------- temperatures, presence, scan

@pytest.mark.parametrize("motor, driver, expected", [
    (35, 41, {"motor_temp_c": 35.0, "driver_temp_c": 41.0}),
    (0xFFF6, 0, {"motor_temp_c": -10.0, "driver_temp_c": 0.0}),
    (0x8000, 0x7FFF, {"motor_temp_c": -32768.0, "driver_temp_c": 32767.0}),
])
def test_read_temperature(can_net, can4, motor, driver, expected):
    can4.attach(SimUmDrive(1, motor_temp=motor, driver_temp=driver))
    result = sdo_drive.read_um_motor_temperature("can4", 1)
    assert result == expected and list(result) == list(expected)
    assert all(type(v) is float for v in result.values())


def test_read_temperature_with_one_read_missing(can_net, can4):
    drive = can4.attach(SimUmDrive(1))
    drive.mute.add((MOTOR_TEMP, 0))
    assert sdo_drive.read_um_motor_temperature("can4", 1) == {"driver_temp_c": 41.0}
    assert len(drive.accesses) == 2


def test_verify(can_net, can4):
    drive = can4.attach(SimUmDrive(7, position=0xFFFFFFFF, alarm_code=0))
    info = sdo_drive.verify_um_motor("can4", 7)
    assert info == {"node_id": 7, "position": -1, "online": True, "stored_node_id": 7, "control_mode": 20,
                    "alarm_code": 0}
    assert list(info) == ["node_id", "position", "online", "stored_node_id", "control_mode", "alarm_code"]
    drive.refuse(ALARM_CODE)
    assert "alarm_code" not in sdo_drive.verify_um_motor("can4", 7)
    drive.silent = True
    sent = len(sdo_frames(can4))
    assert sdo_drive.verify_um_motor("can4", 7) is None
    assert len(sdo_frames(can4)) == sent + 1


def test_scan_finds_drives_among_the_first_four(can_net, can4, stdout_lines):
    can4.attach(SimUmDrive(1), SimUmDrive(3), SimUmDrive(10))
    assert sdo_drive.scan_um_motors("can4") == [1, 3]
    assert stdout_lines() == ["快速扫描常用 ID 1-4..."]
    assert len(sdo_frames(can4)) == 4


def test_scan_goes_on_beyond_four(can_net, can4, stdout_lines):
    can4.attach(SimUmDrive(10), SimUmDrive(127))
    assert sdo_drive.scan_um_motors("can4", 1.0, 127.0) == [10, 127]
    assert stdout_lines() == ["快速扫描常用 ID 1-4...", "未找到电机，扫描剩余 ID 5-127...", "  发现电机 ID 10",
                              "  发现电机 ID 127"]


def test_scan_of_an_empty_bus(can_net, can4, stdout_lines, clock):
    assert sdo_drive.scan_um_motors("can4") == []
    assert stdout_lines() == ["快速扫描常用 ID 1-4...", "未找到电机，扫描剩余 ID 5-127..."]
    assert clock.now == pytest.approx(127 * 0.18)
    assert [f.can_id for f in sdo_frames(can4)] == [0x600 + n for n in range(1, 128)]


@pytest.mark.parametrize("args, probed", [
    ((1, 10, 0.18, True), range(1, 11)),
    ((1, 127, 0.18, False), range(1, 128)),
    ((5, 4, 0.18, False), []),
    ((3, 3, 0.05, True), [3]),
])
def test_plain_scan_is_silent(can_net, can4, stdout_lines, args, probed):
    can4.attach(SimUmDrive(3), SimUmDrive(12))
    assert sdo_drive.scan_um_motors("can4", *args) == [n for n in (3, 12) if n in probed]
    assert stdout_lines() == []
    assert [f.can_id - 0x600 for f in sdo_frames(can4)] == list(probed)


def test_scan_counts_a_zero_position_and_skips_aborts(can_net, can4):
    can4.attach(SimUmDrive(2, position=0))
    can4.attach(SimUmDrive(4)).refuse(POSITION_ACTUAL)
    assert sdo_drive.scan_um_motors("can4", quick_scan=False, id_end=5) == [2]


def test_scan_errors_end_the_scan(can_net):
    with pytest.raises(RuntimeError, match="^" + BIND_ERROR):
        sdo_drive.scan_um_motors("can5", quick_scan=False)
    with pytest.raises(TypeError):
        sdo_drive.scan_um_motors("can4", 1.0, 10, quick_scan=False)


# ---------------------------------------------------------------------------- node-id change

@pytest.mark.parametrize("current, new, text", [
    (0, 5, "节点 ID 必须在 1-127 范围内"), (128, 5, "节点 ID 必须在 1-127 范围内"),
    (5, 0, "节点 ID 必须在 1-127 范围内"), (5, 128, "节点 ID 必须在 1-127 范围内"),
    (0, 0, "节点 ID 必须在 1-127 范围内"), (5, 5, "新 ID 与当前 ID 相同"), (5, 5.0, "新 ID 与当前 ID 相同"),
])
def test_node_id_change_checks_its_ids(can_net, current, new, text):
    with pytest.raises(ValueError, match="^" + text + "$"):
        sdo_drive.set_um_motor_id("can4", current, new)
    assert can_net.sockets_made == 0


@pytest.mark.parametrize("current, new", [(5, 9.0), (5.0, 9), (5, "9")])
def test_node_id_change_refuses_ids_that_are_no_integers_before_anything_is_sent(can_net, can4, current, new):
    drive = can4.attach(SimUmDrive(5))
    with pytest.raises(TypeError):
        sdo_drive.set_um_motor_id("can4", current, new)
    assert can_net.sockets_made == 0 and drive.value(WRITE_PROTECT) == 0


def test_node_id_change(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(5, position=0))
    assert sdo_drive.set_um_motor_id("can4", 5, 9) is True
    assert steps(drive) == [
        ("read", POSITION_ACTUAL, 0, None, None),
        ("write", WRITE_PROTECT, 0, 1, 2),
        ("write", NODE_ID, 0, 9, 2),
        ("write", WRITE_PROTECT, 0, 0, 2),
        ("write", REBOOT, 0, 1, 2),
    ]
    assert {f.can_id for f in sdo_frames(can4)} == {0x605}
    assert clock.sleeps == [0.2, 0.2, 0.2, 1.0]
    # Pauses after the second, third, fourth and fifth exchange.
    assert times(drive) == [0.0, 0.0, 0.2, 0.4, 0.6] and clock.now == pytest.approx(1.6)
    assert drive.node_id == 9
    assert sdo_drive.read_um_motor_position("can4", 9) == 0
    assert sdo_drive.read_um_motor_position("can4", 5) is None


def test_node_id_change_of_an_absent_drive(can_net, can4, clock):
    assert sdo_drive.set_um_motor_id("can4", 5, 9, timeout=0.1) is False
    assert clock.now == pytest.approx(0.1) and len(sdo_frames(can4)) == 1


def test_node_id_change_refused(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(5))
    drive.refuse(NODE_ID, access="w")
    assert sdo_drive.set_um_motor_id("can4", 5, 9) is False
    assert [(a.index, a.value) for a in drive.writes()] == [(WRITE_PROTECT, 1), (NODE_ID, 9), (WRITE_PROTECT, 0)]
    assert clock.sleeps == [0.2] and times(drive) == [0.0, 0.0, 0.2, 0.2]
    assert drive.node_id == 5 and drive.value(WRITE_PROTECT) == 0


def test_node_id_change_stops_when_the_protection_is_not_opened_or_closed(can_net, can4):
    drive = can4.attach(SimUmDrive(5))
    drive.refuse(WRITE_PROTECT, access="w")
    assert sdo_drive.set_um_motor_id("can4", 5, 9) is False
    assert [a.index for a in drive.writes()] == [WRITE_PROTECT]
    original = drive.check_write
    drive.refusals.clear()
    drive.accesses.clear()
    drive.check_write = lambda key, value: ABORT_DEVICE_STATE if key == (WRITE_PROTECT, 0) and value == 0 else original(key, value)
    assert sdo_drive.set_um_motor_id("can4", 5, 9) is False
    assert [a.index for a in drive.writes()] == [WRITE_PROTECT, NODE_ID, WRITE_PROTECT]
    assert drive.reboots == 0


def test_node_id_change_with_an_unanswered_reboot(can_net, can4, clock):
    drive = can4.attach(SimUmDrive(5))
    drive.mute.add((REBOOT, 0))
    start = clock.now
    assert sdo_drive.set_um_motor_id("can4", 5, 6) is True
    assert clock.now - start == pytest.approx(0.6 + 0.3 + 1.0)


def test_node_id_change_on_an_unknown_interface(can_net):
    with pytest.raises(RuntimeError, match="^" + BIND_ERROR + "can6: "):
        sdo_drive.set_um_motor_id("can6", 1, 2)
