"""zero_finder: stall detection, end-stop search, timed hold and the zero
calibration, against the simulated joint motor with its end stops on the
fake clock shared with every driver module."""

import inspect
import os
import shutil
import subprocess
import sys
import textwrap

import can
import pytest

import tesvan_driver
from tesvan_driver import exceptions
from tesvan_driver._lib import console_echo, frame_link, servo_admin, servo_motion, zero_finder
from sim.joint_motor import MIT_COMMAND, MOTOR_MODE, SET_ZERO, STATUS_TYPE, SimJointMotor

SEPARATOR = "=" * 80
ENABLE_ID = 0x0300FD03
STOP_ID = 0x0400FD03
ZERO_ID = 0x0600FD03
STATUS_ID = 0x0200FD03
ARM = {"component_type": "arm", "side": "left"}  # motor 3 of an arm: an RS03
# One 16-bit position step of the RS03 range, the resolution of a reported angle.
ANGLE_STEP = 2 * 12.57 / 65535


def wall_clock():
    raise AssertionError("the wall clock was read")


@pytest.fixture
def zf(use_clock, clock, monkeypatch):
    use_clock(zero_finder, servo_motion, servo_admin, frame_link)
    # Windows, hold and search times run on the monotonic clock alone.
    monkeypatch.setattr(clock, "time", wall_clock)
    return zero_finder


@pytest.fixture
def joint(bus, clock):
    """Left-arm joint 3 standing at 0.4 rad between end stops at -1.2 and 2.0 rad."""
    motor = SimJointMotor(3, model="RS03", clock=clock, end_stops=(-1.2, 2.0), angle=0.4)
    bus.attach(motor)
    return motor


@pytest.fixture
def enabled(joint):
    """The joint with its motor enabled beforehand, as a host does before a search."""
    joint.mode = MOTOR_MODE
    return joint


def comm_type(message):
    return (message.arbitration_id >> 24) & 0x1F


def frames_of(bus, kind):
    return [m for m in bus.sent if comm_type(m) == kind]


class Recorder:
    """Stands in for a motor operation: records each call, answers from `results`
    (the last one repeats) or raises what `results` holds."""

    def __init__(self, *results):
        self.calls = []
        self.results = list(results) or [0]

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.results.pop(0) if len(self.results) > 1 else self.results[0]
        if isinstance(result, BaseException) or isinstance(result, type) and issubclass(result, BaseException):
            raise result
        return result


def samples(*values):
    """Status replies (0, info) for (angle, velocity, torque) triples; None for a failed read."""
    return [(1, None) if v is None else (0, {"angle": v[0], "velocity": v[1], "torque": v[2]}) for v in values]


@pytest.fixture
def scripted(zf, monkeypatch):
    """Replaces the MIT command and the status read with recorders."""

    def install(*replies):
        mit = Recorder((0, [0] * 8, 0))
        status = Recorder(*replies)
        monkeypatch.setattr(zf, "mit_motion_control", mit)
        monkeypatch.setattr(zf, "get_motor_status_readonly", status)
        return mit, status

    return install


# -- LimitDetector ---------------------------------------------------------------


def feed(detector, clock, triples, spacing=0.1):
    answers = []
    for angle, velocity, torque in triples:
        answers.append(detector.check_limit_reached(angle, velocity, torque))
        clock.advance(spacing)
    return answers


STALL = (1.0, 0.0, 2.0)


def test_detector_settings_and_reset(zf, clock):
    detector = zf.LimitDetector(0.02, velocity_threshold=0.2, torque_threshold=3, check_duration=1)
    assert (detector.angle_threshold, detector.velocity_threshold, detector.torque_threshold,
            detector.check_duration) == (0.02, 0.2, 3, 1)
    assert detector.angle_history == [] and detector.time_history == []
    feed(detector, clock, [STALL] * 3)
    assert detector.angle_history == [1.0] * 3
    detector.reset()
    assert (detector.angle_history, detector.time_history) == ([], [])
    assert detector.torque_threshold == 3 and detector.check_duration == 1
    defaults = zf.LimitDetector()
    assert (defaults.angle_threshold, defaults.velocity_threshold, defaults.torque_threshold,
            defaults.check_duration) == (0.01, 0.1, 1.0, 0.5)


def test_detector_needs_five_samples_in_the_window(zf, clock):
    detector = zf.LimitDetector()
    assert feed(detector, clock, [STALL] * 6, spacing=0.125) == [False] * 4 + [True, True]
    assert detector.time_history == [0.125, 0.25, 0.375, 0.5, 0.625]  # the first has aged out
    detector.reset()
    assert feed(detector, clock, [STALL] * 5) == [False] * 4 + [True]


def test_detector_samples_too_far_apart_never_count(zf, clock):
    detector = zf.LimitDetector()
    assert feed(detector, clock, [STALL] * 12, spacing=0.13) == [False] * 12
    assert len(detector.angle_history) == 4


@pytest.mark.parametrize("last_gap, expected", [(0.125, True), (0.126, False)])
def test_detector_window_edge_is_inclusive(zf, clock, last_gap, expected):
    """The first sample exactly check_duration older than the fifth still counts."""
    detector = zf.LimitDetector()
    feed(detector, clock, [STALL] * 4, spacing=0.125)
    clock.advance(last_gap - 0.125)
    assert detector.check_limit_reached(*STALL) is expected


