"""sdo_drive and mast_drive through the host's real `socket` module on vcan,
against the simulated UM drive and lift drive served from a raw CAN socket of
their own. Every test checks that no file descriptor is left open.

The drives answer from a thread, on a socket whose time-outs are real. Where
a test is not about the time-out, every exchange gets an answer (a
confirmation or an abort) and waits for it as long as it takes
(`every_answer_awaited`), so the test does not depend on the machine's load."""
import select
import socket
import struct
import time

import pytest

from tesvan_driver._lib import mast_drive, sdo_drive
from kernel_env import SURE_TO_COME, CanopenServer, Sniffer, by_sender, open_fds, run
from sim.canopen_node import ABORT_NO_OBJECT, OPERATION_ENABLED, OPERATIONAL
from sim.lift_drive import SimLiftDrive
from sim.um_drive import (
    CANOPEN_CONTROL, CONTROL_MODE, CONTROL_WORD, MODE_OF_OPERATION, POSITION_ACTUAL, PROFILE_ACCEL, STATUS_WORD,
    TARGET_VELOCITY, SimUmDrive)

pytestmark = pytest.mark.kernel


@pytest.fixture
def canopen(vcan):
    """serve(*devices) puts simulated nodes on vcan; the process's descriptors
    are counted once they run and must be the same when the test ends."""
    servers = []
    counted = {}

    def serve(*devices):
        servers.append(CanopenServer(vcan, devices).start())
        counted["fds"] = open_fds()
        return devices[0] if len(devices) == 1 else devices

    yield serve
    try:
        if counted:
            assert open_fds() == counted["fds"], "a socket was left open"
    finally:
        for server in servers:
            server.stop()


@pytest.fixture
def sniffer(vcan):
    """Request it before `canopen`, so that it is open before the descriptors are counted."""
    sniffer = Sniffer(vcan)
    yield sniffer
    sniffer.close()


@pytest.fixture
def every_answer_awaited(monkeypatch):
    """The SDO exchanges of sdo_drive and mast_drive, the operations' own included,
    wait for their answer as long as it takes, whatever time-out they are given:
    for tests in which the drives answer every exchange."""

    def awaiting(exchange):
        def awaited(*args, **kwargs):
            kwargs["timeout"] = SURE_TO_COME
            return exchange(*args, **kwargs)
        return awaited

    for module in (sdo_drive, mast_drive):
        for name in ("sdo_read_um", "sdo_write_um"):
            monkeypatch.setattr(module, name, awaiting(getattr(sdo_drive, name)))


def system_bind_error(interface):
    """What the kernel answers a raw CAN bind to `interface` with."""
    with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as sock:
        try:
            sock.bind((interface,))
        except OSError as error:
            return error
    raise AssertionError(f"{interface!r} could be bound")


# -- SDO client --------------------------------------------------------------------------


def test_write_then_read_back(vcan, sniffer, canopen, every_answer_awaited):
    drive = canopen(SimUmDrive(1))
    assert sdo_drive.sdo_write_um(vcan, 1, PROFILE_ACCEL, 0, 1500, 4) is True
    assert drive.value(PROFILE_ACCEL) == 1500
    assert sdo_drive.sdo_read_um(vcan, 1, PROFILE_ACCEL, 0) == 1500
    # each answer came after its request: the calls' results show it
    assert by_sender(sniffer.frames(until=lambda seen: len(seen) == 4)) == {
        0x601: [(8, bytes([0x23, 0x83, 0x60, 0, 0xDC, 0x05, 0, 0])), (8, bytes([0x40, 0x83, 0x60, 0, 0, 0, 0, 0]))],
        0x581: [(8, bytes([0x60, 0x83, 0x60, 0, 0, 0, 0, 0])), (8, bytes([0x43, 0x83, 0x60, 0, 0xDC, 0x05, 0, 0]))],
    }


def test_negative_value_goes_as_twos_complement(vcan, canopen, every_answer_awaited):
    drive = canopen(SimUmDrive(1))
    assert sdo_drive.sdo_write_um(vcan, 1, TARGET_VELOCITY, 0, -2, 4) is True
    assert drive.value(TARGET_VELOCITY) == -2
    assert sdo_drive.sdo_read_um(vcan, 1, TARGET_VELOCITY, 0) == 0xFFFFFFFE


