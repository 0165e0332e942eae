"""Per-call cost of servo_admin's hot operations (status query with decoding,
parameter write, enable) against the same operations written as plain Python
on top of the same frame_link exchange and the same JointLimits, on a bus that
answers at once.

Run: .venv/bin/python bench/servo_admin_calls.py
"""
import struct
import timeit

import can

from tesvan_driver._lib import console_echo, frame_link, servo_admin

MOTOR_ID = 5
send = frame_link.send_extended_frame_main
uint16_to_float = frame_link.uint16_to_float
log_output = console_echo.log_output
motor_conf = servo_admin.motor_conf


class AnsweringBus:
    """Answers every frame at once with motor 5's feedback frame."""

    def __init__(self):
        self.reply = can.Message(arbitration_id=0x02A105FD, data=bytes([0x80, 0x10, 0x7F, 0x00, 0x81, 0x00, 0x01, 0x2C]),
                                 is_extended_id=True)
        self.pending = None

    def send(self, msg, timeout=None):
        self.pending = self.reply

    def recv(self, timeout=None):
        msg, self.pending = self.pending, None
        return msg


# -- the reference: the same operations as plain Python ----------------------------------

def parse_motor_feedback(rx_data, motorID, component_type=None, side=None, motor_model=None):
    if len(rx_data) < 8:
        return None
    angle_code = rx_data[0] << 8 | rx_data[1]
    p_min, p_max = motor_conf.get_position_limits(motorID, component_type, side, motor_model)
    angle = uint16_to_float(angle_code, p_min, p_max)
    velocity_code = rx_data[2] << 8 | rx_data[3]
    v_min, v_max = motor_conf.get_velocity_limits(motorID, component_type, side, motor_model)
    velocity = uint16_to_float(velocity_code, v_min, v_max)
    torque_code = rx_data[4] << 8 | rx_data[5]
    t_min, t_max = motor_conf.get_torque_limits(motorID, component_type, side, motor_model)
    torque = uint16_to_float(torque_code, t_min, t_max)
    temperature = (rx_data[6] << 8 | rx_data[7]) / 10.0
    return {"angle": angle, "velocity": velocity, "torque": torque, "temperature": temperature}


MODES = {0: "Reset mode", 1: "Cali mode", 2: "Motor mode", 3: "Unknown mode"}
FAULTS = [(0x20, "Not calibrated"), (0x10, "Stall overload"), (0x08, "Encoder fault"), (0x04, "Overtemp"),
          (0x02, "Driver fault"), (0x01, "Undervoltage")]


def parse_control_mode_and_status(arbitration_id, rx_data):
    if len(rx_data) < 8:
        return None
    fault_code = (arbitration_id >> 16) & 0x3F
    mode_status = MODES[(arbitration_id >> 22) & 0x3]
    texts = [text for bit, text in FAULTS if fault_code & bit]
    return {"mode_status": mode_status, "fault_status": ", ".join(texts) if texts else "Normal",
            "fault_code": fault_code}


def get_motor_status_readonly(bus, motor_id, component_type=None, side=None, motor_model=None, timeout=1.0,
                              verbose=False, log=None):
    state, rx_data, rx_id = send(bus, 0x0200FD00 + motor_id, [1, 0, 0, 0, 0, 0, 0, 0], block_receive=1,
                                 timeout=timeout, verbose=verbose)
    if state != 0:
        if verbose:
            log_output(f"电机ID {motor_id}: 状态请求失败/超时", "ERROR", log)
        return state, None
    feedback = parse_motor_feedback(rx_data, motor_id, component_type, side, motor_model) or {}
    mode_fault = parse_control_mode_and_status(rx_id, rx_data) or {}
    info = {}
    info.update(feedback)
    info.update(mode_fault)
    info["raw"] = {"rx_data": rx_data, "rx_id": rx_id}
    if verbose:
        log_output(f"电机ID {motor_id} 状态: {info}", "INFO", log)
    return 0, info


def write_motor_parameter(bus, motor_id, param_index, value, *, value_type="float", timeout=0.2, verbose=False,
                          wait_response=True, log=None):
    data = [param_index & 0xFF, (param_index >> 8) & 0xFF, 0, 0, 0, 0, 0, 0]
    if value_type == "float":
        data[4:8] = struct.pack("<f", float(value))
    elif value_type == "u8":
        data[4] = int(value) & 0xFF
    else:
        raise ValueError("Unsupported value_type, use 'float' or 'u8'")
    state, rx_data, rx_id = send(bus, 0x1200FD00 + motor_id, data, block_receive=1 if wait_response else 0,
                                 timeout=timeout, verbose=verbose)
    if verbose:
        log_output(f"电机ID {motor_id}: 写参数 0x{param_index:04X} = {value} 成功", "SUCCESS", log)
    return state, rx_data, rx_id


def enable_motor(bus, motor_id, timeout=1.0, verbose=False, log=None):
    state, _, _ = send(bus, 0x0300FD00 + motor_id, [0] * 8, block_receive=1, timeout=timeout, verbose=verbose)
    if verbose:
        log_output(f"电机ID {motor_id}: 使能成功", "SUCCESS", log)
    return state


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    bus = AnsweringBus()
    cases = [
        ("get_motor_status_readonly", lambda: servo_admin.get_motor_status_readonly(bus, MOTOR_ID, "arm", "right"),
         lambda: get_motor_status_readonly(bus, MOTOR_ID, "arm", "right")),
        ("_write_motor_parameter", lambda: servo_admin._write_motor_parameter(bus, MOTOR_ID, 0x7016, 0.5),
         lambda: write_motor_parameter(bus, MOTOR_ID, 0x7016, 0.5)),
        ("enable_motor", lambda: servo_admin.enable_motor(bus, MOTOR_ID), lambda: enable_motor(bus, MOTOR_ID)),
    ]
    number = 5000
    for name, ours, reference in cases:
        assert ours() == reference(), name
        t_ours = per_call(ours, number)
        t_ref = per_call(reference, number)
        print(f"{name:26s} servo_admin {t_ours * 1e6:7.2f} us   plain Python {t_ref * 1e6:7.2f} us   "
              f"ratio {t_ref / t_ours:5.2f}x")


if __name__ == "__main__":
    main()