@pytest.mark.parametrize("last, expected", [
    ((1.0, 0.0, 2.0), True),
    ((1.01, 0.0, 2.0), False),      # spread equal to the angle threshold
    ((1.0, 0.1, 2.0), False),       # velocity magnitude equal to its threshold
    ((1.0, -0.1, 2.0), False),
    ((1.0, 0.0, 1.0), False),       # torque magnitude equal to its threshold
    ((1.0, -0.05, -1.5), True),     # judged by magnitude
    ((1.009, 0.099, 1.001), True),
])
def test_detector_thresholds_are_strict(zf, clock, last, expected):
    detector = zf.LimitDetector()
    feed(detector, clock, [STALL] * 4)
    assert detector.check_limit_reached(*last) is expected


def test_detector_outlier_blocks_until_it_ages_out(zf, clock):
    detector = zf.LimitDetector()
    answers = feed(detector, clock, [(1.5, 0.0, 2.0)] + [STALL] * 9)
    assert answers == [False] * 6 + [True] * 4  # the outlier leaves after 0.5 s


def test_detector_with_a_negative_window_never_answers_true(zf, clock):
    detector = zf.LimitDetector(check_duration=-0.1)
    assert feed(detector, clock, [STALL] * 8) == [False] * 8
    assert detector.angle_history == []


def test_detector_keeps_a_sample_that_fails_the_test(zf, clock):
    detector = zf.LimitDetector()
    feed(detector, clock, [("x", 0.0, 2.0)] + [STALL] * 3)
    with pytest.raises(TypeError):
        detector.check_limit_reached(*STALL)
    assert detector.angle_history[0] == "x"
    detector.reset()
    assert feed(detector, clock, [STALL] * 5)[-1] is True


def test_detector_reads_the_module_clock(zf, clock):
    clock.advance(1234.5)
    detector = zf.LimitDetector()
    detector.check_limit_reached(*STALL)
    assert detector.time_history == [1234.5]


# -- move_to_limit against the simulated joint -----------------------------------


@pytest.mark.parametrize("direction, stop", [(1, 2.0), (-1, -1.2)])
def test_search_stops_at_the_end_stop(zf, bus, enabled, direction, stop):
    joint = enabled
    angle = zf.move_to_limit(bus, 3, direction, **ARM)
    assert angle == pytest.approx(stop, abs=ANGLE_STEP)
    assert joint.angle == stop and joint.velocity == 0.0
    # Every command drives by velocity and torque towards the stop, position gain 0, damping 1.
    for command in joint.mit_commands:
        assert command.velocity == pytest.approx(0.5 * direction, abs=1e-3)
        assert command.torque == pytest.approx(2.0 * direction, abs=2e-3)
        assert (command.position, command.kp) == (pytest.approx(0.0, abs=1e-3), 0.0)
        assert command.kd == pytest.approx(1.0, abs=1e-3)
    # The search itself never stops the motor: its last frame is its last status read.
    assert frames_of(bus, 0x04) == []
    assert comm_type(bus.sent[-1]) == STATUS_TYPE and comm_type(bus.sent[-2]) == MIT_COMMAND
    # Each command's answer was taken off the bus: nothing stale is left for later reads.
    assert not bus.pending


def test_search_finds_the_stop_when_commands_go_unanswered(zf, bus, enabled):
    enabled.quiet_types = {MIT_COMMAND}
    assert zf.move_to_limit(bus, 3, 1, **ARM) == pytest.approx(2.0, abs=ANGLE_STEP)


def test_search_command_and_read_shapes(zf, scripted, bus):
    mit, status = scripted(*samples((0.0, 0.0, 0.0)))
    zf.move_to_limit(bus, 3, -1, 3.0, 0.25, max_duration=0.12, component_type="arm", side="left",
                     motor_model="RS03")
    assert status.calls[0] == ((bus, 3, "arm", "left", "RS03"), {"timeout": 0.1})
    assert len(status.calls) == 1 + len(mit.calls) == 1 + 3
    assert mit.calls[0] == ((bus,), {
        "motor_id": 3, "velocity": -0.25, "torque": -3.0, "kp": 0.0, "kd": 1.0, "component_type": "arm",
        "side": "left", "motor_model": "RS03", "wait_response": True, "timeout": 0.01, "verbose": False})


