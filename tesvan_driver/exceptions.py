"""Error types of the tesvan_driver package.

Every class keeps its constructor arguments in ``args``; the ones raised with
structured arguments also expose them as attributes.
"""


class TesvanDriverError(Exception):
    """Common base of the package's errors."""


class CANTransmissionError(TesvanDriverError):
    """A CAN frame could not be sent."""


class CANTimeoutError(TesvanDriverError):
    """No reply arrived within the time-out."""


class ConfigFileError(TesvanDriverError):
    """A configuration file is missing, unreadable or incomplete."""

    def __init__(self, config_file=None, message=None, *args):
        super().__init__(config_file, message, *args)
        self.config_file = config_file
        self.message = message

    def __str__(self):
        if self.message is None:
            return str(self.config_file)
        return f"{self.message} (配置文件: {self.config_file})"


class InvalidMotorIDError(TesvanDriverError):
    """A motor id names no configured motor."""

    def __init__(self, motor_id=None, *args, valid_range=None):
        super().__init__(motor_id, *args)
        self.motor_id = motor_id
        self.valid_range = valid_range

    def __str__(self):
        text = f"无效的电机ID: {self.motor_id}"
        if self.valid_range is not None:
            text += f" (有效范围: {self.valid_range})"
        return text


class InvalidModeError(TesvanDriverError):
    """A control mode name is not one of the valid modes."""

    def __init__(self, mode=None, valid_modes=None, *args):
        super().__init__(mode, valid_modes, *args)
        self.mode = mode
        self.valid_modes = valid_modes

    def __str__(self):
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