def test_aborts_end_the_wait_before_the_time_out(vcan, canopen):
    drive = canopen(SimUmDrive(1))
    for exchange, refused in ((lambda: sdo_drive.sdo_read_um(vcan, 1, 0x1234, 0, timeout=SURE_TO_COME), None),
                              (lambda: sdo_drive.sdo_write_um(vcan, 1, STATUS_WORD, 0, 1, 2, timeout=SURE_TO_COME),
                               False)):
        started = time.monotonic()
        assert exchange() is refused
        assert time.monotonic() - started < SURE_TO_COME  # the abort ended the wait, not the time-out
    assert [a.kind for a in drive.accesses] == ["read", "write"]


def test_silent_node_times_out(vcan, canopen):
    canopen(SimUmDrive(1))
    for exchange, silence in ((lambda: sdo_drive.sdo_read_um(vcan, 9, STATUS_WORD, 0, timeout=0.2), None),
                              (lambda: sdo_drive.sdo_write_um(vcan, 9, CONTROL_WORD, 0, 6, 2, timeout=0.2), False)):
        started = time.monotonic()
        assert exchange() is silence
        assert time.monotonic() - started >= 0.2  # how much longer depends on the machine's load


def test_other_traffic_does_not_disturb_an_exchange(vcan, canopen, every_answer_awaited):
    streaming, drive = canopen(SimUmDrive(1), SimUmDrive(2))
    assert sdo_drive.configure_um_motor_tpdo(vcan, 1, period_ms=5) is True
    streaming.nmt_state = OPERATIONAL  # floods the bus with its TPDO1
    for value in (10, 20, 30):
        assert sdo_drive.sdo_write_um(vcan, 2, PROFILE_ACCEL, 0, value, 4) is True
        assert sdo_drive.sdo_read_um(vcan, 2, PROFILE_ACCEL, 0) == value


@pytest.mark.parametrize("interface", ["can9", "a" * 16])
def test_bind_error_carries_the_systems_text(vcan, canopen, interface):
    canopen(SimUmDrive(1))
    error = system_bind_error(interface)
    with pytest.raises(RuntimeError) as caught:
        sdo_drive.sdo_read_um(interface, 1, STATUS_WORD, 0)
    assert caught.value.args == (f"无法绑定 CAN 接口 {interface}: {error}",)
    with pytest.raises(RuntimeError, match="^无法绑定 CAN 接口 "):
        sdo_drive.read_um_motor_pdo(interface, 1)


def test_empty_name_binds_every_interface_and_the_send_fails(vcan, canopen):
    # the kernel takes "" as "any CAN interface", on which nothing can be sent
    canopen(SimUmDrive(1))
    with pytest.raises(OSError) as caught:
        sdo_drive.sdo_read_um("", 1, STATUS_WORD, 0)
    assert type(caught.value) is OSError and caught.value.errno == 6


def test_a_link_going_down_is_reported_once(controllers_up):
    # the kernel sets the socket's error once; what was queued before stays readable
    with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as rx, \
            socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as tx:
        rx.bind(("can0",))
        tx.bind(("can1",))
        tx.send(struct.pack("=IB3x8s", 0x123, 1, b"\x01"))
        assert select.select([rx], [], [], SURE_TO_COME)[0]
        run("ip", "link", "set", "down", "can0")
        with pytest.raises(OSError) as raised:
            sdo_drive._flush_can_rx(rx)
        assert raised.value.errno == 100
        rx.settimeout(0.5)
        assert struct.unpack("=IB3x8s", rx.recv(16))[0] == 0x123
        assert sdo_drive._flush_can_rx(rx) is None  # nothing more: it ends at its time-out


# -- drive operations ------------------------------------------------------------------------


def test_enable_sequence(vcan, sniffer, canopen, every_answer_awaited):
    drive = canopen(SimUmDrive(2, control_mode=CANOPEN_CONTROL))
    assert sdo_drive.enable_um_motor(vcan, 2) is True
    assert drive.state == OPERATION_ENABLED and drive.nmt_state == OPERATIONAL
    assert drive.value(MODE_OF_OPERATION) == 3
    assert drive.written_values(CONTROL_WORD) == [0x06, 0x07, 0x0F]
    frames = sniffer.frames(until=lambda seen: any(identifier == 0 for identifier, _, _ in seen))
    assert by_sender(frames)[0] == [(8, bytes([0x01, 2, 0, 0, 0, 0, 0, 0]))]


def test_enable_sequence_switching_the_control_mode_first(vcan, canopen, every_answer_awaited):
    # the drive confirms the restart, then is silent for its boot time, on the real clock, while the
    # driver pauses longer than that
    drive = canopen(SimUmDrive(2, control_mode=0, boot_time=0.3))
    assert sdo_drive.enable_um_motor(vcan, 2) is True
    assert drive.reboots == 1 and drive.value(CONTROL_MODE) == CANOPEN_CONTROL
    assert drive.state == OPERATION_ENABLED


