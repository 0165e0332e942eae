"""frame_link and servo_admin on python-can's socketcan interface, against the
simulated joint motor served from a bus of its own (vcan, and two emulated
SJA1000 controllers on one bus where the guest has them).

The motors answer from a thread, so frame_link runs on a held clock
(sim.held_clock): a wait ends when the answer comes, however long the thread
takes, and times out only where a motor leaves the request unanswered. One
test keeps the real clock, for the time-out itself."""
import select
import time

import pytest

from tesvan_driver import exceptions
from tesvan_driver._lib import frame_link, servo_admin
from kernel_env import SURE_TO_COME
from sim.joint_motor import LIMIT_SPD, MECH_POS, MOTOR_MODE, RESET_MODE, RUN_MODE, SimJointMotor

pytestmark = pytest.mark.kernel

STATUS_REQUEST = 0x0200FD00
FLAG = [1] + [0] * 7


def make_link(socketcan_buses, host_channel, device_channel, clock=None):
    host = socketcan_buses(host_channel)

    def serve(*motors):
        socketcan_buses.serve(device_channel, *motors, clock=clock)
        return motors[0] if len(motors) == 1 else motors

    return host, serve


@pytest.fixture(params=["vcan", "controllers"])
def link(request, vcan, held_clock):
    """(host bus, serve): the host's bus, and serve(*motors) putting simulated motors at the far end.

    On vcan both ends share one interface; over the controllers the host sends
    on the first and the motors listen on the second."""
    # the controllers go down only after the buses on them are shut
    channels = (vcan, vcan) if request.param == "vcan" else request.getfixturevalue("controllers_up")
    return make_link(request.getfixturevalue("socketcan_buses"), *channels, held_clock)


@pytest.fixture
def vcan_link(vcan, socketcan_buses, held_clock):
    return make_link(socketcan_buses, vcan, vcan, held_clock)


# -- frame_link --------------------------------------------------------------------


def test_exchange_through_the_kernel(link):
    host, serve = link
    motor = serve(SimJointMotor(5, angle=1.25, temperature=31.5))
    assert frame_link.send_extended_frame_main(host, STATUS_REQUEST + 5, FLAG) == (
        0, list(motor.status_bytes()), motor.reply_id())
    [received] = motor.received
    assert (received.arbitration_id, list(received.data), received.is_extended_id, received.dlc) == (
        STATUS_REQUEST + 5, FLAG, True, 8)


def test_foreign_frames_are_traced_and_dropped(vcan_link, capsys):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5))
    motor.foreign_before_reply = [7]
    assert frame_link.send_extended_frame_main(host, STATUS_REQUEST + 5, [1, 10, 255], verbose=True)[0] == 0
    assert capsys.readouterr().out.splitlines()[:4] == [
        "[TX] ID: 0x0200FD05, Data: ['01', '0A', 'FF']",
        "[RX] ID: 0x020007FD, Data: ['00', '00', '00', '00', '00', '00', '00', '00']",
        "     Comm type: 2, Motor ID: 7, Expected ID: 5",
        "     [IGNORED] Message from unexpected motor (expected ID:5, received ID:7)",
    ]


def test_short_reply_keeps_its_length(vcan_link):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5))
    motor.reply_length = 3
    assert frame_link.send_extended_frame_main(host, STATUS_REQUEST + 5, FLAG)[1] == list(motor.status_bytes()[:3])


def test_reply_waiting_in_the_socket_before_the_call_is_taken(vcan_link, socketcan_buses, vcan):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5))
    stale = motor.stale_reply(angle=-2.0)
    socketcan_buses(vcan).send(stale)
    # sent from another socket, it is in the host's queue only once the kernel has delivered it there
    assert select.select([host], [], [], SURE_TO_COME)[0] == [host]
    assert frame_link.send_extended_frame_main(host, STATUS_REQUEST + 5, FLAG)[1] == list(stale.data)


