"""Management of the joint motors: enable, stop, control mode, zero, CAN id, parameters, status."""

import time as time
from collections.abc import Iterable, Sequence
from typing import Literal

from tesvan_driver._lib._types import (
    BasicTelemetryResult,
    CanBus,
    FrameExchangeResult,
    LogSink,
    ModeFaultStatus,
    MotorFeedback,
    MotorResultMap,
    ParameterReadResult,
    StatusQueryResult,
)
from tesvan_driver._lib.console_echo import log_output as log_output
from tesvan_driver._lib.frame_link import send_extended_frame_main as send_extended_frame_main
from tesvan_driver._lib.frame_link import uint16_to_float as uint16_to_float
from tesvan_driver._lib.joint_limits import JointLimits as JointLimits
from tesvan_driver.exceptions import CANTimeoutError as CANTimeoutError
from tesvan_driver.exceptions import CANTransmissionError as CANTransmissionError
from tesvan_driver.exceptions import ConfigFileError as ConfigFileError
from tesvan_driver.exceptions import InvalidModeError as InvalidModeError
from tesvan_driver.exceptions import InvalidMotorIDError as InvalidMotorIDError
from tesvan_driver.exceptions import InvalidParameterError as InvalidParameterError
from tesvan_driver.exceptions import MotorFaultError as MotorFaultError

# The module's loader of motor_config.yaml, read when the module was imported.
motor_conf: JointLimits

def parse_motor_feedback(
    rx_data: Sequence[int],
    motorID: int | str,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
) -> MotorFeedback | None: ...
def parse_control_mode_and_status(arbitration_id: int, rx_data: Sequence[int]) -> ModeFaultStatus | None: ...
def get_motor_status_readonly(
    bus: CanBus,
    motor_id: int,
    component_type: str | None = None,
    side: str | None = None,
    motor_model: str | None = None,
    timeout: float = 1.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> StatusQueryResult: ...
def enable_motor(
    bus: CanBus, motor_id: int, timeout: float = 1.0, verbose: object = False, log: LogSink | None = None
) -> int: ...
def disable_motor(
    bus: CanBus, motor_id: int, timeout: float = 1.0, verbose: object = False, log: LogSink | None = None
) -> int: ...
def enable_all_motors(
    bus: CanBus, motor_ids: Iterable[int] | None = None, verbose: object = False, log: LogSink | None = None
) -> MotorResultMap: ...
def disable_all_motors(
    bus: CanBus, motor_ids: Iterable[int] | None = None, verbose: object = False, log: LogSink | None = None
) -> MotorResultMap: ...
def _write_motor_parameter(
    bus: CanBus,
    motor_id: int,
    param_index: int,
    value: float,
    *,
    value_type: Literal["float", "u8"] = "float",
    timeout: float = 0.2,
    verbose: object = False,
    wait_response: object = True,
    log: LogSink | None = None,
) -> FrameExchangeResult: ...
def read_motor_parameter(
    bus: CanBus,
    motor_id: int,
    param_index: int,
    timeout: float = 1.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> ParameterReadResult: ...
def get_motor_basic_telemetry(
    bus: CanBus, motor_id: int, timeout: float = 1.0, verbose: object = False, log: LogSink | None = None
) -> BasicTelemetryResult: ...
def set_control_mode(
    bus: CanBus,
    motor_id: int,
    mode: str | int = "mit",
    *,
    if_disable_motor: object = True,
    timeout: float = 1.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
def set_zero_sta_parameter(
    bus: CanBus,
    motor_id: int,
    zero_sta: int,
    timeout: float = 1.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
def set_motor_zero(
    bus: CanBus,
    motor_id: int,
    component_type: str | None = "arm",
    side: str | None = "right",
    motor_model: str | None = None,
    timeout: float = 1.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
def set_motor_canid(
    bus: CanBus,
    current_motor_id: int,
    new_motor_id: int,
    master_id: int = 0xFD,
    timeout: float = 1.0,
    verbose: object = False,
    log: LogSink | None = None,
) -> int: ...
