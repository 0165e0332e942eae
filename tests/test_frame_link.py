import math
import subprocess
import sys
import types

import can
import pytest

from tesvan_driver import exceptions
from tesvan_driver._lib import frame_link
from sim.can_bus import FakeBus, Late, Silence, answering, frame
from sim.joint_motor import SimJointMotor

STATUS_REQUEST = 0x0200FD00


@pytest.fixture
def link(use_clock):
    use_clock(frame_link)
    return frame_link


@pytest.fixture
def motor(bus):
    motor = SimJointMotor(5, angle=1.25, temperature=31.5)
    bus.attach(motor)
    return motor


def reply_of(motor):
    return list(motor.status_bytes()), motor.reply_id()


# -- the exchange ----------------------------------------------------------------


def test_reply_from_the_addressed_motor_is_returned(link, bus, motor):
    state, rx_data, rx_id = link.send_extended_frame_main(bus, STATUS_REQUEST + 5, [1, 0, 0, 0, 0, 0, 0, 0])
    assert (state, rx_data, rx_id) == (0, *reply_of(motor))
    assert type(rx_data) is list
    [sent] = bus.sent
    assert (sent.arbitration_id, list(sent.data), sent.is_extended_id) == (STATUS_REQUEST + 5, [1] + [0] * 7, True)


def test_message_is_built_with_exactly_the_three_keywords(link, bus, motor, monkeypatch):
    built = []

    def message(*args, **kwargs):
        built.append((args, kwargs))
        return can.Message(*args, **kwargs)

    monkeypatch.setattr(frame_link, "can", types.SimpleNamespace(Message=message, CanError=can.CanError))
    data = bytearray([1, 2])
    link.send_extended_frame_main(bus, STATUS_REQUEST + 5, data)
    assert built == [((), {"arbitration_id": STATUS_REQUEST + 5, "data": data, "is_extended_id": True})]


def test_foreign_frames_are_dropped_and_traced(link, bus, motor, capsys):
    motor.foreign_before_reply = [7, 0x12]
    result = link.send_extended_frame_main(bus, STATUS_REQUEST + 5, [1, 10, 255], verbose=True)
    assert result == (0, *reply_of(motor))
    rx_hex = "[" + ", ".join(f"'{b:02X}'" for b in motor.status_bytes()) + "]"
    assert capsys.readouterr().out.splitlines() == [
        "[TX] ID: 0x0200FD05, Data: ['01', '0A', 'FF']",
        "[RX] ID: 0x020007FD, Data: ['00', '00', '00', '00', '00', '00', '00', '00']",
        "     Comm type: 2, Motor ID: 7, Expected ID: 5",
        "     [IGNORED] Message from unexpected motor (expected ID:5, received ID:7)",
        "[RX] ID: 0x020012FD, Data: ['00', '00', '00', '00', '00', '00', '00', '00']",
        "     Comm type: 2, Motor ID: 18, Expected ID: 5",
        "     [IGNORED] Message from unexpected motor (expected ID:5, received ID:18)",
        f"[RX] ID: 0x{motor.reply_id():08X}, Data: {rx_hex}",
        "     Comm type: 2, Motor ID: 5, Expected ID: 5",
    ]


@pytest.mark.parametrize(
    "reply_id, data",
    [
        (0x1F_00_05_AA, []),  # any type, no data, any low byte
        (0x0000_0500, [9, 8, 7]),  # short reply keeps its length
        (0x12_3F_05_00, list(range(8))),
    ],
)
def test_any_frame_from_the_expected_sender_is_the_reply(link, bus, reply_id, data):
    bus.queue(frame(reply_id, data))
    assert link.send_extended_frame_main(bus, STATUS_REQUEST + 5, []) == (0, data, reply_id)


def test_stale_reply_already_waiting_is_taken(link, bus):
    bus.queue(frame(0x02_00_05_FD, [1, 2]))
    assert link.send_extended_frame_main(bus, 0x0300FD05, [0] * 8)[1] == [1, 2]


