"""Automatic zero calibration of a joint from its two mechanical end stops."""

import time as time

from tesvan_driver._lib._types import CalibrationResult, CanBus, LogSink
from tesvan_driver._lib.console_echo import log_output as log_output
from tesvan_driver._lib.servo_admin import disable_motor as disable_motor
from tesvan_driver._lib.servo_admin import enable_motor as enable_motor
from tesvan_driver._lib.servo_admin import get_motor_status_readonly as get_motor_status_readonly
from tesvan_driver._lib.servo_admin import set_motor_zero as set_motor_zero
from tesvan_driver._lib.servo_motion import mit_motion_control as mit_motion_control
from tesvan_driver.exceptions import CANTimeoutError as CANTimeoutError
from tesvan_driver.exceptions import MotorTimeoutError as MotorTimeoutError

class LimitDetector:
    angle_threshold: float
    velocity_threshold: float
    torque_threshold: float
    check_duration: float
    angle_history: list[float]
    time_history: list[float]
    def __init__(
        self,
        angle_threshold: float = 0.01,
        velocity_threshold: float = 0.1,
        torque_threshold: float = 1.0,
        check_duration: float = 0.5,
    ) -> None: ...
    def reset(self) -> None: ...
    def check_limit_reached(self, angle: float, velocity: float, torque: float) -> bool: ...

def move_to_limit(
    bus: CanBus,
    motor_id: int,
    direction: float,
    control_torque: float = 2.0,
    control_velocity: float = 0.5,
    angle_threshold: float = 0.01,
    velocity_threshold: float = 0.1,
    torque_threshold: float = 1.0,
    check_duration: float = 0.5,
    min_travel_distance: float = 0.1,
    max_duration: float = 15.0,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    verbose: object = False,
    log: LogSink | None = None,
) -> float | None: ...
def move_to_position_smooth(
    bus: CanBus,
    motor_id: int,
    target_position: float,
    kp: float = 5.0,
    kd: float = 1.0,
    duration: float = 2.0,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    verbose: object = False,
    log: LogSink | None = None,
) -> bool: ...
def auto_calibrate_zero(
    bus: CanBus,
    motor_id: int,
    control_torque: float = 2.0,
    control_velocity: float = 0.5,
    angle_threshold: float = 0.01,
    velocity_threshold: float = 0.1,
    torque_threshold: float = 1.0,
    check_duration: float = 0.5,
    min_travel_distance: float = 0.1,
    max_duration: float = 15.0,
    move_kp: float = 5.0,
    move_kd: float = 1.0,
    move_duration: float = 2.0,
    zero_pos_per: float = 0.5,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    verbose: object = False,
    log: LogSink | None = None,
) -> CalibrationResult: ...