def test_search_detector_shape(zf, scripted, bus, monkeypatch):
    """One detector per search, made by keyword and reset once; only the truth of its answer counts."""
    made = []

    class Detector:
        def __init__(self, *args, **kwargs):
            made.append(self)
            self.args, self.kwargs, self.calls, self.answers = args, kwargs, [], [0, "yes"]

        def reset(self):
            self.calls.append("reset")

        def check_limit_reached(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return self.answers.pop(0)

    monkeypatch.setattr(zf, "LimitDetector", Detector)
    scripted(*samples((0.0, 0.0, 0.0), (0.5, 0.1, 2.0), (0.6, 0.2, 3.0)))
    assert zf.move_to_limit(bus, 3, 1, 2.0, 0.5, 0.02, 0.2, 1.5, 0.4) == 0.6
    [detector] = made
    assert detector.args == () and detector.kwargs == {
        "angle_threshold": 0.02, "velocity_threshold": 0.2, "torque_threshold": 1.5, "check_duration": 0.4}
    assert detector.calls == ["reset", ((0.5, 0.1, 2.0), {}), ((0.6, 0.2, 3.0), {})]


def test_search_times_out_in_free_travel(zf, bus, clock, sink):
    free = SimJointMotor(3, model="RS03", clock=clock)
    bus.attach(free)
    assert zf.move_to_limit(bus, 3, 1, max_duration=2.0, verbose=True, log=sink, **ARM) is None
    assert 2.0 <= clock.now < 2.1
    assert sink.calls[-1] == ("  超时！未能在 2.0 秒内到达限位", "WARNING")
    assert frames_of(bus, 0x04) == []


@pytest.mark.parametrize("max_duration", [0, -1.0])
def test_search_without_time_reads_once(zf, bus, joint, sink, max_duration):
    assert zf.move_to_limit(bus, 3, 1, max_duration=max_duration, verbose=True, log=sink, **ARM) is None
    assert bus.sent_ids == [STATUS_ID]
    assert sink.calls[-1] == (f"  超时！未能在 {max_duration} 秒内到达限位", "WARNING")


def test_search_lines(zf, scripted, bus, clock, sink):
    scripted(*samples((0.2, 0.0, 0.0), (0.25, 0.5, 2.0)), *samples(*[(-0.4, -0.01, -2.5)] * 5))
    assert zf.move_to_limit(bus, 3, 1, verbose=True, log=sink) == -0.4
    elapsed = [0.0]
    for _ in range(5):
        elapsed.append(elapsed[-1] + 0.05)
    stalled = "| 角度:  -0.400 rad | 速度: -0.010 rad/s | 力矩: -2.500 Nm | 行程:  0.600 rad"
    assert sink.calls == [
        ("开始移动到正向限位", "INFO"),
        ("  起始位置: 0.2000 rad", "INFO"),
        ("  控制参数: 速度=0.50 rad/s, 力矩=2.00 Nm", "INFO"),
        ("  [0.0s] 启动中 | 角度:   0.250 rad | 速度:  0.500 rad/s | 力矩:  2.000 Nm | 行程:  0.050 rad", "INFO"),
        ("  已运动 0.600 rad，开始检测限位", "INFO"),
        *[(f"  [{t:.1f}s] 运行中 {stalled}", "INFO") for t in elapsed[1:5]],
        (f"  [{elapsed[5]:.1f}s] 到位 {stalled}", "INFO"),
        ("  到达限位！位置: -0.4000 rad", "SUCCESS"),
    ]
    # Recognised in the fifth sample from the one that opened the gate, without a pause after it.
    assert clock.sleeps == [0.05] * 5


@pytest.mark.parametrize("direction, word, velocity", [(-1, "负", "-0.50"), (0, "负", "0.00"), (2, "正", "1.00")])
def test_search_start_lines_by_direction(zf, scripted, bus, sink, direction, word, velocity):
    mit, _ = scripted(*samples((0.0, 0.0, 0.0)))
    zf.move_to_limit(bus, 3, direction, max_duration=0.01, verbose=True, log=sink)
    assert sink.messages[0] == f"开始移动到{word}向限位"
    assert sink.messages[2] == f"  控制参数: 速度={velocity} rad/s, 力矩=2.00 Nm"
    assert mit.calls[0][1]["torque"] == 2.0 * direction


def test_search_gate_opens_only_beyond_the_travel_distance(zf, scripted, bus):
    # Travel exactly 0.1 never opens the gate: the joint stands still there for good.
    _, status = scripted(*samples((0.0, 0.0, 0.0), *[(0.1, 0.0, 2.0)] * 20))
    assert zf.move_to_limit(bus, 3, 1, max_duration=0.9) is None


def test_search_failed_reads_measure_from_zero(zf, scripted, bus, sink):
    """A failed start read counts from 0 rad; failed reads in the loop give no sample."""
    scripted(*samples(None, None, *[(0.5, 0.0, 2.0)] * 5))
    assert zf.move_to_limit(bus, 3, 1, verbose=True, log=sink) == 0.5
    assert sink.messages[1] == "  起始位置: 0.0000 rad"
    assert sink.messages[3] == "  已运动 0.500 rad，开始检测限位"
    assert sum("运行中" in m or "到位" in m for m in sink.messages) == 5


def test_search_reads_missing_feedback_as_zero(zf, scripted, bus):
    scripted(*[(0, {"raw": {}})] * 30)
    assert zf.move_to_limit(bus, 3, 1, max_duration=1.0, min_travel_distance=-1.0, torque_threshold=-1.0) == 0.0


def test_search_on_a_motor_whose_status_reads_fail(zf, bus, joint, clock):
    joint.silent_types = {STATUS_TYPE}
    assert zf.move_to_limit(bus, 3, 1, max_duration=1.0, **ARM) is None
    assert len(frames_of(bus, MIT_COMMAND)) == len(frames_of(bus, STATUS_TYPE)) - 1 > 0


def test_search_time_counts_from_before_the_start_read(zf, bus, joint, clock):
    """The start read's 0.1 s wait is part of the time allowed: cycles of 0.15 s
    begin at 0.1, 0.25, ... 0.85, and the one due at 1.0 is past 0.95."""
    joint.silent_types = {STATUS_TYPE}
    assert zf.move_to_limit(bus, 3, 1, max_duration=0.95, **ARM) is None
    assert len(frames_of(bus, MIT_COMMAND)) == 6
    assert clock.now == pytest.approx(1.0)


def test_search_gate_stays_open_when_the_joint_comes_back(zf, scripted, bus, sink):
    # Out beyond the travel distance once, then standing near the start: still detecting.
    scripted(*samples((0.0, 0.0, 0.0), (0.3, 0.5, 2.0), *[(0.05, 0.0, 2.0)] * 8))
    assert zf.move_to_limit(bus, 3, 1, check_duration=0.2, verbose=True, log=sink) == 0.05
    states = [m.split("] ")[1].split(" |")[0] for m in sink.messages if m.startswith("  [")]
    assert states[-1] == "到位" and set(states[:-1]) == {"运行中"}
    assert sum(m.startswith("  已运动 ") for m in sink.messages) == 1


@pytest.mark.parametrize("raising_on, passes_up", [
    ("开始移动到正向限位", True),             # a start line: outside the guard
    ("  超时！未能在 0.1 秒内到达限位", False),  # the time-out line: inside it
])
def test_search_interrupt_from_a_line(zf, scripted, bus, raising_on, passes_up):
    mit, _ = scripted(*samples((0.0, 0.0, 0.0)))
    lines = []

    def sink(message, level):
        lines.append(message)
        if message == raising_on:
            raise KeyboardInterrupt

    if passes_up:
        with pytest.raises(KeyboardInterrupt):
            zf.move_to_limit(bus, 3, 1, max_duration=0.1, verbose=True, log=sink)
        assert mit.calls == []
    else:
        assert zf.move_to_limit(bus, 3, 1, max_duration=0.1, verbose=True, log=sink) is None
        assert lines[-2:] == [raising_on, "  用户中断"]


class InterruptingClock:
    """Raises KeyboardInterrupt from the n-th sleep, as Ctrl-C does in a pause."""

    def __init__(self, clock, at):
        self.clock, self.left = clock, at

    def monotonic(self):
        return self.clock.monotonic()

    def sleep(self, seconds):
        self.left -= 1
        if self.left == 0:
            raise KeyboardInterrupt
        self.clock.sleep(seconds)


def test_search_interrupt_returns_none(zf, bus, joint, clock, sink, monkeypatch):
    monkeypatch.setattr(zf, "time", InterruptingClock(clock, 3))
    assert zf.move_to_limit(bus, 3, 1, verbose=True, log=sink, **ARM) is None
    assert sink.calls[-1] == ("  用户中断", "WARNING")
    assert frames_of(bus, 0x04) == []


def test_search_interrupt_after_recognition_keeps_the_angle(zf, scripted, bus):
    scripted(*samples((0.0, 0.0, 0.0), *[(0.4, 0.0, 2.0)] * 5))
    lines = []

    def sink(message, level):
        lines.append(message)
        if level == "SUCCESS":
            raise KeyboardInterrupt

    assert zf.move_to_limit(bus, 3, 1, verbose=True, log=sink) == 0.4
    assert lines[-1] == "  用户中断"


@pytest.mark.parametrize("arrange, error", [
    (lambda bus, joint: bus.fail_sends(can.CanError("bus off"), after=3), exceptions.CANTransmissionError),
    (lambda bus, joint: None, ValueError),  # no component type for a plain motor number
])
def test_search_errors_pass_up(zf, bus, joint, arrange, error):
    arrange(bus, joint)
    selector = {} if error is ValueError else ARM
    with pytest.raises(error):
        zf.move_to_limit(bus, 3, 1, **selector)


@pytest.mark.parametrize("operation, args", [
    ("move_to_limit", (1,)),
    ("move_to_position_smooth", (0.0,)),
    ("auto_calibrate_zero", ()),
])
@pytest.mark.parametrize("motor_id", [256, -1, 2**70])
def test_motor_id_outside_one_byte_is_refused(zf, bus, joint, sink, operation, args, motor_id):
    with pytest.raises(ValueError, match="超出有效范围"):
        getattr(zf, operation)(bus, motor_id, *args, verbose=True, log=sink, motor_model="RS03")
    assert bus.sent == [] and sink.calls == []


# -- move_to_position_smooth -----------------------------------------------------


def test_hold_moves_the_joint_to_the_target(zf, bus, enabled, clock):
    joint = enabled
    assert zf.move_to_position_smooth(bus, 3, -0.5, **ARM) is True
    commands = joint.mit_commands
    assert len(commands) == len(bus.sent) == 100  # 2 s of 0.02 s cycles, no status reads
    assert all(c.position == pytest.approx(-0.5, abs=1e-3) and c.velocity == pytest.approx(0.0, abs=1e-3)
               and c.torque == pytest.approx(0.0, abs=1e-2) for c in commands)
    assert commands[0].kp == pytest.approx(5.0, abs=0.01) and commands[0].kd == pytest.approx(1.0, abs=1e-3)
    assert joint.angle == pytest.approx(-0.5, abs=0.01)
    assert frames_of(bus, 0x04) == [] and not bus.pending


def test_hold_on_a_motor_that_leaves_commands_unanswered(zf, bus, enabled, clock):
    """Each command's short answer window runs out: cycles of 0.03 s, the hold
    still ends within one cycle after its duration, and the joint gets there."""
    enabled.quiet_types = {MIT_COMMAND}
    assert zf.move_to_position_smooth(bus, 3, -0.5, **ARM) is True
    assert 2.0 <= clock.now < 2.03 + 1e-9
    assert len(enabled.mit_commands) == 67
    assert enabled.angle == pytest.approx(-0.5, abs=0.01)


def test_hold_command_shape(zf, scripted, bus):
    mit, status = scripted(*samples((0.1, 0.0, 0.0)))
    zf.move_to_position_smooth(bus, 3, 0.25, 8.0, 0.3, 0.05, "arm", "left", "RS03")
    assert status.calls == []
    assert mit.calls == [((bus,), {
        "motor_id": 3, "position": 0.25, "kp": 8.0, "kd": 0.3, "component_type": "arm", "side": "left",
        "motor_model": "RS03", "wait_response": True, "timeout": 0.01, "verbose": False})] * 3


def test_hold_lines(zf, scripted, bus, sink):
    _, status = scripted(*samples((0.1, 0.0, 0.0), None), (0, {"raw": {}}))
    zf.move_to_position_smooth(bus, 3, 0.25, duration=0.07, verbose=True, log=sink)
    assert status.calls[0] == ((bus, 3, None, None, None), {"timeout": 0.1})
    assert sink.calls == [
        ("正在移动到位置 0.2500 rad", "INFO"),
        ("  当前位置:  0.1000 rad | 误差: 0.1500 rad", "INFO"),
        ("  当前位置:  0.0000 rad | 误差: 0.2500 rad", "INFO"),  # a reply without an angle
        ("  当前位置:  0.0000 rad | 误差: 0.2500 rad", "INFO"),
        ("  到达目标位置", "SUCCESS"),
    ]


def test_hold_without_time_sends_nothing(zf, bus, joint, sink):
    assert zf.move_to_position_smooth(bus, 3, 1.0, duration=0, verbose=True, log=sink, **ARM) is True
    assert bus.sent == []
    assert sink.calls == [("正在移动到位置 1.0000 rad", "INFO"), ("  到达目标位置", "SUCCESS")]


def test_hold_errors_pass_up_at_once(zf, bus, joint):
    bus.fail_sends(can.CanError("bus off"), after=2)
    with pytest.raises(exceptions.CANTransmissionError):
        zf.move_to_position_smooth(bus, 3, 0.0, **ARM)
    assert len(bus.sent) == 2


# -- auto_calibrate_zero, end to end --------------------------------------------


def test_calibration_end_to_end(zf, bus, joint, clock):
    success, zero, pos_limit, neg_limit = zf.auto_calibrate_zero(bus, 3, **ARM)
    assert success is True
    assert pos_limit == pytest.approx(2.0, abs=ANGLE_STEP) and neg_limit == pytest.approx(-1.2, abs=ANGLE_STEP)
    assert zero == (pos_limit + neg_limit) * 0.5
    # The joint was held at the midpoint, stopped and zeroed there: the stops now lie about it.
    assert joint.angle == 0.0 and joint.mode == 0
    assert joint.end_stops == pytest.approx((-1.6, 1.6), abs=0.02)
    kinds = [comm_type(m) for m in bus.sent]
    assert kinds[0] == 0x03 and kinds[-4:] == [0x04, 0x04, SET_ZERO, STATUS_TYPE]
    assert not bus.pending
    pauses = [s for s in clock.sleeps if s in (0.5, 1.0)]
    assert pauses == [0.5, 1.0, 0.5, 0.5, 0.5]


def test_calibration_lines(zf, bus, joint, sink, stdout_lines):
    result = zf.auto_calibrate_zero(bus, 3, control_torque=2, verbose=True, log=sink, **ARM)
    messages = sink.messages
    assert sink.calls[:11] == [(m, "INFO") for m in (
        SEPARATOR, "自动零点标定程序", SEPARATOR, "配置参数：", "  电机ID: 3", "  控制力矩: 2 Nm",
        "  控制速度: 0.5 rad/s", "  角度阈值: 0.01 rad", "  速度阈值: 0.1 rad/s", "  力矩阈值: 1.0 Nm", SEPARATOR)]
    steps = [m for m in messages if m.startswith("[步骤")]
    assert steps == ["[步骤1] 使能电机 3", "[步骤2] 移动到正向限位", "[步骤3] 移动到负向限位", "[步骤4] 移动到中点位置",
                     "[步骤5] 失能电机", "[步骤6] 设置零点"]
    _, zero, pos_limit, neg_limit = result
    block = messages.index("标定结果：")
    assert messages[block - 1:block + 6] == [
        SEPARATOR, "标定结果：", f"  正向限位: {pos_limit:7.4f} rad", f"  负向限位: {neg_limit:7.4f} rad",
        f"  中点位置: {zero:7.4f} rad", f"  运动范围: {abs(pos_limit - neg_limit):7.4f} rad", SEPARATOR]
    assert messages[block + 6] == "[步骤4] 移动到中点位置"
    assert messages.index("开始移动到正向限位") < messages.index("[步骤3] 移动到负向限位")
    assert f"正在移动到位置 {zero:.4f} rad" in messages
    assert sink.calls[-3:] == [(SEPARATOR, "INFO"), ("零点标定完成！", "SUCCESS"), (SEPARATOR, "INFO")]
    # servo_admin's own lines (enable, stops, zero) go to standard output, not to the sink.
    printed = [line for line in stdout_lines() if not line.startswith(("[TX]", "[RX]", "     "))]
    assert printed == ["[SUCCESS] 电机ID 3: 使能成功", "[SUCCESS] 电机ID 3: 停止成功", "[SUCCESS] 电机ID 3: 停止成功",
                       "[SUCCESS] 电机ID 3: 设置零点成功并验证通过 (当前角度: -0.0002 rad, 尝试次数: 1)"]


def test_calibration_quiet_without_verbose(zf, bus, joint, sink, stdout_lines):
    assert zf.auto_calibrate_zero(bus, 3, log=sink, **ARM)[0] is True
    assert sink.calls == [] and stdout_lines() == []


def test_calibration_reads_back_with_its_own_motor(zf, bus, clock):
    """Motor 9 exists on no arm; with its model given, the whole calibration works."""
    motor = SimJointMotor(9, model="RS04", clock=clock, end_stops=(-0.8, 0.6))
    bus.attach(motor)
    success, zero, _, _ = zf.auto_calibrate_zero(bus, 9, motor_model="RS04")
    assert success is True and zero == pytest.approx(-0.1, abs=0.001)
    assert motor.angle == 0.0


def stops_after(bus, index=0):
    return [m.arbitration_id for m in bus.sent[index:] if comm_type(m) == 0x04]


@pytest.mark.parametrize("arrange, expected, line", [
    # A joint free to turn: the positive search finds nothing.
    (lambda joint: setattr(joint, "end_stops", None), (False, None, None, None), "标定失败：无法到达正向限位"),
    # No negative end stop within reach.
    (lambda joint: setattr(joint, "end_stops", (-40.0, 2.0)), (False, None, pytest.approx(2.0, abs=ANGLE_STEP), None),
     "标定失败：无法到达负向限位"),
])
def test_calibration_without_an_end_stop_stops_the_motor(zf, bus, joint, sink, arrange, expected, line):
    arrange(joint)
    result = zf.auto_calibrate_zero(bus, 3, max_duration=4.0, verbose=True, log=sink, **ARM)
    assert result == expected
    assert (line, "ERROR") in sink.calls
    assert sink.messages[-1] == line
    assert bus.sent[-1].arbitration_id == STOP_ID and len(stops_after(bus)) == 1
    assert joint.mode == 0 and joint.velocity == 0.0
    if expected[2] is None:
        assert "[步骤3] 移动到负向限位" not in sink.messages


def test_calibration_failing_zero_setting_fails(zf, bus, joint, sink):
    joint.zero_residuals = [0.3]  # the motor never reports its new zero
    result = zf.auto_calibrate_zero(bus, 3, verbose=True, log=sink, **ARM)
    assert result == (False, None, None, None)
    assert sink.calls[-1] == ("标定过程出错: 电机ID 3: 设置零点失败", "ERROR")
    assert "零点标定完成！" not in sink.messages
    assert bus.sent[-1].arbitration_id == STOP_ID


def test_calibration_without_a_selector_is_caught(zf, bus, joint, sink):
    """A plain motor number without its component: enabled, never driven, stopped again."""
    result = zf.auto_calibrate_zero(bus, 3, verbose=True, log=sink)
    assert result == (False, None, None, None)
    assert sink.calls[-1][1] == "ERROR" and sink.calls[-1][0].startswith("标定过程出错: 无法确定电机 3 的部件类型")
    assert [comm_type(m) for m in bus.sent] == [0x03, STATUS_TYPE, 0x04]
    assert joint.mit_commands == []


def test_calibration_send_failure_is_caught(zf, bus, joint, sink):
    bus.fail_sends(can.CanError("bus off"), after=5)
    assert zf.auto_calibrate_zero(bus, 3, verbose=True, log=sink, **ARM) == (False, None, None, None)
    assert sink.calls[-1][0].startswith("标定过程出错: CAN message send failed (ID: 0x")
    # The stop is tried as well; the bus refuses it too, and that changes nothing.
    assert len(bus.sent) == 5


# -- auto_calibrate_zero with its operations replaced ----------------------------


@pytest.fixture
def procedure(zf, monkeypatch):
    """Every operation the calibration calls, replaced by recorders."""
    ops = {
        "enable_motor": Recorder(0), "disable_motor": Recorder(0), "set_motor_zero": Recorder(0),
        "move_to_limit": Recorder(1.5, -0.5), "move_to_position_smooth": Recorder(True),
    }
    for name, op in ops.items():
        monkeypatch.setattr(zf, name, op)
    return ops


def test_calibration_call_shapes(zf, procedure, bus, clock, sink):
    result = zf.auto_calibrate_zero(bus, 3, 2.5, 0.3, 0.02, 0.2, 1.5, 0.4, 0.2, 9.0, 6.0, 0.7, 1.5, 0.5,
                                    "arm", "left", "RS03", True, sink)
    assert result == (True, 0.5, 1.5, -0.5)
    assert procedure["enable_motor"].calls == [((bus,), {"motor_id": 3, "verbose": True})]
    searches = procedure["move_to_limit"].calls
    common = {"control_torque": 2.5, "control_velocity": 0.3, "angle_threshold": 0.02, "velocity_threshold": 0.2,
              "torque_threshold": 1.5, "check_duration": 0.4, "min_travel_distance": 0.2, "max_duration": 9.0,
              "component_type": "arm", "side": "left", "motor_model": "RS03", "verbose": True, "log": sink}
    assert searches == [((bus, 3), {"direction": 1, **common}), ((bus, 3), {"direction": -1, **common})]
    assert list(searches[0][1]) == ["direction", *common]
    assert procedure["move_to_position_smooth"].calls == [((bus, 3, 0.5), {
        "kp": 6.0, "kd": 0.7, "duration": 1.5, "component_type": "arm", "side": "left", "motor_model": "RS03",
        "verbose": True, "log": sink})]
    assert procedure["disable_motor"].calls == [((bus,), {"motor_id": 3, "verbose": True})]
    assert procedure["set_motor_zero"].calls == [((bus, 3), {
        "component_type": "arm", "side": "left", "motor_model": "RS03", "verbose": True})]
    assert clock.sleeps == [0.5, 1.0, 0.5, 0.5, 0.5]


@pytest.mark.parametrize("limits, factor, zero", [
    ((1.5, -0.5), 0.5, 0.5),
    ((1.5, -0.5), 0.0, 0.0),
    ((1.5, -0.5), 1.0, 1.0),      # the sum, not the positive end stop
    ((0.0, -0.8), 0.5, -0.4),     # 0.0 is a found end stop
    ((-1.0, 0.6), 0.5, -0.2),     # order of the stops is not checked
])
def test_calibration_zero_formula(zf, procedure, bus, sink, limits, factor, zero):
    procedure["move_to_limit"].results = list(limits)
    result = zf.auto_calibrate_zero(bus, 3, zero_pos_per=factor, verbose=True, log=sink)
    assert result == (True, pytest.approx(zero), *limits)
    assert f"  运动范围: {abs(limits[0] - limits[1]):7.4f} rad" in sink.messages
    assert procedure["disable_motor"].calls == [((bus,), {"motor_id": 3, "verbose": True})]


@pytest.mark.parametrize("failing, error", [
    ("move_to_position_smooth", RuntimeError("boom")),
    ("enable_motor", exceptions.CANTransmissionError("refused")),
    ("set_motor_zero", exceptions.InvalidMotorIDError(9, valid_range="arm 部件的有效ID")),
])
def test_calibration_caught_error_stops_and_fails(zf, procedure, bus, sink, failing, error):
    procedure[failing].results = [error]
    assert zf.auto_calibrate_zero(bus, 3, verbose=True, log=sink) == (False, None, None, None)
    assert sink.calls[-1] == (f"标定过程出错: {error}", "ERROR")
    stops = procedure["disable_motor"].calls
    assert stops[-1] == ((bus,), {"motor_id": 3, "verbose": True})
    assert len(stops) == (2 if failing == "set_motor_zero" else 1)


def test_calibration_bad_factor_is_caught(zf, procedure, bus, sink):
    assert zf.auto_calibrate_zero(bus, 3, zero_pos_per="x", verbose=True, log=sink) == (False, None, None, None)
    assert sink.calls[-1][0].startswith("标定过程出错: ")
    assert procedure["move_to_position_smooth"].calls == []
    assert len(procedure["disable_motor"].calls) == 1


@pytest.mark.parametrize("stop_error", [exceptions.CANTransmissionError("refused"), KeyboardInterrupt])
def test_calibration_interrupt_passes_up_after_the_stop(zf, procedure, bus, stop_error):
    procedure["move_to_position_smooth"].results = [KeyboardInterrupt]
    procedure["disable_motor"].results = [stop_error]
    with pytest.raises(KeyboardInterrupt) as raised:
        zf.auto_calibrate_zero(bus, 3)
    assert raised.value.__class__ is KeyboardInterrupt
    assert len(procedure["disable_motor"].calls) == 1


def test_calibration_stop_error_keeps_the_failure_result(zf, procedure, bus, sink):
    procedure["move_to_limit"].results = [None]
    procedure["disable_motor"].results = [exceptions.CANTransmissionError("refused")]
    assert zf.auto_calibrate_zero(bus, 3, verbose=True, log=sink) == (False, None, None, None)
    assert sink.calls[-1] == ("标定失败：无法到达正向限位", "ERROR")
    assert len(procedure["move_to_limit"].calls) == 1


def test_calibration_interrupted_search_fails_like_a_missing_stop(zf, bus, joint, clock, monkeypatch):
    # Ctrl-C in the positive search's third pause: the search catches it and finds nothing.
    monkeypatch.setattr(zf, "time", InterruptingClock(clock, 4))
    assert zf.auto_calibrate_zero(bus, 3, **ARM) == (False, None, None, None)
    assert bus.sent[-1].arbitration_id == STOP_ID


def test_calibration_sink_errors(zf, procedure, bus):
    def start_fails(message, level):
        raise RuntimeError("sink down")

    with pytest.raises(RuntimeError, match="sink down"):
        zf.auto_calibrate_zero(bus, 3, verbose=True, log=start_fails)
    assert procedure["enable_motor"].calls == [] and procedure["disable_motor"].calls == []

    seen = []

    def later_fails(message, level):
        seen.append(message)
        if message == "[步骤2] 移动到正向限位":
            raise RuntimeError("sink down")

    assert zf.auto_calibrate_zero(bus, 3, verbose=True, log=later_fails) == (False, None, None, None)
    assert seen[-1] == "标定过程出错: sink down"
    assert len(procedure["disable_motor"].calls) == 1

    def error_line_fails(message, level):
        if level == "ERROR" or message == "[步骤2] 移动到正向限位":
            raise RuntimeError(message)

    # The guard's own line raising passes up, after the stop.
    with pytest.raises(RuntimeError, match="^标定过程出错: \\[步骤2\\]"):
        zf.auto_calibrate_zero(bus, 3, verbose=True, log=error_line_fails)
    assert len(procedure["disable_motor"].calls) == 2


SIGNATURES = {
    "move_to_limit": "(bus, motor_id, direction, control_torque=2.0, control_velocity=0.5, angle_threshold=0.01, "
                     "velocity_threshold=0.1, torque_threshold=1.0, check_duration=0.5, min_travel_distance=0.1, "
                     "max_duration=15.0, component_type=None, side=None, motor_model=None, verbose=False, log=None)",
    "move_to_position_smooth": "(bus, motor_id, target_position, kp=5.0, kd=1.0, duration=2.0, component_type=None, "
                               "side=None, motor_model=None, verbose=False, log=None)",
    "auto_calibrate_zero": "(bus, motor_id, control_torque=2.0, control_velocity=0.5, angle_threshold=0.01, "
                           "velocity_threshold=0.1, torque_threshold=1.0, check_duration=0.5, "
                           "min_travel_distance=0.1, max_duration=15.0, move_kp=5.0, move_kd=1.0, "
                           "move_duration=2.0, zero_pos_per=0.5, component_type=None, side=None, motor_model=None, "
                           "verbose=False, log=None)",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_operation_signatures(name):
    assert str(inspect.signature(getattr(zero_finder, name))) == SIGNATURES[name]


@pytest.mark.parametrize("operation, count", [
    ("move_to_limit", 16), ("move_to_position_smooth", 11), ("auto_calibrate_zero", 19),
])
def test_argument_errors(zf, bus, joint, operation, count):
    function = getattr(zf, operation)
    with pytest.raises(TypeError, match=f"takes from [23] to {count} positional arguments but {count + 1} were given"):
        function(*[None] * (count + 1))
    with pytest.raises(TypeError, match="unexpected keyword argument 'speed'"):
        function(bus, 3, 1, speed=1.0)
    with pytest.raises(TypeError, match=r"missing \d required positional arguments?: 'motor_id'"):
        function(bus)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'angle'"):
        zf.LimitDetector().check_limit_reached(velocity=0.0, torque=0.0)
    assert bus.sent == []


def test_error_types_fall_back_outside_the_package():
    lib = os.path.dirname(zero_finder.__file__)
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {lib!r})
        import zero_finder
        import tesvan_driver.exceptions
        assert zero_finder.parent_dir == {os.path.dirname(lib)!r}, zero_finder.parent_dir
        assert sys.path[0] == zero_finder.parent_dir
        import exceptions
        assert zero_finder.MotorTimeoutError is exceptions.MotorTimeoutError
        assert zero_finder.CANTimeoutError is not tesvan_driver.exceptions.CANTimeoutError
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], cwd="/", capture_output=True, text=True, timeout=60)
    assert result.stdout.splitlines()[-1:] == ["ok"], result.stderr


