"""servo_admin: joint-motor commands against the simulated motor on a fake bus."""

import inspect
import math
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
from tesvan_driver._lib import console_echo, frame_link, joint_limits, servo_admin
from sim.can_bus import Silence, answering, frame
from sim.joint_motor import (
    ENABLE, IQF, LIMIT_SPD, LOC_REF, MECH_POS, MECH_VEL, MOTOR_MODE, PARAM_READ, PARAM_WRITE, RESET_MODE, RUN_MODE,
    SET_CAN_ID, SET_ZERO, STATUS_TYPE, STOP, VBUS, ZERO_STA, SimJointMotor,
)
from sim.log_sink import MessageOnlyRecorder

ZEROS = [0] * 8
FLAG = [1] + [0] * 7


@pytest.fixture
def admin(use_clock):
    use_clock(servo_admin, frame_link)
    return servo_admin


@pytest.fixture
def motor(attach_motor):
    """Right-arm motor 5, an RS00 as the model map has it."""
    return attach_motor(5, angle=1.25, velocity=-2.0, torque=3.5, temperature=31.5)


@pytest.fixture
def exchanges(monkeypatch):
    """Records each call of the frame exchange made by servo_admin."""
    calls = []
    real = frame_link.send_extended_frame_main

    def spy(*args, **kwargs):
        result = real(*args, **kwargs)
        calls.append({"args": args, "kwargs": kwargs, "result": result})
        return result

    monkeypatch.setattr(servo_admin, "send_extended_frame_main", spy)
    return calls


def sent(bus):
    return [(hex(m.arbitration_id), list(m.data)) for m in bus.sent]


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def decode(code, low, high):
    return code / 65535 * (high - low) + low


def reported_angle(motor, selector=(5, "arm", "right")):
    """The angle a status reply of `motor` decodes to with the configured ranges."""
    data = motor.status_bytes()
    return decode(data[0] << 8 | data[1], *servo_admin.motor_conf.get_position_limits(*selector))


class Limits:
    """A motor_conf stand-in that answers fixed ranges and records its look-ups."""

    def __init__(self, position=(-4.0, 4.0), velocity=(-30.0, 30.0), torque=(-12.0, 12.0)):
        self.ranges = {"position": position, "velocity": velocity, "torque": torque}
        self.calls = []

    def __getattr__(self, name):
        quantity = name[len("get_"):-len("_limits")]

        def getter(*args, **kwargs):
            self.calls.append((quantity, args, kwargs))
            return self.ranges[quantity]

        return getter


# ================================================================== loading


def test_loading_binds_siblings_errors_and_a_motor_conf():
    assert isinstance(servo_admin.motor_conf, joint_limits.JointLimits)
    assert servo_admin.JointLimits is joint_limits.JointLimits
    assert servo_admin.send_extended_frame_main is frame_link.send_extended_frame_main
    assert servo_admin.uint16_to_float is frame_link.uint16_to_float
    assert servo_admin.log_output is console_echo.log_output
    for name in ("CANTimeoutError", "CANTransmissionError", "ConfigFileError", "InvalidMotorIDError",
                 "InvalidModeError", "InvalidParameterError", "MotorFaultError"):
        assert getattr(servo_admin, name) is getattr(exceptions, name)
    assert not hasattr(servo_admin, "parent_dir")
    assert servo_admin.motor_conf.get_torque_limits(1, "arm", "left") == (-120.0, 120.0)


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the installed package, importable from tmp_path."""
    shutil.copytree(os.path.dirname(tesvan_driver.__file__), tmp_path / "tesvan_driver",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path


def run_in(root, script):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=root, capture_output=True,
                          text=True, timeout=60)


IMPORT_AND_REPORT = """
    import sys, tesvan_driver
    assert tesvan_driver.__file__.startswith({root!r}), tesvan_driver.__file__
    from tesvan_driver.exceptions import ConfigFileError
    try:
        from tesvan_driver._lib import servo_admin
    except BaseException as error:
        print(type(error) is ConfigFileError, error.args)
        print("tesvan_driver._lib.servo_admin" in sys.modules)
    else:
        print("loaded", servo_admin.motor_conf.get_position_limits(1, "head"))
