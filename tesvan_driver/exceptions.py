"""Error types of the tesvan_driver package.

Every class keeps its constructor arguments in ``args``; the ones raised with
structured arguments also expose them as attributes.
"""

# The annotations are evaluated at import on every supported interpreter
# (3.9 included) and typing.get_type_hints() resolves them: Optional and Union, not `X | Y`.
import os
from typing import Optional, Union


class TesvanDriverError(Exception):
    """Common base of the package's errors."""


class CANTransmissionError(TesvanDriverError):
    """A CAN frame could not be sent."""


class CANTimeoutError(TesvanDriverError):
    """No reply arrived within the time-out."""


class ConfigFileError(TesvanDriverError):
    """A configuration file is missing, unreadable or incomplete."""

    config_file: Optional[Union[str, os.PathLike[str]]]
    message: Optional[str]

    def __init__(
        self, config_file: Optional[Union[str, os.PathLike[str]]] = None, message: Optional[str] = None, *args: object
    ) -> None:
        super().__init__(config_file, message, *args)
        self.config_file = config_file
        self.message = message

    def __str__(self) -> str:
        if self.message is None:
            return str(self.config_file)
        return f"{self.message} (配置文件: {self.config_file})"


class InvalidMotorIDError(TesvanDriverError):
    """A motor id names no configured motor."""

    motor_id: Optional[Union[int, str]]
    # Shown in the text as given (the package gives a str).
    valid_range: object

    def __init__(self, motor_id: Optional[Union[int, str]] = None, *args: object, valid_range: object = None) -> None:
        super().__init__(motor_id, *args)
        self.motor_id = motor_id
        self.valid_range = valid_range

    def __str__(self) -> str:
        text = f"无效的电机ID: {self.motor_id}"
        if self.valid_range is not None:
            text += f" (有效范围: {self.valid_range})"
        return text


class InvalidModeError(TesvanDriverError):
    """A control mode name is not one of the valid modes."""

    mode: Optional[Union[str, int]]
    # Shown in the text as given (the package gives a list of the mode names).
    valid_modes: object

    def __init__(self, mode: Optional[Union[str, int]] = None, valid_modes: object = None, *args: object) -> None:
        super().__init__(mode, valid_modes, *args)
        self.mode = mode
        self.valid_modes = valid_modes

    def __str__(self) -> str:
        return f"无效的控制模式: {self.mode!r} (有效模式: {self.valid_modes})"


class InvalidParameterError(TesvanDriverError):
    """A parameter value is outside its valid range."""


class MotorFaultError(TesvanDriverError):
    """A motor reported a fault."""


class MotorTimeoutError(TesvanDriverError):
    """A motor did not answer in time."""


class PositionLimitError(TesvanDriverError):
    """A position is outside the motor's limits."""


class VelocityLimitError(TesvanDriverError):
    """A velocity is outside the motor's limits."""


class TorqueLimitError(TesvanDriverError):
    """A torque is outside the motor's limits."""


class KpLimitError(TesvanDriverError):
    """A Kp gain is outside the motor's limits."""


class KdLimitError(TesvanDriverError):
    """A Kd gain is outside the motor's limits."""
