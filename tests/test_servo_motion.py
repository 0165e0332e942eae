"""servo_motion: MIT commands, returns to zero and CSP control against the
simulated joint motor on a fake bus."""

import inspect
import os
import shutil
import struct
import subprocess
import sys
import textwrap

import can
import pytest

import tesvan_driver
from tesvan_driver import exceptions
from tesvan_driver._lib import console_echo, frame_link, joint_limits, servo_admin, servo_motion
from sim.can_bus import frame
from sim.joint_motor import (
    LIMIT_CUR, LIMIT_SPD, LOC_REF, MOTOR_MODE, PARAM_WRITE, RESET_MODE, RUN_MODE, STATUS_TYPE, STOP, ENABLE,
)

ZEROS = [0] * 8

# The configured ranges (tesvan_driver/config/motor_config.yaml), written out
# here so that a look-up of the wrong quantity or model shows.
RANGES = {
    "RS00": {"position": (-12.57, 12.57), "velocity": (-33.0, 33.0), "torque": (-14.0, 14.0),
             "kp": (0.0, 500.0), "kd": (0.0, 5.0)},
    "RS03": {"position": (-12.57, 12.57), "velocity": (-20.0, 20.0), "torque": (-60.0, 60.0),
             "kp": (0.0, 500.0), "kd": (0.0, 5.0)},
    "RS04": {"position": (-12.57, 12.57), "velocity": (-15.0, 15.0), "torque": (-120.0, 120.0),
             "kp": (0.0, 5000.0), "kd": (0.0, 100.0)},
    "default": {"position": (-12.57, 12.57), "velocity": (-33.0, 33.0), "torque": (-120.0, 120.0),
                "kp": (0.0, 5000.0), "kd": (0.0, 100.0)},
}


def code(value, low, high):
    value = high if value > high else low if value < low else value
    return int((value - low) / (high - low) * 65535)


def mit_frame(motor_id, ranges, position=0.0, velocity=0.0, torque=0.0, kp=0.0, kd=0.0):
    """(identifier, data) of the MIT frame, from first principles."""
    words = [code(position, *ranges["position"]), code(velocity, *ranges["velocity"]),
             code(kp, *ranges["kp"]), code(kd, *ranges["kd"])]
    identifier = 0x01000000 | code(torque, *ranges["torque"]) << 8 | motor_id
    return identifier, [b for w in words for b in (w >> 8, w & 0xFF)]


def sent(bus):
    return [(m.arbitration_id, list(m.data)) for m in bus.sent]


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def written(msg):
    """(parameter index, float value) of a parameter-write frame."""
    data = bytes(msg.data)
    return int.from_bytes(data[0:2], "little"), struct.unpack("<f", data[4:8])[0]


@pytest.fixture
def motion(use_clock):
    use_clock(servo_motion, servo_admin, frame_link)
    return servo_motion


def spy_on(monkeypatch, name):
    """Records each call of servo_motion's operation `name`, which still runs."""
    calls = []
    real = getattr(servo_motion, name)

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(servo_motion, name, spy)
    return calls


@pytest.fixture
def commands(monkeypatch):
    """Records each call of servo_motion's own mit_motion_control (still the real one)."""
    return spy_on(monkeypatch, "mit_motion_control")


@pytest.fixture
def ramp(monkeypatch):
    """Records each ramp step sent through mit_motion_control_simple."""
    return spy_on(monkeypatch, "mit_motion_control_simple")


def targets(calls):
    return [kwargs["position"] for _, kwargs in calls]


def status_stub(monkeypatch, replies):
    """Replaces the status read: motor id -> (state, info); records the calls."""
    calls = []

    def read(*args, **kwargs):
        calls.append((args, kwargs))
        return replies[args[1]]

    monkeypatch.setattr(servo_motion, "get_motor_status_readonly", read)
    return calls


# ================================================================== loading


def test_loading_binds_neighbours_errors_and_its_own_motor_conf():
    assert isinstance(servo_motion.motor_conf, joint_limits.JointLimits)
    assert servo_motion.motor_conf is not servo_admin.motor_conf
    assert servo_motion.JointLimits is joint_limits.JointLimits
    assert servo_motion.float_to_uint16 is frame_link.float_to_uint16
    assert servo_motion.send_extended_frame_main is frame_link.send_extended_frame_main
    assert servo_motion.log_output is console_echo.log_output
    for name in ("get_motor_status_readonly", "enable_motor", "disable_motor", "set_control_mode",
                 "_write_motor_parameter"):
        assert getattr(servo_motion, name) is getattr(servo_admin, name)
    for name in ("CANTimeoutError", "CANTransmissionError", "ConfigFileError", "InvalidMotorIDError",
                 "KdLimitError", "KpLimitError", "PositionLimitError", "TorqueLimitError", "VelocityLimitError"):
        assert getattr(servo_motion, name) is getattr(exceptions, name)
    assert servo_motion.time is __import__("time")
    assert not hasattr(servo_motion, "parent_dir")


