"""Motion commands of the joint motors: MIT commands, returns to zero and CSP position control."""

import time as time
from collections.abc import Sequence

from tesvan_driver._lib._types import CanBus, FrameExchangeResult, LogSink, MotorResultMap
from tesvan_driver._lib.console_echo import log_output as log_output
from tesvan_driver._lib.frame_link import float_to_uint16 as float_to_uint16
from tesvan_driver._lib.frame_link import send_extended_frame_main as send_extended_frame_main
from tesvan_driver._lib.joint_limits import JointLimits as JointLimits
from tesvan_driver._lib.servo_admin import _write_motor_parameter as _write_motor_parameter
from tesvan_driver._lib.servo_admin import disable_motor as disable_motor
from tesvan_driver._lib.servo_admin import enable_motor as enable_motor
from tesvan_driver._lib.servo_admin import get_motor_status_readonly as get_motor_status_readonly
from tesvan_driver._lib.servo_admin import set_control_mode as set_control_mode
from tesvan_driver.exceptions import CANTimeoutError as CANTimeoutError
from tesvan_driver.exceptions import CANTransmissionError as CANTransmissionError
from tesvan_driver.exceptions import ConfigFileError as ConfigFileError
from tesvan_driver.exceptions import InvalidMotorIDError as InvalidMotorIDError
from tesvan_driver.exceptions import KdLimitError as KdLimitError
from tesvan_driver.exceptions import KpLimitError as KpLimitError
from tesvan_driver.exceptions import PositionLimitError as PositionLimitError
from tesvan_driver.exceptions import TorqueLimitError as TorqueLimitError
from tesvan_driver.exceptions import VelocityLimitError as VelocityLimitError

# The module's own loader of motor_config.yaml, read when the module was imported.
motor_conf: JointLimits

def mit_motion_control(
    bus: CanBus,
    motor_id: int,
    position: float = 0.0,
    velocity: float = 0.0,
    torque: float = 0.0,
    kp: float = 0.0,
    kd: float = 0.0,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    wait_response: object = False,
    timeout: float = 1.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> FrameExchangeResult: ...
def mit_motion_control_simple(
    bus: CanBus,
    motor_id: int,
    position: float,
    kp: float = 5.0,
    kd: float = 0.5,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
def mit_velocity_control(
    bus: CanBus,
    motor_id: int,
    velocity: float,
    kd: float = 2.0,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
def mit_torque_control(
    bus: CanBus,
    motor_id: int,
    torque: float,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
def mit_move_to_zero(
    bus: CanBus,
    motor_id: int,
    kp: float = 5.0,
    kd: float = 0.5,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    duration: float = 2.0,
    control_freq: float = 50.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
def mit_move_to_zero_all(
    bus: CanBus,
    motor_ids: Sequence[int] | None = None,
    kp: float | list[float] = 5.0,
    kd: float | list[float] = 0.5,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    duration: float = 2.0,
    control_freq: float = 50.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> MotorResultMap: ...
def csp_set_speed_limits(
    bus: CanBus,
    motor_id: int,
    *,
    speed_limit: float | None = None,
    current_limit: float | None = None,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    timeout: float = 0.2,
    verbose: object = False,
    wait_response: object = True,
    log: LogSink | None = None,
) -> int: ...
def csp_motion_control(
    bus: CanBus,
    motor_id: int,
    position: float,
    *,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    wait_response: object = False,
    timeout: float = 0.2,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
def csp_move_to_flowwork(
    bus: CanBus,
    motor_id: int,
    position: float,
    *,
    speed_limit: float | None = None,
    current_limit: float | None = None,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    require_disabled: object = True,
    timeout: float = 1.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