def test_import_fails_with_the_configuration_error(tmp_path):
    shutil.copytree(os.path.dirname(tesvan_driver.__file__), tmp_path / "tesvan_driver",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "tesvan_driver" / "config" / "motor_config.yaml").unlink()
    script = textwrap.dedent(f"""
        import sys, tesvan_driver
        assert tesvan_driver.__file__.startswith({str(tmp_path)!r})
        from tesvan_driver.exceptions import ConfigFileError
        try:
            from tesvan_driver._lib import zero_finder
        except ConfigFileError:
            print("ConfigFileError")
        print("tesvan_driver._lib.zero_finder" in sys.modules)
    """)
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.stdout.splitlines() == ["ConfigFileError", "False"], result.stderr


def test_module_binds_its_neighbours():
    assert zero_finder.enable_motor is servo_admin.enable_motor
    assert zero_finder.set_motor_zero is servo_admin.set_motor_zero
    assert zero_finder.get_motor_status_readonly is servo_admin.get_motor_status_readonly
    assert zero_finder.mit_motion_control is servo_motion.mit_motion_control
    assert zero_finder.log_output is console_echo.log_output
    assert zero_finder.MotorTimeoutError is exceptions.MotorTimeoutError
    assert zero_finder.CANTimeoutError is exceptions.CANTimeoutError
    assert not hasattr(zero_finder, "parent_dir")