@pytest.mark.parametrize("expected, accepted_sender", [(0, 0), (9, 9)])
def test_expected_motor_id_replaces_the_target_field(link, bus, expected, accepted_sender):
    bus.queue(frame(0x02_00_05_FD, [5]), frame(0x02_00_00_FD | (accepted_sender << 8), [accepted_sender]))
    result = link.send_extended_frame_main(bus, 0x0709FD05, [0] * 8, expected_motor_id=expected)
    assert result[0] == 0 and result[1] == [accepted_sender]


def test_time_out_is_status_one_after_slices_of_a_tenth(link, bus, clock, capsys):
    silent = SimJointMotor(5)
    silent.silent = True
    bus.attach(silent)
    result = link.send_extended_frame_main(bus, STATUS_REQUEST + 5, [1], timeout=0.25, verbose=True)
    assert result == (1, None, None)
    assert bus.recv_timeouts[:2] == [0.1, 0.1]
    assert len(bus.recv_timeouts) == 3 and bus.recv_timeouts[2] == pytest.approx(0.05)
    assert clock.now == pytest.approx(0.25)
    assert capsys.readouterr().out.splitlines()[-1] == (
        "[TIMEOUT] Arbitration ID: 0x0200FD05 no response received (timeout: 0.25s)"
    )


@pytest.mark.parametrize("timeout, shown", [(1, "1"), (1.0, "1.0"), (0.2, "0.2")])
def test_time_out_line_shows_the_timeout_as_given(link, bus, capsys, timeout, shown):
    link.send_extended_frame_main(bus, 0x0200FD01, [], timeout=timeout, verbose=True)
    assert capsys.readouterr().out.splitlines()[-1].endswith(f"(timeout: {shown}s)")


@pytest.mark.parametrize("timeout", [0, -1, 0.0])
def test_no_receive_at_all_when_the_timeout_is_not_positive(link, bus, capsys, timeout):
    assert link.send_extended_frame_main(bus, 0x0200FD01, [1], timeout=timeout, verbose=True) == (1, None, None)
    assert bus.recv_timeouts == [] and len(bus.sent) == 1
    assert capsys.readouterr().out.splitlines() == [
        "[TX] ID: 0x0200FD01, Data: ['01']",
        f"[TIMEOUT] Arbitration ID: 0x0200FD01 no response received (timeout: {timeout}s)",
    ]


def test_foreign_stream_never_extends_the_wait(link, bus, clock):
    for _ in range(50):
        bus.queue(frame(0x02_00_07_FD), Silence(0.03))
    assert link.send_extended_frame_main(bus, 0x0200FD05, [], timeout=0.5) == (1, None, None)
    assert clock.now == pytest.approx(0.51, abs=0.011)


def test_reply_arriving_as_the_deadline_passes_is_still_accepted(link, bus, clock):
    bus.queue(Silence(0.1), Late(0.05, frame(0x02_00_05_FD, [3])))
    assert link.send_extended_frame_main(bus, 0x0200FD05, [], timeout=0.15) == (0, [3], 0x020005FD)
    assert clock.now >= 0.15


def test_deadline_uses_the_monotonic_clock_not_the_wall_clock(bus, monkeypatch, clock):
    class NoWallClock:
        monotonic = staticmethod(clock.monotonic)
        sleep = staticmethod(clock.sleep)

    monkeypatch.setattr(frame_link, "time", NoWallClock)
    assert frame_link.send_extended_frame_main(bus, 0x0200FD05, [], timeout=0.3) == (1, None, None)
    assert clock.now == pytest.approx(0.3)


@pytest.mark.parametrize("block_receive", [0, 2, "1", None, False])
def test_values_other_than_one_send_only(link, bus, block_receive):
    result = link.send_extended_frame_main(bus, 0x0300FD01, [0] * 8, block_receive=block_receive)
    assert result == (0, [0] * 8, 0)
    assert bus.recv_timeouts == [] and len(bus.sent) == 1