def test_time_out_lasts_the_timeout_on_the_real_clock(vcan, socketcan_buses):
    host, serve = make_link(socketcan_buses, vcan, vcan)
    serve(SimJointMotor(5, angle=0.0)).silent = True
    started = time.monotonic()
    assert frame_link.send_extended_frame_main(host, STATUS_REQUEST + 5, FLAG, timeout=0.3) == (1, None, None)
    assert time.monotonic() - started >= 0.3  # how much longer depends on the machine's load


def test_retry_gets_the_second_answer(vcan_link, capsys):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5))
    motor.answers_left = 0
    original_handle = motor.handle

    def handle(msg):
        replies = original_handle(msg)
        motor.answers_left = None  # answers from the second request on
        return replies

    motor.handle = handle
    result = frame_link.send_extended_frame_with_retry(host, STATUS_REQUEST + 5, FLAG, timeout=0.3, verbose=True)
    assert result == (0, list(motor.status_bytes()), motor.reply_id())
    assert capsys.readouterr().out.splitlines()[-1] == "[SUCCESS] Attempt 2 succeeded"
    assert len(motor.received) == 2


def test_send_on_a_link_that_is_down_is_a_transmission_error(controller_pair, socketcan_buses):
    host = socketcan_buses(controller_pair[0])
    with pytest.raises(exceptions.CANTransmissionError) as caught:
        frame_link.send_extended_frame_main(host, 0x0300FD01, [0] * 8)
    # python-can's own text for the kernel's refusal (ENETDOWN)
    assert caught.value.args == (
        "CAN message send failed (ID: 0x0300FD01): Failed to transmit: Network is down [Error Code 100]",)


# -- servo_admin -------------------------------------------------------------------


def test_enable_then_status(link):
    host, serve = link
    motor = serve(SimJointMotor(3, model="RS03", angle=-0.5))
    assert servo_admin.enable_motor(host, 3) == 0
    state, info = servo_admin.get_motor_status_readonly(host, 3, "arm", "left")
    assert state == 0 and info["mode_status"] == "Motor mode" and motor.mode == MOTOR_MODE
    assert info["angle"] == pytest.approx(-0.5, abs=4e-4)


def test_parameter_write_and_read_back(vcan_link):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5, angle=0.75))
    assert servo_admin._write_motor_parameter(host, 5, LIMIT_SPD, 3.5)[0] == 0
    assert motor.parameters[LIMIT_SPD] == 3.5
    assert servo_admin.read_motor_parameter(host, 5, LIMIT_SPD) == (0, 3.5)
    state, value = servo_admin.read_motor_parameter(host, 5, MECH_POS)
    assert state == 0 and value == pytest.approx(0.75)


def test_telemetry(vcan_link):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5, angle=0.5, velocity=-1.0))
    motor.iq, motor.vbus = 0.25, 48.5
    assert servo_admin.get_motor_basic_telemetry(host, 5) == (
        0, {"mech_pos": 0.5, "mech_vel": -1.0, "iqf": 0.25, "vbus": 48.5})


def test_mode_switch_stops_then_writes(vcan_link):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5))
    motor.mode = MOTOR_MODE
    assert servo_admin.set_control_mode(host, 5, "csp") == 0
    assert motor.mode == RESET_MODE and motor.parameters[RUN_MODE] == 5


def test_zero_is_set_and_verified(vcan_link):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5, angle=1.0))
    motor.zero_residuals = [0.01]
    assert servo_admin.set_motor_zero(host, 5) == 0
    assert motor.angle == 0.01


def test_can_id_change_answered_from_the_new_id(vcan_link):
    host, serve = vcan_link
    motor = serve(SimJointMotor(5))
    assert servo_admin.set_motor_canid(host, 5, 6) == 0
    assert motor.motor_id == 6
    assert servo_admin.get_motor_status_readonly(host, 6, "arm", "right")[0] == 0


def test_batch_with_a_silent_motor(vcan_link):
    host, serve = vcan_link
    motors = serve(*(SimJointMotor(n) for n in (1, 2, 3)))
    motors[1].silent = True
    assert servo_admin.enable_all_motors(host, [1, 2, 3]) == {1: 0, 2: 1, 3: 0}
    assert [m.mode for m in motors] == [MOTOR_MODE, RESET_MODE, MOTOR_MODE]