"""


@pytest.mark.parametrize("content, message", [
    (None, "配置文件未找到。请确保文件存在于: {config}"),
    ("", "配置文件为空或格式错误"),
    ("# comments only\n", "配置文件为空或格式错误"),
])
def test_import_fails_with_config_file_error_itself(package_copy, content, message):
    config = package_copy / "tesvan_driver" / "config"
    path = config / "motor_config.yaml"
    path.unlink()
    if content is not None:
        path.write_text(content, encoding="utf-8")
    result = run_in(package_copy, IMPORT_AND_REPORT.format(root=str(package_copy)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"True {(str(path), message.format(config=config))!r}",
        "False",
    ]


def test_import_fails_on_an_unparsable_motor_configuration(package_copy):
    path = package_copy / "tesvan_driver" / "config" / "motor_config.yaml"
    path.write_text("motors: [unclosed\n", encoding="utf-8")
    result = run_in(package_copy, IMPORT_AND_REPORT.format(root=str(package_copy)))
    first = result.stdout.splitlines()[0]
    assert first.startswith(f"True ({str(path)!r}, 'YAML 解析错误: "), result.stdout + result.stderr


def test_import_survives_a_missing_direction_file_with_a_warning(package_copy):
    path = package_copy / "tesvan_driver" / "config" / "direction_config.yaml"
    path.unlink()
    result = run_in(package_copy, IMPORT_AND_REPORT.format(root=str(package_copy)))
    assert result.stdout.splitlines() == [
        f"警告: 方向配置文件 {path} 未找到，将使用默认配置",
        "loaded (-12.57, 12.57)",
    ]


def test_error_types_fall_back_to_a_top_level_exceptions_module():
    script = """
        import os, sys
        sys.modules["tesvan_driver.exceptions"] = None  # the package-relative import fails
        from tesvan_driver._lib import servo_admin
        import tesvan_driver
        package = os.path.dirname(os.path.abspath(tesvan_driver.__file__))
        assert servo_admin.parent_dir == package, (servo_admin.parent_dir, package)
        assert sys.path[0] == package
        assert servo_admin.InvalidParameterError.__module__ == "exceptions"
        print("ok")
    """
    result = run_in("/", script)
    assert result.stdout == "ok\n", result.stderr


# ================================================================== status decoding


@pytest.mark.parametrize("arbitration_id, mode, faults, code", [
    (0x02A105FD, "Motor mode", "Not calibrated, Undervoltage", 33),
    (0x020005FD, "Reset mode", "Normal", 0),
    (0x024405FD, "Cali mode", "Overtemp", 4),
    (0x02FF05FD, "Unknown mode",
     "Not calibrated, Stall overload, Encoder fault, Overtemp, Driver fault, Undervoltage", 63),
    (0x1E9A05FD, "Motor mode", "Stall overload, Encoder fault, Driver fault", 0x1A),
])
def test_mode_and_fault_decoding(arbitration_id, mode, faults, code):
    result = servo_admin.parse_control_mode_and_status(arbitration_id, ZEROS)
    assert result == {"mode_status": mode, "fault_status": faults, "fault_code": code}
    assert list(result) == ["mode_status", "fault_status", "fault_code"]


def test_feedback_decoding_with_the_given_ranges(monkeypatch):
    limits = Limits()
    monkeypatch.setattr(servo_admin, "motor_conf", limits)
    result = servo_admin.parse_motor_feedback([0x00, 0x00, 0xFF, 0xFF, 0x80, 0x00, 0x01, 0x2C], "arm:left:1")
    assert list(result.items()) == [
        ("angle", -4.0), ("velocity", 30.0), ("torque", 32768 / 65535 * 24.0 - 12.0), ("temperature", 30.0)]
    selector = ("arm:left:1", None, None, None)
    assert limits.calls == [("position", selector, {}), ("velocity", selector, {}), ("torque", selector, {})]


@pytest.mark.parametrize("selector, model", [
    ((1, "arm", "left"), "RS04"),
    (("2", "arm", "right"), "RS04"),
    ((3, "arm", "right"), "RS03"),
    (("arm:left:7",), "RS00"),
    ((2, "head"), "RS00"),
    ((4, "chassis"), "RS03"),
    ((None, None, None, "RS04"), "RS04"),
])
def test_feedback_decodes_each_model_with_its_own_ranges(selector, model):
    # Values only the right model's ranges can carry (RS04 torque 100 N·m is beyond RS00's 14).
    state = {"RS00": (2.5, -30.0, 13.0), "RS03": (-6.0, 19.0, -55.0), "RS04": (11.0, 14.0, 100.0)}[model]
    motor = SimJointMotor(1, model=model, angle=state[0], velocity=state[1], torque=state[2], temperature=42.3)
    result = servo_admin.parse_motor_feedback(list(motor.status_bytes()), *selector)
    ranges = motor.ranges
    for key, quantity, value in zip(("angle", "velocity", "torque"), ("position", "velocity", "torque"), state):
        low, high = ranges[quantity]
        assert result[key] == pytest.approx(value, abs=(high - low) / 65535)
    assert result["temperature"] == 42.3 and all(type(v) is float for v in result.values())


def test_decoders_need_eight_bytes_and_ignore_more():
    seven = [0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x01]
    assert servo_admin.parse_motor_feedback(seven, 5, "arm", "right") is None
    assert servo_admin.parse_control_mode_and_status(0x02A105FD, seven) is None
    nine = seven + [0x2C, 0xFF]
    assert servo_admin.parse_motor_feedback(nine, 5, "arm", "right")["temperature"] == 30.0
    assert servo_admin.parse_control_mode_and_status(0x02A105FD, nine)["fault_code"] == 33
    assert servo_admin.parse_motor_feedback(bytes(8), 5, "arm", "right")["angle"] == -12.57


@pytest.mark.parametrize("call, error", [
    (lambda: servo_admin.parse_motor_feedback(None, 5, "arm", "right"), TypeError),
    (lambda: servo_admin.parse_control_mode_and_status(0x02A105FD, None), TypeError),
    (lambda: servo_admin.parse_motor_feedback(["a"] * 8, 5, "arm", "right"), TypeError),
    (lambda: servo_admin.parse_motor_feedback(ZEROS, 9, "arm", "right"), exceptions.InvalidMotorIDError),
    (lambda: servo_admin.parse_motor_feedback(ZEROS, 5, "arm"), ValueError),
    (lambda: servo_admin.parse_motor_feedback(ZEROS), TypeError),
])
def test_decoding_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("pair, text", [
    ((1.0,), "not enough values to unpack (expected 2, got 1)"),
    ((1.0, 2.0, 3.0), "too many values to unpack (expected 2)"),
])
def test_a_range_must_unpack_into_two_values(monkeypatch, pair, text):
    monkeypatch.setattr(servo_admin, "motor_conf", Limits(position=pair))
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        servo_admin.parse_motor_feedback(ZEROS, 5)


# ================================================================== status query


def test_status_query_sends_the_request_and_decodes_the_reply(admin, bus, motor, exchanges):
    motor.mode, motor.fault_bits = MOTOR_MODE, 0x21
    state, info = admin.get_motor_status_readonly(bus, 5, "arm", "right")
    assert state == 0 and sent(bus) == [("0x200fd05", FLAG)]
    assert list(info) == ["angle", "velocity", "torque", "temperature", "mode_status", "fault_status",
                          "fault_code", "raw"]
    assert info["angle"] == pytest.approx(1.25, abs=4e-4) and info["velocity"] == pytest.approx(-2.0, abs=1e-3)
    assert info["torque"] == pytest.approx(3.5, abs=5e-4) and info["temperature"] == 31.5
    assert (info["mode_status"], info["fault_status"], info["fault_code"]) == (
        "Motor mode", "Not calibrated, Undervoltage", 33)
    [call] = exchanges
    assert call["kwargs"] == {"block_receive": 1, "timeout": 1.0, "verbose": False}
    assert info["raw"] == {"rx_data": list(motor.status_bytes()), "rx_id": motor.reply_id()}
    assert info["raw"]["rx_data"] is call["result"][1]


def test_status_query_calls_its_decoders_through_the_module(admin, bus, motor, monkeypatch):
    calls = []
    monkeypatch.setattr(servo_admin, "parse_motor_feedback", lambda *a, **k: calls.append(("feedback", a, k)))
    monkeypatch.setattr(servo_admin, "parse_control_mode_and_status",
                        lambda *a, **k: calls.append(("mode", a, k)) or {"mode_status": "x"})
    state, info = admin.get_motor_status_readonly(bus, 5, "arm", "right", None, timeout=0.5)
    data = list(motor.status_bytes())
    assert calls == [("feedback", (data, 5, "arm", "right", None), {}), ("mode", (motor.reply_id(), data), {})]
    assert (state, list(info)) == (0, ["mode_status", "raw"])


@pytest.mark.parametrize("timeout", [1.0, 0.3, 2])
def test_status_query_time_out(admin, bus, clock, sink, timeout):
    assert admin.get_motor_status_readonly(bus, 5, "arm", "right", timeout=timeout, verbose=True, log=sink) == (
        1, None)
    assert sink.calls == [("电机ID 5: 状态请求失败/超时", "ERROR")]
    assert clock.now == pytest.approx(timeout) and len(bus.sent) == 1


def test_status_query_quiet_without_verbose(admin, bus, motor, sink, stdout_lines):
    assert admin.get_motor_status_readonly(bus, 6, "arm", "right", log=sink) == (1, None)
    assert admin.get_motor_status_readonly(bus, 5, "arm", "right", log=sink)[0] == 0
    assert sink.calls == [] and stdout_lines() == []


def test_status_query_logs_the_info_once(admin, bus, motor, sink, stdout_lines):
    state, info = admin.get_motor_status_readonly(bus, 5, "arm", "right", verbose=True, log=sink)
    assert sink.calls == [("电机ID 5 状态: " + str(info), "INFO")]
    lines = stdout_lines()
    assert [line[:4] for line in lines] == ["[TX]", "[RX]", "    "]


def test_status_query_logs_to_stdout_without_a_sink(admin, bus, motor, stdout_lines):
    state, info = admin.get_motor_status_readonly(bus, 5, "arm", "right", verbose=True)
    assert stdout_lines()[-1] == "电机ID 5 状态: " + str(info)


@pytest.mark.parametrize("length", [0, 7])
def test_status_reply_too_short_to_decode(admin, bus, motor, length):
    motor.reply_length = length
    state, info = admin.get_motor_status_readonly(bus, 5, "arm", "right")
    assert state == 0 and info == {"raw": {"rx_data": list(motor.status_bytes())[:length], "rx_id": motor.reply_id()}}
    assert info.get("angle", 0.0) == 0.0


def test_status_reply_longer_than_eight_bytes(admin, bus, motor):
    motor.reply_length = 9
    state, info = admin.get_motor_status_readonly(bus, 5, "arm", "right")
    assert info["temperature"] == 31.5 and len(info["raw"]["rx_data"]) == 9


def test_status_query_with_other_motors_talking(admin, bus, attach_motor):
    left_shoulder = attach_motor(1, model="RS04", torque=-90.0)
    wrist = attach_motor(7, model="RS00", torque=-9.0)
    wrist.foreign_before_reply = [1, 3]
    _, info = admin.get_motor_status_readonly(bus, 7, "arm", "left")
    assert info["torque"] == pytest.approx(-9.0, abs=1e-3)
    _, info = admin.get_motor_status_readonly(bus, 1, "arm", "left")
    assert info["torque"] == pytest.approx(-90.0, abs=4e-3)
    assert len(left_shoulder.received) == 1


def test_a_stale_reply_waiting_on_the_bus_is_taken(admin, bus, motor):
    """Replies are matched on the sender alone: an earlier frame of the motor that
    is still queued answers the query, and the fresh reply stays behind."""
    bus.queue(motor.stale_reply(angle=-3.0))
    _, info = admin.get_motor_status_readonly(bus, 5, "arm", "right")
    assert info["angle"] == pytest.approx(-3.0, abs=4e-4)
    assert list(bus.pending) and bus.pending[0].data == motor.status_bytes()


def test_status_query_rejected_selector_after_the_exchange(admin, bus, attach_motor, sink):
    attach_motor(9)
    with pytest.raises(exceptions.InvalidMotorIDError):
        admin.get_motor_status_readonly(bus, 9, "arm", "right", verbose=True, log=sink)
    assert sent(bus) == [("0x200fd09", FLAG)] and bus.pending == type(bus.pending)() and sink.calls == []


def test_status_query_send_failure_passes_unchanged(admin, bus, sink):
    bus.send_error = can.CanOperationError("bus off")
    with pytest.raises(exceptions.CANTransmissionError, match=r"0x0200FD05\): bus off"):
        admin.get_motor_status_readonly(bus, 5, verbose=True, log=sink)
    assert sink.calls == []


def test_status_query_keyword_shape_used_by_motion_and_calibration(admin, bus, motor):
    state, info = admin.get_motor_status_readonly(bus, 5, component_type="arm", side="right", motor_model=None,
                                                  timeout=0.2, verbose=False, log=None)
    assert state == 0 and info["angle"] == pytest.approx(1.25, abs=4e-4)
    assert admin.get_motor_status_readonly(bus, 5, "arm", "right", None, timeout=0.2)[0] == 0


# ================================================================== motor ids and indices (mended)

OPERATIONS = {
    "status": lambda bus, i: servo_admin.get_motor_status_readonly(bus, i, "arm", "right"),
    "enable": lambda bus, i: servo_admin.enable_motor(bus, i),
    "disable": lambda bus, i: servo_admin.disable_motor(bus, i),
    "enable_all": lambda bus, i: servo_admin.enable_all_motors(bus, [i]),
    "write": lambda bus, i: servo_admin._write_motor_parameter(bus, i, LOC_REF, 1.0),
    "read": lambda bus, i: servo_admin.read_motor_parameter(bus, i, MECH_POS),
    "telemetry": lambda bus, i: servo_admin.get_motor_basic_telemetry(bus, i),
    "mode": lambda bus, i: servo_admin.set_control_mode(bus, i, "csp"),
    "mode_no_stop": lambda bus, i: servo_admin.set_control_mode(bus, i, "csp", if_disable_motor=False),
    "zero_sta": lambda bus, i: servo_admin.set_zero_sta_parameter(bus, i, 1),
    "zero": lambda bus, i: servo_admin.set_motor_zero(bus, i),
}


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("motor_id", [256, 257, -1, 2**70])
def test_motor_id_outside_one_byte_is_refused_before_sending(admin, bus, attach_motor, operation, motor_id):
    attach_motor(1)  # 257 would carry into the host field and reach motor 1
    with pytest.raises(ValueError, match=rf"^电机ID {motor_id} 超出有效范围 \(0-255\)$"):
        OPERATIONS[operation](bus, motor_id)
    assert bus.sent == []


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("motor_id", ["5", None, "arm:right:5", 5.0])
def test_motor_id_that_is_no_integer_is_a_type_error(admin, bus, motor, operation, motor_id):
    with pytest.raises(TypeError):
        OPERATIONS[operation](bus, motor_id)
    assert bus.sent == []


@pytest.mark.parametrize("motor_id, target", [(0, 0), (255, 255), (True, 1)])
def test_motor_ids_within_one_byte(admin, bus, motor_id, target):
    admin.enable_motor(bus, motor_id, timeout=0)
    assert bus.sent_ids == [0x0300FD00 + target]


@pytest.mark.parametrize("call", [
    lambda bus: servo_admin._write_motor_parameter(bus, 5, 0x10000, 1.0),
    lambda bus: servo_admin._write_motor_parameter(bus, 5, -1, 1, value_type="u8"),
    lambda bus: servo_admin.read_motor_parameter(bus, 5, 0x17019),
    lambda bus: servo_admin.read_motor_parameter(bus, 5, -0x7019),
])
def test_parameter_index_outside_sixteen_bits_is_refused(admin, bus, motor, call):
    with pytest.raises(ValueError, match=r"^参数索引 -?\d+ 超出有效范围 \(0x0000-0xFFFF\)$"):
        call(bus)
    assert bus.sent == []


@pytest.mark.parametrize("index", [float(0x7019), "0x7019", None])
def test_parameter_index_that_is_no_integer(admin, bus, motor, index):
    with pytest.raises(TypeError):
        admin.read_motor_parameter(bus, 5, index)
    with pytest.raises(TypeError):
        admin._write_motor_parameter(bus, 5, index, 1.0)
    assert bus.sent == []


# ================================================================== enable and stop


@pytest.mark.parametrize("operation, identifier, mode_after", [
    ("enable_motor", 0x0300FD05, MOTOR_MODE),
    ("disable_motor", 0x0400FD05, RESET_MODE),
])
def test_single_command_frame_and_result(admin, bus, motor, exchanges, operation, identifier, mode_after):
    motor.mode = RESET_MODE if mode_after == MOTOR_MODE else MOTOR_MODE
    assert getattr(admin, operation)(bus, 5) == 0
    assert [(m.arbitration_id, list(m.data), m.is_extended_id) for m in bus.sent] == [(identifier, ZEROS, True)]
    assert motor.mode == mode_after
    assert exchanges[0]["kwargs"] == {"block_receive": 1, "timeout": 1.0, "verbose": False}


def test_any_frame_from_the_motor_is_the_answer(admin, bus):
    bus.queue(frame(0x1F_00_05_00, [9]))
    assert admin.enable_motor(bus, 5) == 0


@pytest.mark.parametrize("operation, failed", [("enable_motor", "使能失败"), ("disable_motor", "停止失败")])
def test_unanswered_command(admin, bus, clock, stdout_lines, operation, failed):
    assert getattr(admin, operation)(bus, 5, timeout=0.5, verbose=True) == 1
    identifier = "0300FD05" if operation == "enable_motor" else "0400FD05"
    assert stdout_lines() == [
        f"[TX] ID: 0x{identifier}, Data: ['00', '00', '00', '00', '00', '00', '00', '00']",
        f"[TIMEOUT] Arbitration ID: 0x{identifier} no response received (timeout: 0.5s)",
        f"[ERROR] 电机ID 5: {failed}",
    ]
    assert clock.now == pytest.approx(0.5)


@pytest.mark.parametrize("operation, done", [("enable_motor", "使能成功"), ("disable_motor", "停止成功")])
def test_answered_command_traces_then_logs(admin, bus, motor, stdout_lines, operation, done):
    assert getattr(admin, operation)(bus, 5, verbose=True) == 0
    lines = stdout_lines()
    assert [line[:4] for line in lines[:3]] == ["[TX]", "[RX]", "    "]
    assert lines[3:] == [f"[SUCCESS] 电机ID 5: {done}"]


def test_command_without_verbose_is_quiet(admin, bus, motor, sink, stdout_lines):
    assert admin.enable_motor(bus, 5, log=sink) == 0
    assert admin.disable_motor(bus, 6, log=sink) == 1
    assert sink.calls == [] and stdout_lines() == []


def test_command_messages_go_to_the_sink(admin, bus, motor, sink, stdout_lines):
    admin.enable_motor(bus, 5, verbose=True, log=sink)
    admin.disable_motor(bus, 6, timeout=0.1, verbose=True, log=sink)
    assert sink.calls == [("电机ID 5: 使能成功", "SUCCESS"), ("电机ID 6: 停止失败", "ERROR")]
    assert not any(line.startswith(("[SUCCESS]", "[ERROR]")) for line in stdout_lines())


def test_message_only_sink_is_called_again_with_the_message(admin, bus, motor):
    sink = MessageOnlyRecorder()
    admin.enable_motor(bus, 5, verbose=True, log=sink)
    assert sink.calls == ["电机ID 5: 使能成功"]


def test_enable_all_defaults_to_motors_one_to_eight(admin, bus, clock, attach_motor):
    motors = [attach_motor(n) for n in range(1, 9)]
    result = admin.enable_all_motors(bus)
    assert bus.sent_ids == [0x0300FD00 + n for n in range(1, 9)]
    assert list(result.items()) == [(n, 0) for n in range(1, 9)]
    assert all(m.mode == MOTOR_MODE for m in motors) and clock.sleeps == [0.01] * 8


@pytest.mark.parametrize("motor_ids, sent_ids, result", [
    ([5, 2], [0x0400FD05, 0x0400FD02], [(5, 0), (2, 0)]),
    ((3, 3), [0x0400FD03, 0x0400FD03], [(3, 0)]),
    (iter([4]), [0x0400FD04], [(4, 0)]),
    ([], [], []),
])
def test_disable_all_in_the_given_order(admin, bus, clock, attach_motor, motor_ids, sent_ids, result):
    for n in range(1, 9):
        attach_motor(n)
    assert list(admin.disable_all_motors(bus, motor_ids).items()) == result
    assert bus.sent_ids == sent_ids and clock.sleeps == [0.01] * len(sent_ids)


def test_repeated_id_keeps_its_first_place_and_last_state(admin, bus, attach_motor):
    three = attach_motor(3)
    three.answers_left = 1
    attach_motor(4)
    assert list(admin.enable_all_motors(bus, [3, 4, 3]).items()) == [(3, 1), (4, 0)]


def test_silent_motors_in_a_batch(admin, bus, clock, attach_motor):
    for n in range(1, 9):
        attach_motor(n).silent = n in (2, 4)
    result = admin.enable_all_motors(bus)
    assert result == {1: 0, 2: 1, 3: 0, 4: 1, 5: 0, 6: 0, 7: 0, 8: 0}
    assert clock.now == pytest.approx(2 * 1.0 + 8 * 0.01)


def test_batch_hands_verbose_and_log_to_the_single_command(admin, bus, monkeypatch, sink):
    calls = []
    monkeypatch.setattr(servo_admin, "disable_motor", lambda *a, **k: calls.append((a, k)) or 7)
    assert admin.disable_all_motors(bus, [2], verbose="yes", log=sink) == {2: 7}
    assert calls == [((bus, 2), {"verbose": "yes", "log": sink})]


def test_batch_stops_at_a_refused_frame(admin, bus, clock, attach_motor):
    for n in range(1, 9):
        attach_motor(n)
    bus.fail_sends(can.CanOperationError("buffer full"), after=2)
    with pytest.raises(exceptions.CANTransmissionError):
        admin.enable_all_motors(bus)
    assert bus.sent_ids == [0x0300FD01, 0x0300FD02] and clock.sleeps == [0.01, 0.01]


@pytest.mark.parametrize("motor_ids, sent_count", [(5, 0), ([1, "2", 3], 1)])
def test_batch_argument_errors(admin, bus, attach_motor, motor_ids, sent_count):
    attach_motor(1)
    with pytest.raises(TypeError):
        admin.enable_all_motors(bus, motor_ids)
    assert len(bus.sent) == sent_count


# ================================================================== parameter write


@pytest.mark.parametrize("index, value, value_type, data", [
    (LOC_REF, 1.0, "float", [0x16, 0x70, 0, 0, 0x00, 0x00, 0x80, 0x3F]),
    (LIMIT_SPD, -2, "float", [0x17, 0x70, 0, 0, 0x00, 0x00, 0x00, 0xC0]),
    (LOC_REF, "0.5", "float", [0x16, 0x70, 0, 0, 0x00, 0x00, 0x00, 0x3F]),
    (LOC_REF, math.inf, "float", [0x16, 0x70, 0, 0, 0x00, 0x00, 0x80, 0x7F]),
    (RUN_MODE, 5, "u8", [0x05, 0x70, 0, 0, 5, 0, 0, 0]),
    (RUN_MODE, 300, "u8", [0x05, 0x70, 0, 0, 0x2C, 0, 0, 0]),
    (RUN_MODE, -1, "u8", [0x05, 0x70, 0, 0, 0xFF, 0, 0, 0]),
    (RUN_MODE, 2.9, "u8", [0x05, 0x70, 0, 0, 2, 0, 0, 0]),
    (RUN_MODE, True, "u8", [0x05, 0x70, 0, 0, 1, 0, 0, 0]),
    (0x0001, 2**40 + 7, "u8", [0x01, 0x00, 0, 0, 7, 0, 0, 0]),
])
def test_write_frame(admin, bus, index, value, value_type, data):
    admin._write_motor_parameter(bus, 5, index, value, value_type=value_type, timeout=0)
    assert sent(bus) == [("0x1200fd05", data)]


def test_write_reaches_the_motor_and_returns_the_exchange_result(admin, bus, motor, exchanges):
    result = admin._write_motor_parameter(bus, 5, LOC_REF, 1.5)
    assert motor.parameters[LOC_REF] == 1.5
    assert result == (0, list(motor.status_bytes()), motor.reply_id()) == exchanges[0]["result"]
    assert exchanges[0]["kwargs"] == {"block_receive": 1, "timeout": 0.2, "verbose": False}


@pytest.mark.parametrize("value_type", ["U8", "double", None, "float "])
def test_unknown_value_type(admin, bus, motor, value_type):
    with pytest.raises(ValueError, match=r"^Unsupported value_type, use 'float' or 'u8'$"):
        admin._write_motor_parameter(bus, 5, RUN_MODE, 1, value_type=value_type)
    assert bus.sent == []


@pytest.mark.parametrize("value, value_type, error", [
    (None, "float", TypeError),
    ("abc", "float", ValueError),
    (1e300, "float", OverflowError),
    (None, "u8", TypeError),
    ("2.9", "u8", ValueError),
])
def test_values_that_cannot_be_encoded(admin, bus, motor, value, value_type, error):
    with pytest.raises(error):
        admin._write_motor_parameter(bus, 5, LOC_REF, value, value_type=value_type)
    assert bus.sent == []


def test_write_without_waiting(admin, bus, motor, sink):
    result = admin._write_motor_parameter(bus, 5, LOC_REF, 0.25, wait_response=False, verbose=True, log=sink)
    assert result == (0, ZEROS, 0) and bus.recv_timeouts == [] and len(bus.sent) == 1
    assert sink.calls == [("电机ID 5: 写参数 0x7016 = 0.25 成功", "SUCCESS")]


@pytest.mark.parametrize("index, value, text", [
    (LOC_REF, 1, "电机ID 5: 写参数 0x7016 = 1 成功"),
    (0x5, 0.1, "电机ID 5: 写参数 0x0005 = 0.1 成功"),
    (0x7019, math.pi, "电机ID 5: 写参数 0x7019 = 3.141592653589793 成功"),
])
def test_write_message_shows_the_value_as_given(admin, bus, motor, sink, index, value, text):
    admin._write_motor_parameter(bus, 5, index, value, verbose=True, log=sink)
    assert sink.calls == [(text, "SUCCESS")]


def test_write_time_out(admin, bus, clock, sink, stdout_lines):
    result = admin._write_motor_parameter(bus, 5, LOC_REF, 1.0, verbose=True, log=sink)
    assert result == (1, None, None) and clock.now == pytest.approx(0.2)
    assert sink.calls == [("电机ID 5: 写参数 0x7016 失败", "ERROR")]
    assert stdout_lines()[-1].startswith("[TIMEOUT]")


def test_write_takes_at_most_four_positional_arguments(admin, bus, motor):
    with pytest.raises(TypeError):
        admin._write_motor_parameter(bus, 5, RUN_MODE, 1, "u8")
    assert bus.sent == []


# ================================================================== parameter read


def test_read_mechanical_position(admin, bus, motor, exchanges):
    motor.angle = math.pi
    assert admin.read_motor_parameter(bus, 5, MECH_POS) == (0, 3.1415927410125732)
    assert sent(bus) == [("0x1100fd05", [0x19, 0x70, 0, 0, 0, 0, 0, 0])]
    assert exchanges[0]["kwargs"] == {"block_receive": 1, "timeout": 1.0, "verbose": False}


def test_read_reply_bytes_decode_as_given(admin, bus):
    bus.queue(frame(0x11_00_03_FD, [0x19, 0x70, 0, 0, 0x00, 0x00, 0x80, 0x3F]))
    assert admin.read_motor_parameter(bus, 3, MECH_POS) == (0, 1.0)
    assert sent(bus) == [("0x1100fd03", [0x19, 0x70, 0, 0, 0, 0, 0, 0])]


@pytest.mark.parametrize("index, set_up, value", [
    (LOC_REF, lambda m: m.parameters.__setitem__(LOC_REF, 0.75), 0.75),
    (LIMIT_SPD, lambda m: m.parameters.__setitem__(LIMIT_SPD, 3.3), f32(3.3)),
    (IQF, lambda m: setattr(m, "iq", -1.2), f32(-1.2)),
    (MECH_VEL, lambda m: setattr(m, "velocity", 2.5), 2.5),
    (VBUS, lambda m: setattr(m, "vbus", 47.9), f32(47.9)),
])
def test_single_precision_parameters_decode_from_four_bytes(admin, bus, motor, index, set_up, value):
    set_up(motor)
    result = admin.read_motor_parameter(bus, 5, index)
    assert result == (0, value) and type(result[1]) is float


@pytest.mark.parametrize("index, stored", [(ZERO_STA, 1), (RUN_MODE, 5), (0x7000, 0)])
def test_one_byte_parameters_decode_from_byte_four(admin, bus, motor, index, stored):
    motor.parameters[index] = stored
    result = admin.read_motor_parameter(bus, 5, index)
    assert result == (0, stored) and type(result[1]) is int


@pytest.mark.parametrize("index, length, answered", [
    (MECH_POS, 7, False), (MECH_POS, 8, True), (VBUS, 5, False),
    (ZERO_STA, 4, False), (ZERO_STA, 5, True), (ZERO_STA, 0, False),
])
def test_read_reply_too_short_is_a_failed_read(admin, bus, motor, sink, index, length, answered):
    motor.reply_lengths[PARAM_READ] = length
    state, value = admin.read_motor_parameter(bus, 5, index, verbose=True, log=sink)
    if answered:
        assert state == 0 and value is not None and sink.calls[0][1] == "SUCCESS"
    else:
        assert (state, value) == (1, None)
        assert sink.calls == [(f"电机ID 5: 读取参数 0x{index:04X} 失败", "ERROR")]


def test_read_success_message(admin, bus, motor, sink):
    motor.angle = math.pi
    admin.read_motor_parameter(bus, 5, MECH_POS, 1.0, True, sink)
    motor.parameters[ZERO_STA] = 1
    admin.read_motor_parameter(bus, 5, ZERO_STA, verbose=True, log=sink)
    assert sink.calls == [("电机ID 5: 读取参数 0x7019 = 3.1415927410125732", "SUCCESS"),
                          ("电机ID 5: 读取参数 0x7029 = 1", "SUCCESS")]


def test_read_time_out(admin, bus, clock, stdout_lines):
    assert admin.read_motor_parameter(bus, 5, MECH_POS, timeout=0.4, verbose=True) == (1, None)
    assert stdout_lines()[-2:] == [
        "[TIMEOUT] Arbitration ID: 0x1100FD05 no response received (timeout: 0.4s)",
        "[ERROR] 电机ID 5: 读取参数 0x7019 失败",
    ]
    assert clock.now == pytest.approx(0.4)


def test_read_takes_the_first_frame_of_the_motor_whatever_its_type(admin, bus):
    bus.queue(frame(0x02_00_05_FD, [0x19, 0x70, 0, 0, 0x00, 0x00, 0x00, 0x40]))
    assert admin.read_motor_parameter(bus, 5, MECH_POS) == (0, 2.0)


# ================================================================== telemetry


def test_telemetry_reads_four_parameters_in_order(admin, bus, motor, sink):
    motor.angle, motor.velocity, motor.iq, motor.vbus = 0.5, -1.1, 0.3, 48.2
    state, telemetry = admin.get_motor_basic_telemetry(bus, 5, verbose=True, log=sink)
    assert state == 0
    assert list(telemetry.items()) == [("mech_pos", 0.5), ("mech_vel", f32(-1.1)), ("iqf", f32(0.3)),
                                       ("vbus", f32(48.2))]
    assert [list(data[:2]) for _, data in sent(bus)] == [[0x19, 0x70], [0x1B, 0x70], [0x1A, 0x70], [0x1C, 0x70]]
    assert [level for _, level in sink.calls] == ["SUCCESS"] * 4 + ["INFO"]
    assert sink.calls[-1][0] == "电机ID 5 基本遥测: " + str(telemetry)


def test_telemetry_against_a_silent_motor(admin, bus, clock, sink):
    assert admin.get_motor_basic_telemetry(bus, 5, timeout=0.5, verbose=True, log=sink) == (1, None)
    assert bus.sent_ids == [0x1100FD05] * 4 and clock.now == pytest.approx(2.0)
    assert sink.calls == [
        ("电机ID 5: 读取参数 0x7019 失败", "ERROR"),
        ("电机ID 5: 读取参数 0x701B 失败", "ERROR"),
        ("电机ID 5: 读取参数 0x701A 失败", "ERROR"),
        ("电机ID 5: 读取参数 0x701C 失败", "ERROR"),
        ("电机ID 5 基本遥测读取失败", "ERROR"),
    ]


def test_telemetry_keeps_only_the_reads_that_succeeded(admin, bus, motor, sink):
    motor.angle = math.pi
    motor.answers_left = 1
    assert admin.get_motor_basic_telemetry(bus, 5, timeout=0.1, verbose=True, log=sink) == (
        0, {"mech_pos": 3.1415927410125732})
    assert sink.calls[-1] == ("电机ID 5 基本遥测: {'mech_pos': 3.1415927410125732}", "INFO")


def test_telemetry_skips_a_short_reply(admin, bus, motor):
    motor.reply_lengths[PARAM_READ] = 6
    assert admin.get_motor_basic_telemetry(bus, 5, timeout=0.1) == (1, None)


def test_telemetry_calls_the_read_through_the_module(admin, bus, monkeypatch, sink):
    calls = []
    answers = iter([(0, 2), (1, None), (0, None), (0, 7)])
    monkeypatch.setattr(servo_admin, "read_motor_parameter", lambda *a, **k: calls.append((a, k)) or next(answers))
    result = admin.get_motor_basic_telemetry(bus, 5, 0.3, False, sink)
    assert result == (0, {"mech_pos": 2.0, "vbus": 7.0}) and type(result[1]["vbus"]) is float
    assert calls == [((bus, 5, index), {"timeout": 0.3, "verbose": False, "log": sink})
                     for index in (MECH_POS, MECH_VEL, IQF, VBUS)]


# ================================================================== control mode


def test_switch_to_csp_stops_pauses_and_writes(admin, bus, motor, clock):
    motor.mode = MOTOR_MODE  # the motor accepts the switch only when stopped
    assert admin.set_control_mode(bus, 5, "csp") == 0
    assert sent(bus) == [("0x400fd05", ZEROS), ("0x1200fd05", [0x05, 0x70, 0, 0, 5, 0, 0, 0])]
    assert clock.sleeps == [0.1] and motor.parameters[RUN_MODE] == 5 and motor.mode == RESET_MODE


@pytest.mark.parametrize("mode, run_mode", [
    ("mit", 0), ("pp", 1), ("speed", 2), (2, 2), (2.0, 2), ("current", 3), ("csp", 5), (5, 5), (True, 1),
])
def test_mode_names_and_numbers(admin, bus, motor, mode, run_mode):
    admin.set_control_mode(bus, 5, mode)
    assert bus.sent_data[-1][4] == run_mode


def test_default_mode_is_mit(admin, bus, motor):
    motor.parameters[RUN_MODE] = 5
    admin.set_control_mode(bus, 5)
    assert motor.parameters[RUN_MODE] == 0


@pytest.mark.parametrize("mode", ["MIT", 4, None, "position", math.nan])
def test_unknown_mode(admin, bus, motor, mode):
    with pytest.raises(exceptions.InvalidModeError) as caught:
        admin.set_control_mode(bus, 5, mode)
    assert caught.value.args[1] == ["mit", "pp", "speed", "current", "csp"]
    assert caught.value.args[0] is mode and bus.sent == []


def test_unhashable_mode(admin, bus, motor):
    with pytest.raises(TypeError):
        admin.set_control_mode(bus, 5, ["csp"])
    assert bus.sent == []


def test_unanswered_stop_does_not_end_the_switch(admin, bus, motor):
    motor.silent_types = {STOP}
    assert admin.set_control_mode(bus, 5, "speed") == 0
    assert bus.sent_ids == [0x0400FD05, 0x1200FD05]


def test_switch_shape_used_by_motion_control(admin, bus, clock, sink):
    assert admin.set_control_mode(bus, 5, mode="csp", if_disable_motor=False, timeout=0.5, verbose=True,
                                  log=sink) == 1
    assert bus.sent_ids == [0x1200FD05] and clock.sleeps == [] and clock.now == pytest.approx(0.5)
    assert sink.calls == [("电机ID 5: 写参数 0x7005 失败", "ERROR")]


def test_switch_hands_its_options_to_stop_and_write(admin, bus, monkeypatch, sink):
    calls = []
    monkeypatch.setattr(servo_admin, "disable_motor", lambda *a, **k: calls.append(("stop", a, k)) or 1)
    monkeypatch.setattr(servo_admin, "_write_motor_parameter",
                        lambda *a, **k: calls.append(("write", a, k)) or (0, [], 0))
    assert admin.set_control_mode(bus, 5, "current", timeout=0.3, verbose=1, log=sink) == 0
    assert calls == [
        ("stop", (bus, 5), {"timeout": 0.3, "verbose": 1, "log": sink}),
        ("write", (bus, 5, RUN_MODE, 3),
         {"value_type": "u8", "timeout": 0.3, "verbose": 1, "wait_response": True, "log": sink}),
    ]


def test_switch_messages(admin, bus, motor, sink):
    admin.set_control_mode(bus, 5, "csp", verbose=True, log=sink)
    assert sink.calls == [("电机ID 5: 停止成功", "SUCCESS"), ("电机ID 5: 写参数 0x7005 = 5 成功", "SUCCESS")]


def test_switch_against_a_silent_motor(admin, bus, clock):
    assert admin.set_control_mode(bus, 5, "pp") == 1
    assert clock.now == pytest.approx(2.1)


def test_switch_takes_at_most_three_positional_arguments(admin, bus, motor):
    with pytest.raises(TypeError):
        admin.set_control_mode(bus, 5, "csp", False)
    assert bus.sent == []


def test_refused_write_after_the_stop(admin, bus, motor):
    bus.fail_sends(can.CanOperationError("buffer full"), after=1)
    with pytest.raises(exceptions.CANTransmissionError, match=r"0x1200FD05"):
        admin.set_control_mode(bus, 5, "csp")
    assert bus.sent_ids == [0x0400FD05]


# ================================================================== zero-range flag


@pytest.mark.parametrize("zero_sta, byte, text", [
    (1, 1, "电机ID 5: 设置zero_sta=1 (-π~π) 成功"),
    (0, 0, "电机ID 5: 设置zero_sta=0 (0~2π) 成功"),
    (2, 2, "电机ID 5: 设置zero_sta=2 (0~2π) 成功"),
    (256, 0, "电机ID 5: 设置zero_sta=256 (0~2π) 成功"),
    (-1, 0xFF, "电机ID 5: 设置zero_sta=-1 (0~2π) 成功"),
    (True, 1, "电机ID 5: 设置zero_sta=True (-π~π) 成功"),
])
def test_zero_flag_write(admin, bus, motor, clock, sink, zero_sta, byte, text):
    assert admin.set_zero_sta_parameter(bus, 5, zero_sta, verbose=True, log=sink) == 0
    assert sent(bus) == [("0x400fd05", ZEROS), ("0x1200fd05", [0x29, 0x70, 0, 0, byte, 0, 0, 0])]
    assert clock.sleeps == [0.1] and motor.parameters[ZERO_STA] == byte
    assert sink.calls == [("电机ID 5: 停止成功", "SUCCESS"), (text, "SUCCESS")]


def test_zero_flag_unanswered(admin, bus, motor, sink):
    motor.silent_types = {PARAM_WRITE}
    assert admin.set_zero_sta_parameter(bus, 5, 1, 0.5, True, sink) == 1
    assert sink.calls[-1] == ("电机ID 5: 设置zero_sta=1 失败", "ERROR")


@pytest.mark.parametrize("zero_sta", [1.0, "1", None])
def test_zero_flag_that_is_no_integer(admin, bus, motor, zero_sta):
    with pytest.raises(TypeError):
        admin.set_zero_sta_parameter(bus, 5, zero_sta)
    assert bus.sent == []


def test_zero_flag_quiet_without_verbose(admin, bus, motor, sink, stdout_lines):
    admin.set_zero_sta_parameter(bus, 5, 1, log=sink)
    assert sink.calls == [] and stdout_lines() == []


def test_zero_flag_reads_back(admin, bus, motor):
    admin.set_zero_sta_parameter(bus, 5, 1)
    assert admin.read_motor_parameter(bus, 5, ZERO_STA) == (0, 1)


# ================================================================== mechanical zero


def test_zero_set_and_verified_at_the_first_attempt(admin, bus, motor, clock, stdout_lines):
    motor.zero_residuals = [0.01]
    assert admin.set_motor_zero(bus, 5, verbose=True) == 0
    assert sent(bus) == [("0x400fd05", ZEROS), ("0x600fd05", FLAG), ("0x200fd05", FLAG)]
    assert clock.sleeps == [0.1, 0.2]
    angle = reported_angle(motor)
    assert stdout_lines()[-1] == f"[SUCCESS] 电机ID 5: 设置零点成功并验证通过 (当前角度: {angle:.4f} rad, 尝试次数: 1)"


@pytest.mark.parametrize("angle, verified, shown", [
    (0.01, True, "0.0100"), (-0.04, True, "-0.0400"), (0.05, True, "0.0500"), (-0.05, True, "-0.0500"),
    (-0.00001, True, "-0.0000"), (0.0501, False, "0.0501"), (-0.3, False, "-0.3000"),
])
def test_zero_tolerance(admin, bus, motor, monkeypatch, sink, angle, verified, shown):
    readings = []
    monkeypatch.setattr(servo_admin, "get_motor_status_readonly",
                        lambda *a, **k: readings.append((a, k)) or (0, {"angle": angle}))
    result = admin.set_motor_zero(bus, 5, verbose=True, log=sink)
    if verified:
        assert result == 0 and len(readings) == 1
        assert sink.calls[-1] == (f"电机ID 5: 设置零点成功并验证通过 (当前角度: {shown} rad, 尝试次数: 1)", "SUCCESS")
    else:
        assert result == 1 and len(readings) == 3
        assert sink.calls[1] == (f"电机ID 5: 零点验证失败 (当前角度: {shown} rad, 期望: ~0.0 rad), 尝试 1/3", "WARNING")
    assert readings[0] == ((bus, 5), {"component_type": "arm", "side": "right", "motor_model": None,
                                      "timeout": 1.0, "verbose": False, "log": sink})


def test_zero_that_never_verifies(admin, bus, motor, clock, stdout_lines):
    motor.zero_residuals = [0.3]
    assert admin.set_motor_zero(bus, 5, verbose=True) == 1
    assert bus.sent_ids == [0x0400FD05, 0x0600FD05, 0x0200FD05] * 3
    assert clock.sleeps == [0.1, 0.2, 0.2, 0.1, 0.2, 0.2, 0.1, 0.2]
    shown = f"{reported_angle(motor):.4f}"
    own = [line for line in stdout_lines() if line.startswith(("[WARNING]", "[ERROR]"))]
    assert own == [
        f"[WARNING] 电机ID 5: 零点验证失败 (当前角度: {shown} rad, 期望: ~0.0 rad), 尝试 {n}/3" for n in (1, 2, 3)
    ] + ["[ERROR] 电机ID 5: 设置零点失败（已重试3次）"]


def test_zero_verified_at_the_second_attempt(admin, bus, motor, sink):
    motor.zero_residuals = [0.3, 0.02]
    assert admin.set_motor_zero(bus, 5, verbose=True, log=sink) == 0
    assert bus.sent_ids == [0x0400FD05, 0x0600FD05, 0x0200FD05] * 2
    assert sink.calls[-1][0].endswith("rad, 尝试次数: 2)")
    assert [level for _, level in sink.calls] == ["SUCCESS", "WARNING", "SUCCESS", "SUCCESS"]


def test_zero_command_unanswered_ends_at_once(admin, bus, clock, stdout_lines):
    assert admin.set_motor_zero(bus, 5, verbose=True) == 1
    assert bus.sent_ids == [0x0400FD05, 0x0600FD05] and clock.now == pytest.approx(2.1)
    assert stdout_lines()[-1] == "[ERROR] 电机ID 5: 设置零点命令发送失败（电机无响应）"


def test_zero_with_silent_stop_and_status(admin, bus, motor, sink):
    motor.silent_types = {STOP, STATUS_TYPE}
    assert admin.set_motor_zero(bus, 5, timeout=0.2, verbose=True, log=sink) == 1
    assert len(bus.sent) == 9
    assert [m for m, level in sink.calls if level == "WARNING"] == [
        f"电机ID 5: 零点验证读取失败, 尝试 {n}/3" for n in (1, 2, 3)]


def test_zero_with_a_short_status_reply(admin, bus, motor, sink):
    motor.reply_lengths[STATUS_TYPE] = 7
    assert admin.set_motor_zero(bus, 5, verbose=True, log=sink) == 1
    assert [m for m, level in sink.calls if level == "WARNING"] == [
        f"电机ID 5: 无法读取角度信息进行验证, 尝试 {n}/3" for n in (1, 2, 3)]


def test_zero_quiet_without_verbose(admin, bus, motor, sink, stdout_lines):
    motor.zero_residuals = [0.3]
    assert admin.set_motor_zero(bus, 5, log=sink) == 1
    assert admin.set_motor_zero(bus, 6, log=sink) == 1
    assert sink.calls == [] and stdout_lines() == []


def test_zero_sink_gets_the_stop_and_own_messages_only(admin, bus, motor, sink):
    assert admin.set_motor_zero(bus, 5, verbose=True, log=sink) == 0
    assert sink.calls == [
        ("电机ID 5: 停止成功", "SUCCESS"),
        (f"电机ID 5: 设置零点成功并验证通过 (当前角度: {reported_angle(motor):.4f} rad, 尝试次数: 1)", "SUCCESS"),
    ]


def test_zero_decodes_the_read_back_with_the_selector(admin, bus, attach_motor):
    shoulder = attach_motor(1, model="RS04")
    shoulder.zero_residuals = [0.03]
    assert admin.set_motor_zero(bus, 1, "arm", "left", timeout=0.5) == 0
    head = attach_motor(2)
    head.zero_residuals = [0.2]
    assert admin.set_motor_zero(bus, 2, component_type="head", side=None) == 1


def test_zero_as_calibration_calls_it_with_an_unconfigured_motor(admin, bus, attach_motor):
    attach_motor(9)
    with pytest.raises(exceptions.InvalidMotorIDError):
        admin.set_motor_zero(bus, 9, verbose=False)
    assert bus.sent_ids == [0x0400FD09, 0x0600FD09, 0x0200FD09]


def test_zero_command_refused_by_the_bus(admin, bus, motor, sink):
    bus.fail_sends(can.CanOperationError("bus off"), after=1)
    with pytest.raises(exceptions.CANTransmissionError):
        admin.set_motor_zero(bus, 5, verbose=True, log=sink)
    assert sink.calls == [("电机ID 5: 停止成功", "SUCCESS")]


def test_zero_never_enables(admin, bus, motor):
    motor.mode = MOTOR_MODE
    admin.set_motor_zero(bus, 5)
    assert motor.mode == RESET_MODE and ENABLE not in {m.arbitration_id >> 24 for m in bus.sent}


# ================================================================== CAN id change


def test_can_id_change(admin, bus, motor, clock, exchanges, stdout_lines):
    assert admin.set_motor_canid(bus, 5, 6) == 0
    assert sent(bus) == [("0x400fd05", ZEROS), ("0x706fd05", ZEROS)]
    assert clock.sleeps == [0.1] and motor.motor_id == 6
    assert exchanges[1]["kwargs"] == {"block_receive": 1, "timeout": 1.0, "verbose": False, "expected_motor_id": 6}
    assert exchanges[1]["result"][2] == 0x000006FE  # the motor's device-id answer from its new id
    assert stdout_lines() == ["[SUCCESS] 电机ID修改成功: 5 -> 6", "提示: 请使用新ID (6) 重新初始化电机连接"]
    assert admin.get_motor_status_readonly(bus, 6, "arm", "right")[0] == 0


def test_can_id_change_logs_the_same_lines_with_verbose(admin, bus, motor, stdout_lines):
    admin.set_motor_canid(bus, 5, 6, verbose=True)
    assert stdout_lines()[-2:] == ["[SUCCESS] 电机ID修改成功: 5 -> 6", "提示: 请使用新ID (6) 重新初始化电机连接"]


@pytest.mark.parametrize("args, identifier", [
    ((5, 6, 0), 0x07060005),
    ((1, 127), 0x077FFD01),
    ((5, 5), 0x0705FD05),
    ((5, 6, 0xFF), 0x0706FF05),
])
def test_can_id_change_identifier(admin, bus, attach_motor, args, identifier):
    attach_motor(args[0])
    assert admin.set_motor_canid(bus, *args) == 0
    assert bus.sent_ids[-1] == identifier


@pytest.mark.parametrize("current, new, text", [
    (0, 6, "当前电机ID 0 超出有效范围 (1-127)"),
    (128, 6, "当前电机ID 128 超出有效范围 (1-127)"),
    (5, 128, "新电机ID 128 超出有效范围 (1-127)"),
    (5, 0, "新电机ID 0 超出有效范围 (1-127)"),
    (0, 200, "当前电机ID 0 超出有效范围 (1-127)"),
    (0.5, 6, "当前电机ID 0.5 超出有效范围 (1-127)"),
])
def test_can_id_range(admin, bus, motor, current, new, text):
    with pytest.raises(exceptions.InvalidParameterError) as caught:
        admin.set_motor_canid(bus, current, new)
    assert caught.value.args == (text,) and bus.sent == []


@pytest.mark.parametrize("master_id", [256, 0x1FD, -1])
def test_host_id_outside_one_byte_is_refused(admin, bus, motor, master_id):
    with pytest.raises(exceptions.InvalidParameterError) as caught:
        admin.set_motor_canid(bus, 5, 6, master_id)
    assert caught.value.args == (f"主机ID {master_id} 超出有效范围 (0-255)",)
    assert bus.sent == [] and motor.motor_id == 5


@pytest.mark.parametrize("args", [(5.0, 6), (5, 6.0), (5, 6, 253.0), ("5", 6), (5, None), (5, 6, "0xFD")])
def test_can_id_arguments_that_are_no_integers(admin, bus, motor, args):
    with pytest.raises(TypeError):
        admin.set_motor_canid(bus, *args)
    assert bus.sent == []


def test_reply_from_the_current_id_does_not_count(admin, bus, motor, sink, stdout_lines):
    motor.silent_types = {SET_CAN_ID}
    bus.queue(motor.stale_reply())  # taken by the stop; the stop's own answer is then left over
    assert admin.set_motor_canid(bus, 5, 6, timeout=0.3, log=sink) == 1
    assert sink.calls == [] and stdout_lines() == []
    assert admin.set_motor_canid(bus, 5, 6, timeout=0.3, verbose=True) == 1
    assert stdout_lines()[-1] == "[ERROR] 电机ID修改失败: 5 -> 6"


def test_can_id_change_sink_gets_success_and_hint(admin, bus, motor, sink):
    motor.silent_types = {STOP}
    assert admin.set_motor_canid(bus, 5, 9, log=sink) == 0
    assert sink.calls == [("电机ID修改成功: 5 -> 9", "SUCCESS"), ("提示: 请使用新ID (9) 重新初始化电机连接", "INFO")]


def test_can_id_change_to_an_id_in_use_takes_that_motors_frame(admin, bus, motor):
    motor.silent_types = {STOP, SET_CAN_ID}
    # Motor 6 already exists and talks while motor 5 is being renumbered.
    bus.queue(Silence(1.5), SimJointMotor(6).status_reply())
    assert admin.set_motor_canid(bus, 5, 6) == 0
    assert motor.motor_id == 5


def test_can_id_change_send_failure(admin, bus, motor, sink):
    bus.fail_sends(can.CanOperationError("bus off"), after=1)
    with pytest.raises(exceptions.CANTransmissionError, match=r"0x0706FD05"):
        admin.set_motor_canid(bus, 5, 6, log=sink)
    assert sink.calls == [] and motor.motor_id == 5


# ================================================================== argument handling


@pytest.mark.parametrize("call", [
    lambda bus: servo_admin.get_motor_status_readonly(bus),
    lambda bus: servo_admin.get_motor_status_readonly(bus, 5, None, None, None, 1.0, False, None, 0),
    lambda bus: servo_admin.enable_motor(bus, 5, wait=1),
    lambda bus: servo_admin.disable_all_motors(bus, [1], False, None, 0),
    lambda bus: servo_admin.read_motor_parameter(bus, 5),
    lambda bus: servo_admin.set_zero_sta_parameter(bus, 5),
    lambda bus: servo_admin.set_motor_zero(bus, 5, "arm", "right", None, 1.0, False, None, 0),
    lambda bus: servo_admin.set_motor_canid(bus, 5, 6, 0xFD, 1.0, False, None, 0),
    lambda bus: servo_admin.set_motor_canid(bus, 5),
])
def test_wrong_arguments_raise_type_error_before_sending(admin, bus, call):
    with pytest.raises(TypeError):
        call(bus)
    assert bus.sent == []


def test_works_on_python_can_virtual_bus(held_clock):
    # The motor answers from a thread; the exchanges wait on a held clock, so
    # each ends with the answer however late the thread runs.
    channel = "tesvan-servo-admin-test"
    with can.Bus(interface="virtual", channel=channel) as host, can.Bus(interface="virtual", channel=channel) as device:
        with answering(device, SimJointMotor(3, model="RS03", angle=-0.5), held_clock):
            assert servo_admin.enable_motor(host, 3) == 0
            state, info = servo_admin.get_motor_status_readonly(host, 3, "arm", "left")
    assert state == 0 and info["angle"] == pytest.approx(-0.5, abs=4e-4) and info["mode_status"] == "Motor mode"


@pytest.mark.parametrize("name, positional, keyword_only", [
    ("_write_motor_parameter", ["bus", "motor_id", "param_index", "value"],
     ["value_type", "timeout", "verbose", "wait_response", "log"]),
    ("set_control_mode", ["bus", "motor_id", "mode"], ["if_disable_motor", "timeout", "verbose", "log"]),
    ("set_motor_zero", ["bus", "motor_id", "component_type", "side", "motor_model", "timeout", "verbose", "log"], []),
])
def test_signatures(name, positional, keyword_only):
    parameters = inspect.signature(getattr(servo_admin, name)).parameters.values()
    assert [p.name for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD] == positional
    assert [p.name for p in parameters if p.kind is p.KEYWORD_ONLY] == keyword_only