@pytest.mark.parametrize("block_receive", [1, True, 1.0])
def test_values_equal_to_one_wait(link, bus, block_receive):
    bus.queue(frame(0x02_00_01_FD, [4]))
    assert link.send_extended_frame_main(bus, 0x0300FD01, [], block_receive=block_receive) == (0, [4], 0x020001FD)


def test_send_failure_raises_transmission_error_with_the_library_text(link, bus, capsys):
    bus.send_error = can.CanOperationError("Transmit buffer full")
    with pytest.raises(exceptions.CANTransmissionError) as caught:
        link.send_extended_frame_main(bus, 0x0300FD01, [0] * 8, verbose=True)
    assert caught.value.args == ("CAN message send failed (ID: 0x0300FD01): Transmit buffer full",)
    assert bus.recv_timeouts == [] and capsys.readouterr().out == ""


def test_other_send_errors_and_receive_errors_pass_unchanged(link, bus):
    bus.send_error = OSError("down")
    with pytest.raises(OSError, match="down"):
        link.send_extended_frame_main(bus, 0x0300FD01, [])

    class BrokenReceive(FakeBus):
        def recv(self, *, timeout=None):
            raise can.CanOperationError("rx failed")

    with pytest.raises(can.CanOperationError):
        link.send_extended_frame_main(BrokenReceive(), 0x0300FD01, [])


def test_message_construction_errors_pass_unchanged(link, bus):
    with pytest.raises(TypeError):
        link.send_extended_frame_main(bus, 0x0300FD01, "not bytes")
    assert bus.sent == []


def test_argument_errors_come_before_anything_is_sent(link, bus):
    with pytest.raises(TypeError):
        link.send_extended_frame_main(bus, 0x0300FD01)
    with pytest.raises(TypeError):
        link.send_extended_frame_main(bus, 0x0300FD01, [], wait=True)
    assert bus.sent == []


# -- no-wait and retry forms ---------------------------------------------------------


def test_no_wait_sends_once_and_returns_zero(link, bus, motor, capsys):
    assert link.send_extended_frame_no_wait(bus, 0x0300FD05, [0] * 8, verbose=True) == 0
    assert len(bus.sent) == 1 and bus.recv_timeouts == []
    assert capsys.readouterr().out.splitlines() == [
        "[TX] ID: 0x0300FD05, Data: ['00', '00', '00', '00', '00', '00', '00', '00']"
    ]


def test_no_wait_and_retry_call_the_exchange_through_the_module(link, bus, monkeypatch):
    calls = []

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return (0, [1], 0x100)

    monkeypatch.setattr(frame_link, "send_extended_frame_main", spy)
    assert link.send_extended_frame_no_wait(bus, 1, [], True) == 0
    assert link.send_extended_frame_with_retry(bus, 1, [], timeout=0.5) == (0, [1], 0x100)
    assert calls == [
        {"block_receive": 0, "verbose": True},
        {"block_receive": 1, "timeout": 0.5, "verbose": False},
    ]


def test_retry_answered_at_first_attempt(link, bus, motor, clock, capsys):
    result = link.send_extended_frame_with_retry(bus, STATUS_REQUEST + 5, [1], verbose=True)
    assert result == (0, *reply_of(motor))
    assert len(bus.sent) == 1 and clock.sleeps == []
    assert "[SUCCESS]" not in capsys.readouterr().out