SIGNATURES = {
    "mit_motion_control": "(bus, motor_id, position=0.0, velocity=0.0, torque=0.0, kp=0.0, kd=0.0, "
                          "component_type=None, side=None, motor_model=None, wait_response=False, timeout=1.0, "
                          "verbose=False, log=None)",
    "mit_motion_control_simple": "(bus, motor_id, position, kp=5.0, kd=0.5, component_type=None, side=None, "
                                 "motor_model=None, verbose=False, log=None)",
    "mit_velocity_control": "(bus, motor_id, velocity, kd=2.0, component_type=None, side=None, motor_model=None, "
                            "verbose=False, log=None)",
    "mit_torque_control": "(bus, motor_id, torque, component_type=None, side=None, motor_model=None, "
                          "verbose=False, log=None)",
    "mit_move_to_zero": "(bus, motor_id, kp=5.0, kd=0.5, component_type=None, side=None, motor_model=None, "
                        "duration=2.0, control_freq=50.0, verbose=False, log=None)",
    "mit_move_to_zero_all": "(bus, motor_ids=None, kp=5.0, kd=0.5, component_type=None, side=None, "
                            "motor_model=None, duration=2.0, control_freq=50.0, verbose=False, log=None)",
    "csp_set_speed_limits": "(bus, motor_id, *, speed_limit=None, current_limit=None, component_type=None, "
                            "side=None, motor_model=None, timeout=0.2, verbose=False, wait_response=True, log=None)",
    "csp_motion_control": "(bus, motor_id, position, *, component_type=None, side=None, motor_model=None, "
                          "wait_response=False, timeout=0.2, verbose=False, log=None)",
    "csp_move_to_flowwork": "(bus, motor_id, position, *, speed_limit=None, current_limit=None, "
                            "component_type=None, side=None, motor_model=None, require_disabled=True, "
                            "timeout=1.0, verbose=False, log=None)",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_operation_signatures(name):
    assert str(inspect.signature(getattr(servo_motion, name))) == SIGNATURES[name]


@pytest.fixture
def package_copy(tmp_path):
    shutil.copytree(os.path.dirname(tesvan_driver.__file__), tmp_path / "tesvan_driver",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path


@pytest.mark.parametrize("content", [None, "", "motors: [unclosed\n"])
def test_import_fails_with_config_file_error_itself(package_copy, content):
    path = package_copy / "tesvan_driver" / "config" / "motor_config.yaml"
    path.unlink()
    if content is not None:
        path.write_text(content, encoding="utf-8")
    script = textwrap.dedent(f"""
        import sys, tesvan_driver
        assert tesvan_driver.__file__.startswith({str(package_copy)!r})
        from tesvan_driver.exceptions import ConfigFileError
        try:
            from tesvan_driver._lib import servo_motion
        except ConfigFileError as error:
            print("ConfigFileError", error.args[0])
        print("tesvan_driver._lib.servo_motion" in sys.modules)
    """)
    result = subprocess.run([sys.executable, "-c", script], cwd=package_copy, capture_output=True, text=True,
                            timeout=60)
    # servo_admin, loaded first, fails the same way; either way servo_motion never exists.
    assert result.stdout.splitlines() == [f"ConfigFileError {path}", "False"], result.stderr


def test_its_own_loader_is_built_at_load_and_its_failure_fails_the_load(package_copy):
    """servo_admin is loaded with a readable file; servo_motion, loaded after
    the file is gone, fails with the error of its own JointLimits."""
    path = package_copy / "tesvan_driver" / "config" / "motor_config.yaml"
    script = textwrap.dedent(f"""
        import os, sys
        from tesvan_driver._lib import servo_admin
        os.remove({str(path)!r})
        from tesvan_driver.exceptions import ConfigFileError
        try:
            from tesvan_driver._lib import servo_motion
        except ConfigFileError as error:
            print("ConfigFileError", error.args[0])
        print("tesvan_driver._lib.servo_motion" in sys.modules)
    """)
    result = subprocess.run([sys.executable, "-c", script], cwd=package_copy, capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.splitlines() == [f"ConfigFileError {path}", "False"], result.stderr


def test_log_output_is_looked_up_at_call_time(monkeypatch, motion, bus, attach_motor, sink):
    lines = []
    monkeypatch.setattr(servo_motion, "log_output", lambda *args, **kwargs: lines.append((args, kwargs)))
    servo_motion.mit_motion_control(bus, 1, motor_model="RS00", verbose=True, log=sink)
    attach_motor(5).silent = True
    motion.mit_move_to_zero(bus, 5, motor_model="RS00", log=sink)
    assert len(lines) == 7 and all(len(args) == 3 and args[2] is sink and not kwargs for args, kwargs in lines)
    assert lines[0][0][:2] == ("[Motion Control] 电机ID: 1", "INFO")
    assert lines[-1][0][:2] == ("电机ID 5: 无法读取当前状态，回零失败", "ERROR")
    assert sink.calls == []


# ================================================================== MIT command frame


@pytest.mark.parametrize("selector, ranges", [
    ({"motor_model": "RS00"}, RANGES["RS00"]),
    ({"motor_model": "RS03"}, RANGES["RS03"]),
    ({"motor_model": "RS04"}, RANGES["RS04"]),
    ({"component_type": "arm", "side": "left"}, RANGES["RS03"]),  # motor 3 of an arm is an RS03
    ({"component_type": "chassis"}, RANGES["RS03"]),
])
@pytest.mark.parametrize("values", [
    {},
    {"position": 1.0, "velocity": -2.5, "torque": 3.25, "kp": 50.0, "kd": 1.5},
    {"position": -12.0, "velocity": 10.0, "torque": -10.0, "kp": 499.0, "kd": 0.01},
])
def test_mit_frame_layout_and_scaling_per_model(bus, selector, ranges, values):
    assert servo_motion.mit_motion_control(bus, 3, **values, **selector) == (0, ZEROS, 0)
    assert sent(bus) == [mit_frame(3, ranges, **values)]
    assert bus.sent[0].is_extended_id and len(bus.sent[0].data) == 8


def test_mit_frame_of_the_default_configuration(bus):
    """Motor 127 takes the default ranges without a warning."""
    values = {"position": 2.0, "velocity": 30.0, "torque": -100.0, "kp": 4000.0, "kd": 80.0}
    servo_motion.mit_motion_control(bus, 127, **values, component_type="head")
    assert sent(bus) == [mit_frame(127, RANGES["default"], **values)]


def test_zero_in_symmetric_and_in_zero_based_ranges(bus):
    servo_motion.mit_motion_control(bus, 5, motor_model="RS04")
    assert sent(bus) == [(0x017FFF05, [0x7F, 0xFF, 0x7F, 0xFF, 0, 0, 0, 0])]


def test_values_outside_their_range_clamp_and_are_logged_as_passed(bus, sink):
    servo_motion.mit_motion_control(bus, 1, 20.0, -99.0, 1e9, -1.0, 1000.0, motor_model="RS00", verbose=True,
                                    log=sink)
    assert sent(bus) == [(0x01FFFF01, [0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF])]
    assert sink.messages[2] == "  位置限制: [-12.57, 12.57] rad, 位置值: 20.0 rad"
    assert sink.messages[3] == "  速度限制: [-33.0, 33.0] rad/s, 速度值: -99.0 rad/s"


def test_torque_field_sits_in_identifier_bits_8_to_23(bus):
    low, high = RANGES["RS04"]["torque"]
    torque = low + (0x1234 + 0.5) / 65535 * (high - low)
    servo_motion.mit_motion_control(bus, 5, torque=torque, motor_model="RS04")
    assert bus.sent[0].arbitration_id == 0x01123405


def test_verbose_lines_to_a_sink(bus, sink, stdout_lines):
    servo_motion.mit_motion_control(bus, 2, 0.5, 1, -3.0, 20, 2, "arm", "right", verbose=True, log=sink)
    assert sink.calls == [
        ("[Motion Control] 电机ID: 2", "INFO"),
        ("  扭矩限制: [-120.0, 120.0] Nm, 扭矩值: -3.0 Nm", "INFO"),
        ("  位置限制: [-12.57, 12.57] rad, 位置值: 0.5 rad", "INFO"),
        ("  速度限制: [-15.0, 15.0] rad/s, 速度值: 1 rad/s", "INFO"),
        ("  KP限制: [0.0, 5000.0], KP值: 20", "INFO"),
        ("  KD限制: [0.0, 100.0], KD值: 2", "INFO"),
    ]
    identifier, data = mit_frame(2, RANGES["RS04"], 0.5, 1, -3.0, 20, 2)
    hex_bytes = str([f"{b:02X}" for b in data])
    assert stdout_lines() == [f"[TX] ID: 0x{identifier:08X}, Data: {hex_bytes}"]


def test_verbose_lines_without_a_sink_go_to_stdout_unprefixed(bus, stdout_lines):
    servo_motion.mit_motion_control(bus, 1, motor_model="RS00", verbose=True)
    lines = stdout_lines()
    assert lines[:6] == [
        "[Motion Control] 电机ID: 1",
        "  扭矩限制: [-14.0, 14.0] Nm, 扭矩值: 0.0 Nm",
        "  位置限制: [-12.57, 12.57] rad, 位置值: 0.0 rad",
        "  速度限制: [-33.0, 33.0] rad/s, 速度值: 0.0 rad/s",
        "  KP限制: [0.0, 500.0], KP值: 0.0",
        "  KD限制: [0.0, 5.0], KD值: 0.0",
    ]
    assert lines[6].startswith("[TX] ID: 0x017FFF01, Data: ") and len(lines) == 7


@pytest.mark.parametrize("wait_response", [True, 1, "yes"])
def test_waiting_returns_the_reply_of_the_addressed_motor(motion, bus, wait_response):
    reply = frame(0x0280_05FD, [1, 2, 3, 4, 5, 6, 7, 8])
    bus.queue(frame(0x0200_07FD, ZEROS), reply)
    assert motion.mit_motion_control(bus, 5, motor_model="RS00", wait_response=wait_response) == (
        0, [1, 2, 3, 4, 5, 6, 7, 8], 0x028005FD)


def test_waiting_for_a_silent_motor_times_out(motion, bus, clock):
    assert motion.mit_motion_control(bus, 5, motor_model="RS00", wait_response=True, timeout=0.3) == (1, None, None)
    assert clock.now == pytest.approx(0.3)


@pytest.mark.parametrize("wait_response", [False, 0, None])
def test_without_waiting_the_timeout_has_no_effect(motion, bus, clock, wait_response):
    assert motion.mit_motion_control(bus, 5, motor_model="RS00", wait_response=wait_response,
                                     timeout=5.0) == (0, ZEROS, 0)
    assert clock.now == 0.0 and bus.recv_timeouts == []


def test_unknown_model_warns_once_per_look_up(bus, stdout_lines):
    servo_motion.mit_motion_control(bus, 4, kp=100.0, motor_model="RS99")
    assert stdout_lines() == ["警告: 电机型号 RS99 未找到配置，使用默认配置"] * 5
    assert sent(bus) == [mit_frame(4, RANGES["default"], kp=100.0)]


@pytest.mark.parametrize("motor_id, selector, error, text", [
    ("arm:left:1", {}, TypeError, "unsupported operand type(s) for |"),
    (5.0, {"motor_model": "RS00"}, TypeError, "unsupported operand type(s) for |"),
    (5, {}, ValueError, "无法确定电机 5 的部件类型"),
    (9, {"component_type": "arm", "side": "left"}, exceptions.InvalidMotorIDError, "9"),
    (256, {"motor_model": "RS00"}, ValueError, "电机ID 256 超出有效范围 (0-255)"),
    (-1, {"motor_model": "RS00"}, ValueError, "电机ID -1 超出有效范围 (0-255)"),
    (2 ** 80, {"motor_model": "RS00"}, ValueError, "超出有效范围 (0-255)"),
])
def test_bad_motor_ids_raise_before_anything_is_logged_or_sent(bus, sink, motor_id, selector, error, text):
    with pytest.raises(error) as raised:
        servo_motion.mit_motion_control(bus, motor_id, verbose=True, log=sink, **selector)
    assert text in str(raised.value)
    assert bus.sent == [] and sink.calls == []


@pytest.mark.parametrize("values, error", [
    ({"torque": float("nan")}, ValueError),
    ({"kd": float("nan")}, ValueError),
    ({"position": "1.0"}, TypeError),
    ({"kp": None}, TypeError),
])
def test_values_that_are_no_numbers_raise_and_send_nothing(bus, values, error):
    with pytest.raises(error):
        servo_motion.mit_motion_control(bus, 5, motor_model="RS00", **values)
    assert bus.sent == []


class Limits:
    """A motor_conf stand-in answering fixed ranges; a range given as an
    exception is raised by its look-up."""

    def __init__(self, **overrides):
        self.ranges = dict(RANGES["RS00"], **overrides)
        self.calls = []

    def __getattr__(self, name):
        quantity = name[len("get_"):-len("_limits")]

        def getter(*args, **kwargs):
            self.calls.append((quantity, args, kwargs))
            answer = self.ranges[quantity]
            if isinstance(answer, Exception):
                raise answer
            return answer

        return getter


def test_missing_kd_range_raises_after_the_lines_before_it(monkeypatch, bus, sink):
    conf = Limits(kd=exceptions.ConfigFileError("motor_config.yaml", "电机配置缺少KD限制字段: 'kd'"))
    monkeypatch.setattr(servo_motion, "motor_conf", conf)
    with pytest.raises(exceptions.ConfigFileError):
        servo_motion.mit_motion_control(bus, 5, verbose=True, log=sink)
    assert len(sink.calls) == 5 and bus.sent == []
    selector = (5, None, None, None)
    assert conf.calls == [(q, selector, {}) for q in ("torque", "position", "velocity", "kp", "kd")]


def test_equal_bounds_are_a_division_by_zero(monkeypatch, bus):
    monkeypatch.setattr(servo_motion, "motor_conf", Limits(torque=(1.0, 1.0)))
    with pytest.raises(ZeroDivisionError):
        servo_motion.mit_motion_control(bus, 5)
    assert bus.sent == []


def test_limits_and_conversion_and_exchange_are_looked_up_at_call_time(monkeypatch, bus):
    monkeypatch.setattr(servo_motion, "motor_conf", Limits(position=(0.0, 1.0)))
    conversions = []

    def float_to_uint16(value, low, high):
        conversions.append((value, low, high))
        return 0x0102

    exchanges = []

    def exchange(*args, **kwargs):
        exchanges.append((args, kwargs))
        return (0, [9], 77)

    monkeypatch.setattr(servo_motion, "float_to_uint16", float_to_uint16)
    monkeypatch.setattr(servo_motion, "send_extended_frame_main", exchange)
    assert servo_motion.mit_motion_control("bus", 5, 0.5, timeout=2.0) == (0, [9], 77)
    assert conversions == [(0.0, -14.0, 14.0), (0.5, 0.0, 1.0), (0.0, -33.0, 33.0), (0.0, 0.0, 500.0),
                           (0.0, 0.0, 5.0)]
    assert exchanges == [(("bus", 0x01010205, [1, 2] * 4), {"block_receive": 0, "timeout": 2.0, "verbose": False})]


def test_refused_frame_raises_transmission_error(bus):
    bus.fail_sends(can.CanError("bus off"))
    with pytest.raises(exceptions.CANTransmissionError, match=r"ID: 0x017FFF05\): bus off"):
        servo_motion.mit_motion_control(bus, 5, motor_model="RS00")


@pytest.mark.parametrize("call, text", [
    (lambda b: servo_motion.mit_motion_control(b), "missing 1 required positional argument: 'motor_id'"),
    (lambda b: servo_motion.mit_motion_control(b, 1, *range(13)), "takes from 2 to 14 positional arguments"),
    (lambda b: servo_motion.mit_motion_control(b, 1, speed=1.0), "unexpected keyword argument 'speed'"),
    (lambda b: servo_motion.mit_motion_control(b, 1, 0.0, position=1.0), "multiple values for argument"),
])
def test_argument_errors(bus, call, text):
    with pytest.raises(TypeError, match=text):
        call(bus)
    assert bus.sent == []


# ================================================================== single-quantity forms


@pytest.mark.parametrize("form, args, kwargs, handed", [
    ("mit_motion_control_simple", (1.5,), {},
     {"position": 1.5, "velocity": 0.0, "torque": 0.0, "kp": 5.0, "kd": 0.5}),
    ("mit_motion_control_simple", (1.5, 40.0, 2.0), {},
     {"position": 1.5, "velocity": 0.0, "torque": 0.0, "kp": 40.0, "kd": 2.0}),
    ("mit_velocity_control", (-3.0,), {},
     {"position": 0.0, "velocity": -3.0, "torque": 0.0, "kp": 0.0, "kd": 2.0}),
    ("mit_velocity_control", (), {"velocity": 4.0, "kd": 1.0},
     {"position": 0.0, "velocity": 4.0, "torque": 0.0, "kp": 0.0, "kd": 1.0}),
    ("mit_torque_control", (2.0,), {},
     {"position": 0.0, "velocity": 0.0, "torque": 2.0, "kp": 0.0, "kd": 0.0}),
])
def test_single_quantity_forms_hand_one_mit_frame_on(bus, commands, sink, form, args, kwargs, handed):
    state = getattr(servo_motion, form)(bus, 5, *args, **kwargs, motor_model="RS04", verbose=False, log=sink)
    assert state == 0 and type(state) is int
    assert commands == [((bus, 5), dict(handed, component_type=None, side=None, motor_model="RS04",
                                        wait_response=False, verbose=False, log=sink))]
    assert list(commands[0][1]) == ["position", "velocity", "torque", "kp", "kd", "component_type", "side",
                                    "motor_model", "wait_response", "verbose", "log"]
    assert sent(bus) == [mit_frame(5, RANGES["RS04"], **handed)]


def test_torque_form_for_rs04(bus):
    assert servo_motion.mit_torque_control(bus, 5, 2.0, motor_model="RS04") == 0
    low, high = RANGES["RS04"]["torque"]
    assert sent(bus) == [(0x01000000 | int((2.0 - low) / (high - low) * 65535) << 8 | 5,
                          [0x7F, 0xFF, 0x7F, 0xFF, 0, 0, 0, 0])]


def test_forms_return_the_state_of_a_replaced_command(monkeypatch, bus):
    monkeypatch.setattr(servo_motion, "mit_motion_control", lambda *a, **k: [7, None, None])
    assert servo_motion.mit_motion_control_simple(bus, 5, 1.0) == 7
    monkeypatch.setattr(servo_motion, "mit_motion_control", lambda *a, **k: (0, None))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        servo_motion.mit_velocity_control(bus, 5, 1.0)


@pytest.mark.parametrize("form", ["mit_motion_control_simple", "mit_velocity_control", "mit_torque_control"])
@pytest.mark.parametrize("extra", [{"wait_response": True}, {"timeout": 0.5}])
def test_forms_have_no_wait_or_timeout(bus, form, extra):
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        getattr(servo_motion, form)(bus, 5, 1.0, motor_model="RS00", **extra)
    assert bus.sent == []


def test_forms_send_to_an_absent_motor_without_noticing(bus, attach_motor):
    attach_motor(5).silent = True
    assert servo_motion.mit_velocity_control(bus, 5, 1.0, motor_model="RS00") == 0


def test_forms_verbose_lines_show_the_fixed_quantities(bus, sink):
    servo_motion.mit_velocity_control(bus, 5, 1.0, 2.0, None, None, "RS00", True, sink)
    assert sink.messages[1] == "  扭矩限制: [-14.0, 14.0] Nm, 扭矩值: 0.0 Nm"
    assert sink.messages[4] == "  KP限制: [0.0, 500.0], KP值: 0.0"
    assert sink.messages[5] == "  KD限制: [0.0, 5.0], KD值: 2.0"


def test_form_without_a_usable_selector_sends_nothing(bus):
    with pytest.raises(ValueError, match="无法确定电机 5"):
        servo_motion.mit_motion_control_simple(bus, 5, 1.0)
    assert bus.sent == []


# ================================================================== return to zero


def decoded_angle(motor, model="RS00"):
    data = motor.status_bytes()
    low, high = RANGES[model]["position"]
    return (data[0] << 8 | data[1]) / 65535 * (high - low) + low


def test_default_ramp_from_one_radian(motion, bus, clock, attach_motor, ramp, sink):
    motor = attach_motor(5, angle=1.0)
    start = decoded_angle(motor)
    assert motion.mit_move_to_zero(bus, 5, motor_model="RS00", log=sink) == 0
    assert targets(ramp) == [start * (1.0 - step / 100) for step in range(101)]
    assert targets(ramp)[0] == start and targets(ramp)[-1] == 0.0
    assert clock.sleeps == [0.02] * 100
    assert ramp[0] == ((bus, 5), {"position": start, "kp": 5.0, "kd": 0.5, "component_type": None, "side": None,
                                  "motor_model": "RS00", "verbose": False, "log": sink})
    assert sink.calls == []
    # One status request, then 101 MIT frames that wait for nothing.
    assert [m.arbitration_id >> 24 for m in bus.sent] == [STATUS_TYPE] + [1] * 101
    assert bus.recv_timeouts and len(bus.recv_timeouts) == 1


@pytest.mark.parametrize("duration, control_freq, commands, pause", [
    (0, 50.0, 2, 0.02),
    (-3.0, 50.0, 2, 0.02),
    (0.29, 100.0, 29, 0.01),
    (1.0, 10, 11, 0.1),
])
def test_ramp_step_counts(motion, bus, clock, attach_motor, ramp, duration, control_freq, commands, pause):
    attach_motor(5, angle=-0.5)
    assert motion.mit_move_to_zero(bus, 5, 8.0, 0.2, "arm", "left", None, duration, control_freq) == 0
    assert len(ramp) == commands and targets(ramp)[-1] == 0.0
    assert clock.sleeps == [pause] * (commands - 1)
    assert {kwargs["kp"] for _, kwargs in ramp} == {8.0}


@pytest.mark.parametrize("angle, moved", [(0.009, False), (-0.009, False), (0.01, True), (-0.01, True)])
def test_at_zero_tolerance(monkeypatch, motion, bus, ramp, angle, moved):
    status_stub(monkeypatch, {5: (0, {"angle": angle})})
    assert motion.mit_move_to_zero(bus, 5, motor_model="RS00") == 0
    assert len(ramp) == (101 if moved else 0)


def test_verbose_lines_of_a_return_to_zero(monkeypatch, motion, bus, sink, ramp):
    reads = status_stub(monkeypatch, {5: (0, {"angle": 0.123456})})
    motion.mit_move_to_zero(bus, 5, motor_model="RS00", duration=0.1, verbose=1, log=sink)
    assert sink.calls == [("电机ID 5: 当前角度 0.123 rad，开始回零", "INFO"), ("电机ID 5: 回零完成", "SUCCESS")]
    assert reads == [((bus, 5), {"component_type": None, "side": None, "motor_model": "RS00", "timeout": 1.0,
                                 "verbose": 1, "log": sink})]
    assert {kwargs["verbose"] for _, kwargs in ramp} == {False}


def test_already_at_zero_logs_both_info_lines(monkeypatch, motion, bus, sink):
    status_stub(monkeypatch, {5: (0, {"angle": -0.004})})
    assert motion.mit_move_to_zero(bus, 5, motor_model="RS00", verbose=True, log=sink) == 0
    assert sink.messages == ["电机ID 5: 当前角度 -0.004 rad，开始回零", "电机ID 5: 已在零位附近，无需移动"]
    assert bus.sent == []


@pytest.mark.parametrize("prepare", [
    lambda motor: setattr(motor, "silent", True),
    lambda motor: motor.reply_lengths.update({STATUS_TYPE: 6}),  # a reply too short to carry an angle
])
def test_failed_read_ends_the_return_at_once_with_its_line_always(motion, bus, attach_motor, stdout_lines, prepare):
    motor = attach_motor(5, angle=2.0)
    prepare(motor)
    assert motion.mit_move_to_zero(bus, 5, motor_model="RS00") == 1
    assert stdout_lines() == ["[ERROR] 电机ID 5: 无法读取当前状态，回零失败"]
    assert [m.arbitration_id >> 24 for m in bus.sent] == [STATUS_TYPE]


def test_read_timeout_is_one_second(motion, bus, clock, attach_motor, sink):
    attach_motor(5).silent = True
    motion.mit_move_to_zero(bus, 5, motor_model="RS00", log=sink)
    assert clock.now == pytest.approx(1.0)
    assert sink.calls == [("电机ID 5: 无法读取当前状态，回零失败", "ERROR")]


def test_failed_step_ends_the_return_at_once(monkeypatch, motion, bus, clock, sink):
    status_stub(monkeypatch, {5: (0, {"angle": 1.0})})
    steps = []

    def command(*args, **kwargs):
        steps.append(kwargs["position"])
        return 1 if len(steps) == 4 else 0

    monkeypatch.setattr(motion, "mit_motion_control_simple", command)
    assert motion.mit_move_to_zero(bus, 5, motor_model="RS00", log=sink) == 1
    assert len(steps) == 4 and clock.sleeps == [0.02] * 3
    assert sink.calls == [("电机ID 5: 回零过程中发送指令失败 (步骤 3/100)", "ERROR")]


@pytest.mark.parametrize("control_freq, error", [(0, ZeroDivisionError), (0.0, ZeroDivisionError)])
def test_zero_control_frequency_fails_after_the_read(motion, bus, attach_motor, control_freq, error):
    attach_motor(5, angle=1.0)
    with pytest.raises(error):
        motion.mit_move_to_zero(bus, 5, motor_model="RS00", control_freq=control_freq)
    assert [m.arbitration_id >> 24 for m in bus.sent] == [STATUS_TYPE]


def test_negative_control_frequency_is_refused_by_the_hosts_sleep(bus, attach_motor, ramp, use_clock):
    # Only servo_motion keeps the host's `time`: the status read waits on the
    # fake clock, so its reply cannot miss a deadline on the real one.
    use_clock(frame_link)
    attach_motor(5, angle=1.0)
    with pytest.raises(ValueError, match="sleep length must be non-negative"):
        servo_motion.mit_move_to_zero(bus, 5, motor_model="RS00", control_freq=-10.0)
    assert len(ramp) == 1


# -- several motors


@pytest.fixture
def arm(attach_motor):
    """Left-arm motors 1-3 at different angles."""
    return [attach_motor(1, angle=0.5, model="RS04"), attach_motor(2, angle=-1.0, model="RS04"),
            attach_motor(3, angle=0.25, model="RS03")]


def test_all_motors_ramp_together(motion, bus, clock, arm, ramp, sink):
    result = motion.mit_move_to_zero_all(bus, [1, 2, 3], component_type="arm", side="left", duration=0.1,
                                         verbose=True, log=sink)
    assert result == {1: 0, 2: 0, 3: 0} and list(result) == [1, 2, 3]
    starts = [decoded_angle(arm[0], "RS04"), decoded_angle(arm[1], "RS04"), decoded_angle(arm[2], "RS03")]
    assert [args[1] for args, _ in ramp] == [1, 2, 3] * 6
    assert targets(ramp) == [s * (1.0 - step / 5) for step in range(6) for s in starts]
    assert clock.sleeps == [0.02] * 5
    assert sink.calls == [
        (f"电机ID 1: 当前角度 {starts[0]:.3f} rad", "INFO"),
        (f"电机ID 2: 当前角度 {starts[1]:.3f} rad", "INFO"),
        (f"电机ID 3: 当前角度 {starts[2]:.3f} rad", "INFO"),
        ("多电机回零完成: 3/3 个电机成功", "SUCCESS"),
    ]


def test_failed_read_is_recorded_first_and_left_out(motion, bus, arm, ramp, sink):
    arm[1].silent = True
    result = motion.mit_move_to_zero_all(bus, [1, 2, 3], component_type="arm", side="left", duration=0.04,
                                         verbose=True, log=sink)
    assert list(result.items()) == [(2, 1), (1, 0), (3, 0)]
    assert {args[1] for args, _ in ramp} == {1, 3}
    assert ("电机ID 2: 无法读取当前状态，回零失败", "ERROR") in sink.calls
    assert sink.calls[-1] == ("多电机回零完成: 2/3 个电机成功", "SUCCESS")


def test_short_status_reply_is_a_failed_read(motion, bus, arm, ramp):
    arm[0].reply_lengths[STATUS_TYPE] = 7
    result = motion.mit_move_to_zero_all(bus, [1, 2], component_type="arm", side="left", duration=0.02)
    assert list(result.items()) == [(1, 1), (2, 0)]
    assert {args[1] for args, _ in ramp} == {2}


def test_without_verbose_several_motors_return_quietly(motion, bus, arm, ramp, stdout_lines):
    """A failed read is recorded but, unlike the single-motor return, not written."""
    arm[1].silent = True
    assert motion.mit_move_to_zero_all(bus, [1, 2, 3], component_type="arm", side="left", duration=0.02) == {
        2: 1, 1: 0, 3: 0}
    assert stdout_lines() == []


def test_ramp_commands_of_several_motors_hand_the_selector_and_log_on(monkeypatch, motion, bus, ramp, sink):
    status_stub(monkeypatch, {3: (0, {"angle": 0.5})})
    motion.mit_move_to_zero_all(bus, [3], 7.0, 0.7, "arm", "left", "RS03", 0.02, verbose=True, log=sink)
    assert ramp == [((bus, 3), {"position": position, "kp": 7.0, "kd": 0.7, "component_type": "arm", "side": "left",
                                "motor_model": "RS03", "verbose": False, "log": sink}) for position in (0.5, 0.0)]


def test_motors_at_zero_are_recorded_at_step_zero(monkeypatch, motion, bus, ramp):
    status_stub(monkeypatch, {4: (0, {"angle": 0.3}), 6: (0, {"angle": 0.001}), 7: (1, None)})
    result = motion.mit_move_to_zero_all(bus, [4, 6, 7], motor_model="RS00", duration=0.02)
    assert list(result.items()) == [(7, 1), (6, 0), (4, 0)]
    assert {args[1] for args, _ in ramp} == {4}


def test_reads_are_quiet_and_use_the_selector(monkeypatch, motion, bus, sink):
    reads = status_stub(monkeypatch, {1: (0, {"angle": 0.0})})
    motion.mit_move_to_zero_all(bus, [1], component_type="arm", side="right", duration=0.02, verbose=True, log=sink)
    assert reads == [((bus, 1), {"component_type": "arm", "side": "right", "motor_model": None, "timeout": 1.0,
                                 "verbose": False, "log": sink})]


def test_empty_list_still_sleeps_the_whole_ramp(motion, bus, clock, sink):
    assert motion.mit_move_to_zero_all(bus, [], verbose=True, log=sink) == {}
    assert bus.sent == [] and clock.sleeps == [0.02] * 100
    assert sink.calls == [("多电机回零完成: 0/0 个电机成功", "SUCCESS")]


def test_all_at_zero_still_sleeps_the_whole_ramp(monkeypatch, motion, bus, clock, ramp):
    status_stub(monkeypatch, {1: (0, {"angle": 0.0}), 2: (1, None)})
    assert motion.mit_move_to_zero_all(bus, [1, 2], motor_model="RS00") == {2: 1, 1: 0}
    assert ramp == [] and len(clock.sleeps) == 100


def test_default_ids_are_one_to_eight(monkeypatch, motion, bus):
    reads = status_stub(monkeypatch, {i: (1, None) for i in range(1, 9)})
    assert list(motion.mit_move_to_zero_all(bus, duration=0.02)) == list(range(1, 9))
    assert [args[1] for args, _ in reads] == list(range(1, 9))


def test_any_iterable_of_ids_is_read_once(monkeypatch, motion, bus, ramp):
    status_stub(monkeypatch, {3: (0, {"angle": 0.5}), 5: (0, {"angle": -0.5})})
    result = motion.mit_move_to_zero_all(bus, (i for i in (3, 5)), motor_model="RS00", duration=0.04)
    assert result == {3: 0, 5: 0}
    assert [args[1] for args, _ in ramp] == [3, 5] * 3


def test_gain_lists_go_by_position_in_the_list(monkeypatch, motion, bus, ramp):
    status_stub(monkeypatch, {3: (1, None), 5: (0, {"angle": 0.5}), 7: (0, {"angle": 0.5})})
    motion.mit_move_to_zero_all(bus, [3, 5, 7], [10.0, 20.0, 30.0], [1.0, 2.0, 3.0], motor_model="RS00",
                                duration=0.02)
    assert [(args[1], kwargs["kp"], kwargs["kd"]) for args, kwargs in ramp] == [(5, 20.0, 2.0), (7, 30.0, 3.0)] * 2


def test_short_gain_list_raises_at_the_first_motor_beyond_it(monkeypatch, motion, bus, ramp):
    status_stub(monkeypatch, {i: (0, {"angle": 0.5}) for i in (3, 5, 7)})
    with pytest.raises(IndexError):
        motion.mit_move_to_zero_all(bus, [3, 5, 7], [10.0, 20.0], motor_model="RS00")
    assert [args[1] for args, _ in ramp] == [3, 5]


def test_tuple_gain_goes_to_every_command_as_one_value(monkeypatch, motion, bus):
    status_stub(monkeypatch, {3: (0, {"angle": 0.5}), 5: (0, {"angle": 0.5})})
    seen = []
    monkeypatch.setattr(motion, "mit_motion_control_simple", lambda *a, **k: seen.append(k["kp"]) or 0)
    motion.mit_move_to_zero_all(bus, [3, 5], (1.0, 2.0), motor_model="RS00", duration=0.02)
    assert seen == [(1.0, 2.0)] * 4


def test_last_step_decides_a_motors_entry(monkeypatch, motion, bus, sink):
    status_stub(monkeypatch, {1: (0, {"angle": 0.5}), 2: (0, {"angle": 0.5})})
    calls = []

    def command(bus, motor_id, **kwargs):
        calls.append(motor_id)
        step = (len(calls) - 1) // 2
        failed = (motor_id == 1 and step == 1) or (motor_id == 2 and step == 2)
        return 1 if failed else 0

    monkeypatch.setattr(motion, "mit_motion_control_simple", command)
    result = motion.mit_move_to_zero_all(bus, [2, 1], motor_model="RS00", duration=0.04, verbose=True, log=sink)
    assert len(calls) == 6  # a failed motor stays in the ramp
    assert list(result.items()) == [(1, 0), (2, 1)]
    assert sink.calls[-3:] == [("电机ID 1: 回零过程中发送指令失败 (步骤 1/2)", "ERROR"),
                               ("电机ID 2: 回零过程中发送指令失败 (步骤 2/2)", "ERROR"),
                               ("多电机回零完成: 1/2 个电机成功", "SUCCESS")]


def test_step_failure_line_is_written_without_verbose(monkeypatch, motion, bus, stdout_lines):
    status_stub(monkeypatch, {1: (0, {"angle": 0.5})})
    monkeypatch.setattr(motion, "mit_motion_control_simple", lambda *a, **k: 1)
    assert motion.mit_move_to_zero_all(bus, [1], motor_model="RS00", duration=0.02) == {1: 1}
    assert stdout_lines() == ["[ERROR] 电机ID 1: 回零过程中发送指令失败 (步骤 0/1)",
                              "[ERROR] 电机ID 1: 回零过程中发送指令失败 (步骤 1/1)"]


def test_id_listed_twice(monkeypatch, motion, bus, ramp):
    readings = iter([(0, {"angle": 0.2}), (0, {"angle": 0.4})])
    monkeypatch.setattr(motion, "get_motor_status_readonly", lambda *a, **k: next(readings))
    result = motion.mit_move_to_zero_all(bus, [4, 4], [1.0, 2.0], motor_model="RS00", duration=0.02)
    assert result == {4: 0}
    assert [(kwargs["position"], kwargs["kp"]) for _, kwargs in ramp] == [(0.4, 1.0), (0.4, 2.0), (0.0, 1.0),
                                                                         (0.0, 2.0)]


# ================================================================== CSP position control


def writes(bus):
    return [written(m) for m in bus.sent if m.arbitration_id >> 24 == PARAM_WRITE]


@pytest.fixture
def motor(attach_motor):
    """Right-arm motor 5: an RS00."""
    return attach_motor(5)


CSP_SELECTOR = {"component_type": "arm", "side": "right"}


def test_limits_clamp_to_the_velocity_and_torque_ranges(motion, bus, motor):
    assert motion.csp_set_speed_limits(bus, 5, speed_limit=50.0, current_limit=-20, **CSP_SELECTOR) == 0
    assert writes(bus) == [(LIMIT_SPD, 33.0), (LIMIT_CUR, -14.0)]
    assert motor.parameters[LIMIT_SPD] == 33.0 and motor.parameters[LIMIT_CUR] == -14.0


@pytest.mark.parametrize("limits, expected", [
    ({}, []),
    ({"speed_limit": 0}, [(LIMIT_SPD, 0.0)]),
    ({"current_limit": 0.0}, [(LIMIT_CUR, 0.0)]),
    ({"speed_limit": "2.5", "current_limit": 3}, [(LIMIT_SPD, 2.5), (LIMIT_CUR, 3.0)]),
    ({"speed_limit": float("inf"), "current_limit": float("-inf")}, [(LIMIT_SPD, 33.0), (LIMIT_CUR, -14.0)]),
])
def test_each_limit_is_written_only_when_given(motion, bus, motor, limits, expected):
    assert motion.csp_set_speed_limits(bus, 5, **limits, **CSP_SELECTOR) == 0
    assert writes(bus) == expected


def test_no_limits_still_look_up_the_selector(motion, bus):
    with pytest.raises(exceptions.InvalidMotorIDError):
        motion.csp_set_speed_limits(bus, 9, **CSP_SELECTOR)
    assert bus.sent == []


def test_limit_writes_hand_their_options_on(monkeypatch, motion, bus, sink):
    calls = []
    monkeypatch.setattr(motion, "_write_motor_parameter",
                        lambda *a, **k: calls.append((a, k)) or (len(calls), None, None))
    state = motion.csp_set_speed_limits(bus, 5, speed_limit=1.0, current_limit=2.0, timeout=0.7, verbose=True,
                                        wait_response=0, log=sink, **CSP_SELECTOR)
    assert state == 1 | 2
    options = {"value_type": "float", "timeout": 0.7, "verbose": True, "wait_response": 0, "log": sink}
    assert calls == [((bus, 5, 0x7017, 1.0), options), ((bus, 5, 0x7018, 2.0), options)]
    assert list(calls[0][1]) == ["value_type", "timeout", "verbose", "wait_response", "log"]


def test_unanswered_limit_write_still_makes_the_next(motion, bus, clock, motor):
    motor.answers_left = 1
    assert motion.csp_set_speed_limits(bus, 5, speed_limit=1.0, current_limit=2.0, **CSP_SELECTOR) == 1
    assert writes(bus) == [(LIMIT_SPD, 1.0), (LIMIT_CUR, 2.0)] and clock.now == pytest.approx(0.2)


def test_clamped_values_are_the_stored_limits_in_the_write_line(monkeypatch, motion, bus, motor, sink):
    monkeypatch.setattr(motion, "motor_conf", Limits(velocity=(-3, 3), position=(-2, 2)))
    motion.csp_set_speed_limits(bus, 5, speed_limit=10, verbose=True, log=sink)
    motion.csp_motion_control(bus, 5, 1.5, verbose=True, log=sink)
    assert sink.calls == [("电机ID 5: 写参数 0x7017 = 3 成功", "SUCCESS"),
                          ("电机ID 5: 写参数 0x7016 = 1.5 成功", "SUCCESS")]


def test_minimum_above_maximum_writes_the_minimum(monkeypatch, motion, bus, motor):
    monkeypatch.setattr(motion, "motor_conf", Limits(velocity=(5.0, 1.0), torque=(3.0, -3.0), position=(1.0, 0.0)))
    motion.csp_set_speed_limits(bus, 5, speed_limit=-100.0, current_limit=0.0)
    motion.csp_motion_control(bus, 5, 0.5)
    assert writes(bus) == [(LIMIT_SPD, 5.0), (LIMIT_CUR, 3.0), (LOC_REF, 1.0)]


@pytest.mark.parametrize("limits, sent_before", [
    ({"speed_limit": float("nan")}, []),
    ({"current_limit": float("nan")}, []),
    ({"speed_limit": 1.0, "current_limit": float("nan")}, [(LIMIT_SPD, 1.0)]),
    ({"speed_limit": "nan"}, []),
])
def test_nan_limit_raises_before_it_is_written(motion, bus, motor, limits, sent_before):
    with pytest.raises(ValueError, match="NaN"):
        motion.csp_set_speed_limits(bus, 5, **limits, **CSP_SELECTOR)
    assert writes(bus) == sent_before


def test_limit_that_is_no_number(motion, bus, motor):
    with pytest.raises(ValueError):
        motion.csp_set_speed_limits(bus, 5, speed_limit=1.0, current_limit="fast", **CSP_SELECTOR)
    assert writes(bus) == [(LIMIT_SPD, 1.0)]
    with pytest.raises(TypeError):
        motion.csp_motion_control(bus, 5, [1.0], **CSP_SELECTOR)


@pytest.mark.parametrize("position, expected", [
    (-20.0, -12.57), (20, 12.57), (0.25, 0.25), (float("-inf"), -12.57), ("1", 1.0),
])
def test_set_point_clamps_to_the_position_range(motion, bus, motor, position, expected):
    assert motion.csp_motion_control(bus, 5, position, **CSP_SELECTOR) == 0
    assert writes(bus) == [(LOC_REF, f32(expected))]


def test_nan_set_point_is_never_written(motion, bus, motor):
    with pytest.raises(ValueError, match="NaN"):
        motion.csp_motion_control(bus, 5, float("nan"), **CSP_SELECTOR)
    assert bus.sent == []


def test_set_point_waits_only_when_asked(motion, bus, clock, attach_motor):
    attach_motor(5).silent = True
    assert motion.csp_motion_control(bus, 5, 0.5, **CSP_SELECTOR) == 0
    assert clock.now == 0.0
    assert motion.csp_motion_control(bus, 5, 0.5, wait_response=True, timeout=0.4, **CSP_SELECTOR) == 1
    assert clock.now == pytest.approx(0.4)


def frame_kinds(bus):
    kinds = []
    for m in bus.sent:
        comm_type = m.arbitration_id >> 24
        if comm_type == PARAM_WRITE:
            kinds.append(hex(int.from_bytes(bytes(m.data[0:2]), "little")))
        else:
            kinds.append({STOP: "stop", ENABLE: "enable"}[comm_type])
    return kinds


def test_entry_sequence_frame_order_and_pauses(motion, bus, clock, motor):
    motor.mode = MOTOR_MODE
    result = motion.csp_move_to_flowwork(bus, 5, 0.75, speed_limit=5.0, current_limit=4.0, **CSP_SELECTOR)
    assert result == 0
    assert frame_kinds(bus) == ["stop", "0x7005", "0x7017", "0x7018", "enable", "0x7016"]
    assert bus.sent[1].data[4] == 5
    assert clock.sleeps == [0.01, 0.005, 0.005, 0.005]
    assert motor.parameters[RUN_MODE] == 5 and motor.mode == MOTOR_MODE
    assert motor.parameters[LOC_REF] == 0.75 and motor.parameters[LIMIT_SPD] == 5.0


@pytest.mark.parametrize("require_disabled", [False, 0, None])
def test_entry_without_stop(motion, bus, clock, motor, require_disabled):
    assert motion.csp_move_to_flowwork(bus, 5, 0.5, require_disabled=require_disabled, **CSP_SELECTOR) == 0
    assert frame_kinds(bus) == ["0x7005", "enable", "0x7016"]
    assert clock.sleeps == [0.005, 0.005, 0.005]


def test_entry_with_a_silent_motor_runs_every_step(motion, bus, clock, attach_motor):
    attach_motor(5).silent = True
    assert motion.csp_move_to_flowwork(bus, 5, 0.5, speed_limit=1.0, timeout=0.5, **CSP_SELECTOR) == 1
    assert frame_kinds(bus) == ["stop", "0x7005", "0x7017", "enable", "0x7016"]
    assert clock.now == pytest.approx(5 * 0.5 + 0.025)


def test_entry_calls_and_their_options(monkeypatch, motion, bus, sink):
    calls = []

    def recorder(name, state=0):
        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            return state
        return record

    for name in ("disable_motor", "set_control_mode", "csp_set_speed_limits", "enable_motor", "csp_motion_control"):
        monkeypatch.setattr(motion, name, recorder(name, 2 if name == "enable_motor" else 0))
    result = motion.csp_move_to_flowwork(bus, 5, 0.5, speed_limit=1.0, current_limit=None, motor_model="RS00",
                                         timeout=0.3, verbose=True, log=sink)
    assert result == 1
    common = {"timeout": 0.3, "verbose": True, "log": sink}
    selector = {"component_type": None, "side": None, "motor_model": "RS00"}
    assert calls == [
        ("disable_motor", (bus, 5), common),
        ("set_control_mode", (bus, 5), {"mode": "csp", "if_disable_motor": False, **common}),
        ("csp_set_speed_limits", (bus, 5), {"speed_limit": 1.0, "current_limit": None, **selector, "timeout": 0.3,
                                             "verbose": True, "wait_response": True, "log": sink}),
        ("enable_motor", (bus, 5), common),
        ("csp_motion_control", (bus, 5, 0.5), {**selector, "wait_response": True, "timeout": 0.3, "verbose": True,
                                               "log": sink}),
    ]


def test_entry_verbose_lines_come_from_the_steps(motion, bus, motor, sink):
    motion.csp_move_to_flowwork(bus, 5, 0.5, current_limit=1.0, verbose=True, log=sink, **CSP_SELECTOR)
    assert sink.calls == [
        ("电机ID 5: 停止成功", "SUCCESS"),
        ("电机ID 5: 写参数 0x7005 = 5 成功", "SUCCESS"),
        ("电机ID 5: 写参数 0x7018 = 1.0 成功", "SUCCESS"),
        ("电机ID 5: 使能成功", "SUCCESS"),
        ("电机ID 5: 写参数 0x7016 = 0.5 成功", "SUCCESS"),
    ]


@pytest.mark.parametrize("values", [
    {"position": float("nan")},
    {"position": 0.5, "speed_limit": float("nan")},
    {"position": 0.5, "current_limit": float("nan")},
])
def test_entry_refuses_nan_before_the_first_frame(motion, bus, motor, values):
    with pytest.raises(ValueError, match="NaN"):
        motion.csp_move_to_flowwork(bus, 5, **values, **CSP_SELECTOR)
    assert bus.sent == []


def test_entry_with_unknown_motor_fails_after_stop_and_mode_switch(motion, bus, attach_motor):
    attach_motor(9)
    with pytest.raises(exceptions.InvalidMotorIDError):
        motion.csp_move_to_flowwork(bus, 9, 0.5, **CSP_SELECTOR)
    assert frame_kinds(bus) == ["stop", "0x7005"]


@pytest.mark.parametrize("call", [
    lambda b: servo_motion.csp_set_speed_limits(b, 5, 1.0),
    lambda b: servo_motion.csp_motion_control(b, 5, 0.5, "arm"),
    lambda b: servo_motion.csp_move_to_flowwork(b, 5, 0.5, 1.0),
    lambda b: servo_motion.csp_motion_control(b, 5),
    lambda b: servo_motion.csp_move_to_flowwork(b, 5, 0.5, speed=1.0),
])
def test_csp_options_are_keyword_only(bus, call):
    with pytest.raises(TypeError):
        call(bus)
    assert bus.sent == []


def test_csp_refused_frame(motion, bus, motor):
    bus.fail_sends(can.CanError("no buffer"), after=1)
    with pytest.raises(exceptions.CANTransmissionError):
        motion.csp_move_to_flowwork(bus, 5, 0.5, **CSP_SELECTOR)
    assert frame_kinds(bus) == ["stop"]
    assert motor.mode == RESET_MODE


# ================================================================== against the moving joint


def test_mit_command_answered_by_the_motor(motion, bus, attach_motor):
    motor = attach_motor(5, angle=0.5, model="RS04")
    state, rx_data, rx_id = motion.mit_motion_control(bus, 5, 0.2, kp=10.0, motor_model="RS04", wait_response=True)
    assert (state, rx_data, rx_id) == (0, list(motor.status_bytes()), motor.reply_id())
    assert motor.mit_commands[0].position == pytest.approx(0.2, abs=1e-3)
    assert motor.mit_commands[0].kp == pytest.approx(10.0, abs=0.1)


def test_return_to_zero_brings_an_enabled_joint_to_zero(motion, bus, clock, attach_motor):
    motor = attach_motor(5, angle=1.2, model="RS00", clock=clock)
    motor.mode = MOTOR_MODE
    assert motion.mit_move_to_zero(bus, 5, kp=20.0, kd=1.0, motor_model="RS00") == 0
    assert len(motor.mit_commands) == 101 and motor.mit_commands[-1].position == pytest.approx(0.0, abs=1e-3)
    clock.advance(1.0)
    motor.advance()
    assert motor.angle == pytest.approx(0.0, abs=0.01)


def test_several_joints_reach_zero_together(motion, bus, clock, attach_motor):
    joints = [attach_motor(i, angle=a, model="RS00", clock=clock) for i, a in ((6, 0.8), (7, -0.6))]
    for joint in joints:
        joint.mode = MOTOR_MODE
    result = motion.mit_move_to_zero_all(bus, [6, 7], 20.0, 1.0, "arm", "right")
    assert result == {6: 0, 7: 0}
    clock.advance(1.0)
    for joint in joints:
        joint.advance()
        assert joint.angle == pytest.approx(0.0, abs=0.01)


@pytest.mark.parametrize("call", [
    lambda b, i: servo_motion.mit_torque_control(b, i, 1.0, motor_model="RS00"),
    lambda b, i: servo_motion.mit_move_to_zero(b, i, motor_model="RS00"),
    lambda b, i: servo_motion.mit_move_to_zero_all(b, [1, i], motor_model="RS00"),
    lambda b, i: servo_motion.csp_motion_control(b, i, 0.5, motor_model="RS00"),
    lambda b, i: servo_motion.csp_set_speed_limits(b, i, speed_limit=1.0, motor_model="RS00"),
    lambda b, i: servo_motion.csp_move_to_flowwork(b, i, 0.5, motor_model="RS00"),
])
def test_motor_id_beyond_one_byte_is_refused_before_it_is_sent(motion, bus, attach_motor, call):
    attach_motor(1)
    with pytest.raises(ValueError, match=r"电机ID 257 超出有效范围 \(0-255\)"):
        call(bus, 257)
    assert all(m.arbitration_id & 0xFF == 1 for m in bus.sent)