def test_velocity_through_tpdo1(vcan, canopen, every_answer_awaited):
    drive = canopen(SimUmDrive(3, control_mode=CANOPEN_CONTROL, position=-4096))
    assert sdo_drive.configure_um_motor_tpdo(vcan, 3, period_ms=10) is True
    assert sdo_drive.enable_um_motor(vcan, 3) is True
    assert sdo_drive.set_um_motor_speed_rpm(vcan, 3, 120.5) is True
    data = sdo_drive.read_um_motor_pdo(vcan, 3, timeout=SURE_TO_COME)
    assert data is not None and len(data) == 8
    feedback = sdo_drive.parse_um_motor_pdo(data)
    assert feedback["velocity_rpm"] == pytest.approx(120.5) and feedback["position_raw"] == -4096
    assert drive.value(TARGET_VELOCITY) == 1205


def test_tpdo_of_another_node_is_not_taken(vcan, canopen):
    canopen(SimUmDrive(4))
    assert sdo_drive.read_um_motor_pdo(vcan, 4, timeout=0.2) is None


def refusing_its_position(node_id):
    drive = SimUmDrive(node_id)
    drive.refuse(POSITION_ACTUAL, 0, ABORT_NO_OBJECT)
    return drive


def test_scan(vcan, canopen, capsys, every_answer_awaited):
    # nodes that refuse the position read stand for absent ones, as silence would cost the wait
    canopen(SimUmDrive(1), refusing_its_position(2), SimUmDrive(3), refusing_its_position(4),
            *(refusing_its_position(n) for n in (8, 9, 11)), SimUmDrive(10))
    assert sdo_drive.scan_um_motors(vcan) == [1, 3]
    assert capsys.readouterr().out == "快速扫描常用 ID 1-4...\n"
    assert sdo_drive.scan_um_motors(vcan, 8, 11, quick_scan=False) == [10]


def test_node_refusing_its_position_counts_as_absent(vcan, canopen, every_answer_awaited):
    canopen(refusing_its_position(5))
    assert sdo_drive.verify_um_motor(vcan, 5) is None


# -- lift (mast_drive over sdo_drive) ----------------------------------------------------------


def test_lift_moves_and_reads_signed_values(vcan, canopen, every_answer_awaited):
    lift = canopen(SimLiftDrive(4, position=-1000, inputs=0x01000085))
    read, write = mast_drive.sdo_read_i32, mast_drive.sdo_write_i32
    assert read(vcan, 4, mast_drive.OD_POSITION_ACTUAL) == -1000
    assert mast_drive.parse_cia402_state(read(vcan, 4, mast_drive.OD_STATUS_WORD)) == "SWITCH_ON_DISABLED"
    assert read(vcan, 4, mast_drive.OD_DIGITAL_INPUTS) == 0x01000085
    assert write(vcan, 4, mast_drive.OD_MODE_OF_OPERATION, 0, mast_drive.MODE_POSITION, 1)
    for command in (mast_drive.CMD_SHUTDOWN, mast_drive.CMD_SWITCH_ON, mast_drive.CMD_ENABLE_OPERATION):
        assert write(vcan, 4, mast_drive.OD_CONTROL_WORD, 0, command, 2)
    assert write(vcan, 4, mast_drive.OD_TARGET_POSITION, 0, -250000, 4)
    assert write(vcan, 4, mast_drive.OD_CONTROL_WORD, 0, mast_drive.CW_POSITION_MOVE, 2)
    status = read(vcan, 4, mast_drive.OD_STATUS_WORD)
    assert mast_drive.parse_cia402_state(status) == "OPERATION_ENABLED" and status & mast_drive.SW_TARGET_REACHED
    assert read(vcan, 4, mast_drive.OD_POSITION_ACTUAL) == -250000 and lift.state == OPERATION_ENABLED


def test_lift_failures(vcan, canopen):
    canopen(SimLiftDrive(4))
    assert mast_drive.sdo_read_i32(vcan, 9, mast_drive.OD_STATUS_WORD) is None
    # refused: the abort ends the wait
    assert mast_drive.sdo_write_i32(vcan, 4, mast_drive.OD_POSITION_ACTUAL, 0, 1, 4, timeout=SURE_TO_COME) is False
    with pytest.raises(RuntimeError, match="^无法绑定 CAN 接口 can9: "):
        mast_drive.sdo_read_i32("can9", 4, mast_drive.OD_STATUS_WORD)