def test_retry_answered_at_second_attempt(link, bus, motor, clock, capsys):
    motor.silent = True
    original_handle = motor.handle

    def handle(msg):
        replies = original_handle(msg)
        motor.silent = False  # answers from the second frame on
        return replies

    motor.handle = handle
    result = link.send_extended_frame_with_retry(bus, STATUS_REQUEST + 5, [1], timeout=0.2, verbose=True)
    assert result == (0, *reply_of(motor))
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "[TIMEOUT] Arbitration ID: 0x0200FD05 no response received (timeout: 0.2s)"
    assert lines[2] == "[RETRY] Attempt 1 timed out, retrying..."
    assert lines[3].startswith("[TX]") and lines[4].startswith("[RX]")
    assert lines[-1] == "[SUCCESS] Attempt 2 succeeded"
    assert clock.sleeps == [0.1]


def test_retry_all_attempts_time_out(link, bus, clock, capsys):
    result = link.send_extended_frame_with_retry(bus, 0x0200FD05, [1], timeout=0.3, verbose=True)
    assert result == (1, [0] * 8, 0)
    assert len(bus.sent) == 3 and clock.sleeps == [0.1, 0.1]
    lines = capsys.readouterr().out.splitlines()
    assert [l for l in lines if l.startswith("[RETRY]")] == [
        "[RETRY] Attempt 1 timed out, retrying...",
        "[RETRY] Attempt 2 timed out, retrying...",
    ]
    assert lines[-1] == "[FAILED] All 3 attempts failed"
    assert clock.now == pytest.approx(3 * 0.3 + 2 * 0.1)


def test_retry_pauses_even_without_verbose(link, bus, clock, capsys):
    link.send_extended_frame_with_retry(bus, 0x0200FD05, [], max_retries=2, timeout=0.1)
    assert clock.sleeps == [0.1] and capsys.readouterr().out == ""


@pytest.mark.parametrize("max_retries", [0, -2])
def test_retry_without_attempts(link, bus, capsys, max_retries):
    assert link.send_extended_frame_with_retry(bus, 0x0200FD05, [], max_retries=max_retries, verbose=True) == (
        1,
        [0] * 8,
        0,
    )
    assert bus.sent == []
    assert capsys.readouterr().out == f"[FAILED] All {max_retries} attempts failed\n"


def test_retry_stops_at_a_transmission_error(link, bus, clock, capsys):
    bus.send_error = can.CanOperationError("bus off")
    with pytest.raises(exceptions.CANTransmissionError):
        link.send_extended_frame_with_retry(bus, 0x0200FD05, [], verbose=True)
    assert clock.sleeps == [] and capsys.readouterr().out == ""


def test_works_with_python_can_virtual_bus_and_a_real_responder(held_clock):
    # The motor answers from a thread: on a held clock the wait ends with its
    # answer, however late the thread runs.
    channel = "tesvan-frame-link-test"
    with can.Bus(interface="virtual", channel=channel) as host, can.Bus(interface="virtual", channel=channel) as device:
        with answering(device, SimJointMotor(3, angle=-0.5), held_clock) as motor:
            state, rx_data, rx_id = frame_link.send_extended_frame_main(host, STATUS_REQUEST + 3, [1] + [0] * 7)
    assert (state, rx_data, rx_id) == (0, list(motor.status_bytes()), motor.reply_id())


# -- value encodings -------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, low, high, code",
    [
        (0.0, -1.0, 1.0, 32767),
        (0.5, -1.0, 1.0, 49151),
        (-0.5, -1.0, 1.0, 16383),  # truncation, not rounding
        (1.0, -1.0, 1.0, 65535),
        (5.0, -1.0, 1.0, 65535),
        (-1.0, -1.0, 1.0, 0),
        (-3.0, -1.0, 1.0, 0),
        (1, 0, 3, 21845),
        (2, 0, 3, 43690),
        (0.0, 1.0, -1.0, 65535),  # bounds swapped: the maximum is tested first
        (2.0, 1.0, -1.0, 65535),
        (-2.0, 1.0, -1.0, 0),
        (math.inf, -1.0, 1.0, 65535),
    ],
)
def test_float_to_uint16(value, low, high, code):
    result = frame_link.float_to_uint16(value, low, high)
    assert result == code and type(result) is int


