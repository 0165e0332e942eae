import inspect
import pickle
import typing

import pytest

from tesvan_driver import exceptions

ALL_NAMES = [
    "CANTransmissionError",
    "CANTimeoutError",
    "ConfigFileError",
    "InvalidMotorIDError",
    "InvalidModeError",
    "InvalidParameterError",
    "MotorFaultError",
    "MotorTimeoutError",
    "PositionLimitError",
    "VelocityLimitError",
    "TorqueLimitError",
    "KpLimitError",
    "KdLimitError",
]


@pytest.mark.parametrize("name", ALL_NAMES)
def test_every_error_type_exists_and_is_an_exception(name):
    error_type = getattr(exceptions, name)
    assert issubclass(error_type, Exception)
    with pytest.raises(error_type):
        raise error_type("text")


def test_raised_shapes_keep_their_arguments_and_read_well():
    config = exceptions.ConfigFileError("/etc/motor_config.yaml", "配置文件为空或格式错误")
    assert config.args == ("/etc/motor_config.yaml", "配置文件为空或格式错误")
    assert (config.config_file, config.message) == ("/etc/motor_config.yaml", "配置文件为空或格式错误")
    assert "配置文件为空或格式错误" in str(config) and "/etc/motor_config.yaml" in str(config)

    motor = exceptions.InvalidMotorIDError(9, valid_range="arm 部件的有效ID")
    assert motor.args == (9,) and motor.motor_id == 9 and motor.valid_range == "arm 部件的有效ID"
    assert "9" in str(motor) and "arm 部件的有效ID" in str(motor)

    mode = exceptions.InvalidModeError("MIT", ["mit", "pp", "speed", "current", "csp"])
    assert mode.args == ("MIT", ["mit", "pp", "speed", "current", "csp"])
    assert "'MIT'" in str(mode)

    transmission = exceptions.CANTransmissionError("CAN message send failed (ID: 0x0300FD01): x")
    assert str(transmission) == "CAN message send failed (ID: 0x0300FD01): x"


def test_errors_survive_pickling():
    error = pickle.loads(pickle.dumps(exceptions.ConfigFileError("p", "m")))
    assert error.args == ("p", "m") and error.message == "m"


P = inspect.Parameter
CONSTRUCTORS = {
    "ConfigFileError": [("config_file", P.POSITIONAL_OR_KEYWORD, None), ("message", P.POSITIONAL_OR_KEYWORD, None),
                        ("args", P.VAR_POSITIONAL, P.empty)],
    "InvalidMotorIDError": [("motor_id", P.POSITIONAL_OR_KEYWORD, None), ("args", P.VAR_POSITIONAL, P.empty),
                            ("valid_range", P.KEYWORD_ONLY, None)],
    "InvalidModeError": [("mode", P.POSITIONAL_OR_KEYWORD, None), ("valid_modes", P.POSITIONAL_OR_KEYWORD, None),
                         ("args", P.VAR_POSITIONAL, P.empty)],
}


@pytest.mark.parametrize("name", CONSTRUCTORS)
def test_annotated_constructors_keep_their_parameters_and_their_annotations_resolve(name):
    error_type = getattr(exceptions, name)
    parameters = inspect.signature(error_type).parameters.values()
    assert [(p.name, p.kind, p.default) for p in parameters] == CONSTRUCTORS[name]
    # Tools that read annotations at run time get them on every supported interpreter.
    hints = typing.get_type_hints(error_type.__init__)
    assert set(hints) == {p.name for p in parameters} | {"return"}
    assert hints["args"] is object and hints["return"] is type(None)
    assert set(typing.get_type_hints(error_type)) == {p.name for p in parameters} - {"args"}
    assert typing.get_type_hints(error_type.__str__) == {"return": str}
