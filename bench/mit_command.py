"""Per-call cost of servo_motion's MIT command (the per-joint, per-cycle path of
teleoperation) against the same operation written as plain Python on top of
the same frame_link exchange, the same 16-bit conversion and the same
JointLimits, on a bus that takes every frame at once.

Run: .venv/bin/python bench/mit_command.py
"""
import timeit

from tesvan_driver._lib import console_echo, frame_link, servo_motion

MOTOR_ID = 5
send = frame_link.send_extended_frame_main
float_to_uint16 = frame_link.float_to_uint16
log_output = console_echo.log_output
motor_conf = servo_motion.motor_conf


class SilentBus:
    """Takes every frame; nothing ever arrives (the command does not wait)."""

    def send(self, msg, timeout=None):
        pass

    def recv(self, timeout=None):
        return None


# -- the reference: the same operations as plain Python ----------------------------------

def mit_motion_control(bus, motor_id, position=0.0, velocity=0.0, torque=0.0, kp=0.0, kd=0.0,
                       component_type=None, side=None, motor_model=None, wait_response=False, timeout=1.0,
                       verbose=False, log=None):
    data = [0] * 8
    t_min, t_max = motor_conf.get_torque_limits(motor_id, component_type, side, motor_model)
    torque_uint16 = float_to_uint16(torque, t_min, t_max)
    arbitration_id = 0x01000000 | (torque_uint16 << 8) | motor_id
    if verbose:
        log_output(f"[Motion Control] 电机ID: {motor_id}", "INFO", log)
        log_output(f"  扭矩限制: [{t_min}, {t_max}] Nm, 扭矩值: {torque} Nm", "INFO", log)
    p_min, p_max = motor_conf.get_position_limits(motor_id, component_type, side, motor_model)
    pos_uint16 = float_to_uint16(position, p_min, p_max)
    data[0] = (pos_uint16 >> 8) & 0xFF
    data[1] = pos_uint16 & 0xFF
    if verbose:
        log_output(f"  位置限制: [{p_min}, {p_max}] rad, 位置值: {position} rad", "INFO", log)
    v_min, v_max = motor_conf.get_velocity_limits(motor_id, component_type, side, motor_model)
    vel_uint16 = float_to_uint16(velocity, v_min, v_max)
    data[2] = (vel_uint16 >> 8) & 0xFF
    data[3] = vel_uint16 & 0xFF
    if verbose:
        log_output(f"  速度限制: [{v_min}, {v_max}] rad/s, 速度值: {velocity} rad/s", "INFO", log)
    kp_min, kp_max = motor_conf.get_kp_limits(motor_id, component_type, side, motor_model)
    kp_uint16 = float_to_uint16(kp, kp_min, kp_max)
    data[4] = (kp_uint16 >> 8) & 0xFF
    data[5] = kp_uint16 & 0xFF
    if verbose:
        log_output(f"  KP限制: [{kp_min}, {kp_max}], KP值: {kp}", "INFO", log)
    kd_min, kd_max = motor_conf.get_kd_limits(motor_id, component_type, side, motor_model)
    kd_uint16 = float_to_uint16(kd, kd_min, kd_max)
    data[6] = (kd_uint16 >> 8) & 0xFF
    data[7] = kd_uint16 & 0xFF
    if verbose:
        log_output(f"  KD限制: [{kd_min}, {kd_max}], KD值: {kd}", "INFO", log)
    block_receive = 1 if wait_response else 0
    state, rx_data, rx_arbitration_id = send(bus, arbitration_id, data, block_receive=block_receive,
                                             timeout=timeout, verbose=verbose)
    return state, rx_data, rx_arbitration_id


def mit_motion_control_simple(bus, motor_id, position, kp=5.0, kd=0.5, component_type=None, side=None,
                              motor_model=None, verbose=False, log=None):
    state, _, _ = mit_motion_control(bus, motor_id, position=position, velocity=0.0, torque=0.0, kp=kp, kd=kd,
                                     component_type=component_type, side=side, motor_model=motor_model,
                                     wait_response=False, verbose=verbose, log=log)
    return state


def per_call(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def side_by_side(ours, reference, number, rounds=9):
    """Best per-call times of both, measured in alternating rounds so that a
    busy spell of the machine hits both sides alike."""
    t_ours = t_ref = float("inf")
    for _ in range(rounds):
        t_ours = min(t_ours, per_call(ours, number, repeat=1))
        t_ref = min(t_ref, per_call(reference, number, repeat=1))
    return t_ours, t_ref


def main():
    bus = SilentBus()
    cases = [
        ("mit_motion_control (arm)",
         lambda: servo_motion.mit_motion_control(bus, MOTOR_ID, 0.3, 0.1, 0.5, 30.0, 1.0, "arm", "right"),
         lambda: mit_motion_control(bus, MOTOR_ID, 0.3, 0.1, 0.5, 30.0, 1.0, "arm", "right")),
        ("mit_motion_control (model)",
         lambda: servo_motion.mit_motion_control(bus, MOTOR_ID, 0.3, 0.1, 0.5, 30.0, 1.0, motor_model="RS00"),
         lambda: mit_motion_control(bus, MOTOR_ID, 0.3, 0.1, 0.5, 30.0, 1.0, motor_model="RS00")),
        ("mit_motion_control_simple",
         lambda: servo_motion.mit_motion_control_simple(bus, MOTOR_ID, 0.3, 30.0, 1.0, "arm", "right"),
         lambda: mit_motion_control_simple(bus, MOTOR_ID, 0.3, 30.0, 1.0, "arm", "right")),
    ]
    number = 5000
    for name, ours, reference in cases:
        assert ours() == reference(), name
        t_ours, t_ref = side_by_side(ours, reference, number)
        print(f"{name:28s} servo_motion {t_ours * 1e6:7.2f} us   plain Python {t_ref * 1e6:7.2f} us   "
              f"ratio {t_ref / t_ours:5.2f}x")
    # Both sides make the same five look-ups in the shared loader and the same exchange.
    lookups = per_call(lambda: [motor_conf.get_torque_limits(MOTOR_ID, "arm", "right", None) for _ in range(5)],
                       number)
    exchange = per_call(lambda: send(bus, 0x01000005, [0] * 8, block_receive=0, timeout=1.0, verbose=False), number)
    print(f"shared by both (arm): five JointLimits look-ups {lookups * 1e6:6.2f} us, "
          f"frame_link exchange {exchange * 1e6:5.2f} us")


if __name__ == "__main__":
    main()