@pytest.mark.parametrize(
    "args, error",
    [((0.0, 1.0, 1.0), ZeroDivisionError), ((math.nan, -1.0, 1.0), ValueError), (("x", 0.0, 1.0), TypeError)],
)
def test_float_to_uint16_errors(args, error):
    with pytest.raises(error):
        frame_link.float_to_uint16(*args)


@pytest.mark.parametrize(
    "code, low, high, value",
    [
        (0, -1.0, 1.0, -1.0),
        (65535, -1.0, 1.0, 1.0),
        (32767, -1.0, 1.0, 32767 / 65535 * 2.0 + -1.0),
        (32768, -1.0, 1.0, 32768 / 65535 * 2.0 + -1.0),
        (131070, -1.0, 1.0, 3.0),
        (-65535, -1.0, 1.0, -3.0),
        (1234, 2.0, 2.0, 2.0),
    ],
)
def test_uint16_to_float(code, low, high, value):
    result = frame_link.uint16_to_float(code, low, high)
    assert result == value and type(result) is float


def test_round_trip_of_zero_lands_just_below_zero():
    code = frame_link.float_to_uint16(0.0, -1.0, 1.0)
    assert frame_link.uint16_to_float(code, -1.0, 1.0) == pytest.approx(-0.0000152590218966964, rel=1e-12)


@pytest.mark.parametrize("value, raw", [(1.0, "0000803f"), (-2.0, "000000c0"), (0.1, "cdcccc3d")])
def test_float_to_p4hex_is_little_endian_single_precision(value, raw):
    assert frame_link.float_to_P4hex(value) == bytes.fromhex(raw)


@pytest.mark.parametrize(
    "word, value",
    [(0x0000803F, 1.0), (0x000000C0, -2.0), (0, 0.0), (0x3F800000, 4.600602988224807e-41), (0xCDCCCC3D, 0.10000000149011612)],
)
def test_p4hex_to_float(word, value):
    assert frame_link.P4hex_to_float(word) == value


def test_p4hex_round_trip_is_single_precision():
    for x in (0.1, -123.456, 1e-3, 3.0e38):
        word = int.from_bytes(frame_link.float_to_P4hex(x), "big")
        assert frame_link.P4hex_to_float(word) == __import__("struct").unpack("<f", __import__("struct").pack("<f", x))[0]


@pytest.mark.parametrize("word, error", [(0x100000000, OverflowError), (-1, OverflowError), (1.0, TypeError)])
def test_p4hex_to_float_errors(word, error):
    with pytest.raises(error):
        frame_link.P4hex_to_float(word)


def test_float_to_p4hex_errors():
    with pytest.raises(TypeError):
        frame_link.float_to_P4hex("1.0")
    with pytest.raises(OverflowError):
        frame_link.float_to_P4hex(1e300)


# -- loading ------------------------------------------------------------------------


def test_module_attributes_after_loading():
    assert frame_link.CANTransmissionError is exceptions.CANTransmissionError
    assert frame_link.CANTimeoutError is exceptions.CANTimeoutError
    assert frame_link.can is can and not hasattr(frame_link, "parent_dir")


def test_falls_back_to_top_level_exceptions_module_when_the_package_one_fails():
    script = (
        "import sys, os\n"
        "sys.modules['tesvan_driver.exceptions'] = None\n"  # makes the package import fail
        "from tesvan_driver._lib import frame_link\n"
        "import tesvan_driver\n"
        "pkg = os.path.dirname(os.path.abspath(tesvan_driver.__file__))\n"
        "assert frame_link.parent_dir == pkg, (frame_link.parent_dir, pkg)\n"
        "assert sys.path[0] == pkg\n"
        "assert frame_link.CANTransmissionError.__module__ == 'exceptions'\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd="/")
    assert out.stdout == "ok\n", out.stderr
