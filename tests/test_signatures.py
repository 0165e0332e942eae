"""The Python interface every module shows a host: a signature for every public
callable, and the interpreter's own TypeError texts for calls that do not fit it."""
import importlib
import inspect
import sys
import types

import pytest

from sim.can_bus import FakeBus

MODULE_NAMES = [
    "bus_setup",
    "console_echo",
    "frame_link",
    "joint_limits",
    "mast_drive",
    "sdo_drive",
    "servo_admin",
    "servo_motion",
    "vr_follow",
    "wheel_geometry",
    "zero_finder",
]
PACKAGE = "tesvan_driver._lib."


def lib(name):
    return importlib.import_module(PACKAGE + name)


def own_callables():
    """(label, callable) for every public function and class of every module that
    this package defines (re-exports of sibling modules included; imported
    modules and the error classes of tesvan_driver.exceptions left out)."""
    for module_name in MODULE_NAMES:
        module = lib(module_name)
        for name, value in sorted(vars(module).items()):
            if name.startswith("_") or isinstance(value, types.ModuleType) or not callable(value):
                continue
            if not str(getattr(value, "__module__", "")).startswith(PACKAGE):
                continue
            yield f"{module_name}.{name}", value


def own_methods(cls):
    """(name, attribute as looked up on the class) for the public methods a class defines."""
    for name, raw in sorted(vars(cls).items()):
        if name.startswith("_") and name != "__init__":
            continue
        if callable(raw) or isinstance(raw, (staticmethod, classmethod)):
            yield name, getattr(cls, name)


CALLABLES = list(own_callables())
CLASSES = [(label, value) for label, value in CALLABLES if isinstance(value, type)]


def test_every_module_is_walked():
    assert {label.split(".")[0] for label, _ in CALLABLES} == set(MODULE_NAMES)


@pytest.mark.parametrize("label, value", CALLABLES, ids=[label for label, _ in CALLABLES])
def test_every_public_callable_has_a_signature(label, value):
    inspect.signature(value)


@pytest.mark.parametrize("label, cls", CLASSES, ids=[label for label, _ in CLASSES])
def test_classes_show_their_constructor_without_self(label, cls):
    assert "self" not in inspect.signature(cls).parameters
    for name, method in own_methods(cls):
        inspect.signature(method)


@pytest.mark.parametrize(
    "label, expected",
    [
        ("frame_link.send_extended_frame_no_wait", "(bus, arbitration_id, data, verbose=False)"),
        (
            "frame_link.send_extended_frame_with_retry",
            "(bus, arbitration_id, data, max_retries=3, timeout=1.0, verbose=False)",
        ),
        ("frame_link.float_to_uint16", "(float_data, float_data_min, float_data_max)"),
        ("frame_link.uint16_to_float", "(uint16_data, float_data_min, float_data_max)"),
        ("frame_link.float_to_P4hex", "(float_data)"),
        ("frame_link.P4hex_to_float", "(P4hex_data)"),
        ("console_echo.log_output", "(message, level='INFO', log=None)"),
        ("console_echo.log_info", "(message, log=None)"),
        ("console_echo.log_success", "(message, log=None)"),
        ("console_echo.log_warning", "(message, log=None)"),
        ("console_echo.log_error", "(message, log=None)"),
        ("wheel_geometry.normalize_angle", "(angle)"),
        ("wheel_geometry.default_module_positions", "(wheelbase, track_width)"),
        ("wheel_geometry.SwerveDriveKinematics", "(positions, steering_min, steering_max)"),
        ("wheel_geometry.SwerveDriveKinematics.to_module_states", "(self, speeds, current_angles)"),
        ("wheel_geometry.SwerveDriveKinematics.desaturate_wheel_speeds", "(states, max_speed)"),
        ("wheel_geometry.SwerveDriveKinematics._optimize", "(self, desired, current_angle, min_angle, max_angle)"),
        ("wheel_geometry.SwerveDriveKinematics._build_ik_matrix", "(positions)"),
        ("joint_limits.JointLimits", "(config_file_path='motor_config.yaml', "
                                     "direction_config_file_path='direction_config.yaml')"),
        ("zero_finder.LimitDetector", "(angle_threshold=0.01, velocity_threshold=0.1, torque_threshold=1.0, "
                                      "check_duration=0.5)"),
        ("vr_follow.WeightedMovingFilter", "(weights, dim)"),
        ("vr_follow.TeleopStepResult", "()"),
        ("vr_follow.PinocchioVrFollow", "(config)"),
        ("vr_follow.DravikTeleopController", "(config, log_info=None, log_warn=None, log_error=None)"),
    ],
)
def test_signatures_name_the_parameters_in_order_with_their_defaults(label, expected):
    module_name, *path = label.split(".")
    value = lib(module_name)
    for name in path:
        value = getattr(value, name)
    assert str(inspect.signature(value)) == expected


def test_help_shows_the_class_docstring_as_written():
    from tesvan_driver._lib import wheel_geometry

    assert wheel_geometry.SwerveDriveKinematics.__doc__ == "四舵轮底盘运动学：vx/vy/omega → 各模块轮速与转向角。"


def test_subclasses_show_their_own_constructor_or_the_inherited_one():
    from tesvan_driver._lib import joint_limits

    class Inheriting(joint_limits.JointLimits):
        """A subclass without a constructor of its own."""

    class Own(joint_limits.JointLimits):
        def __init__(self, path, *, strict=False):
            super().__init__(path)

    class Below(Own):
        pass

    assert inspect.signature(Inheriting) == inspect.signature(joint_limits.JointLimits)
    assert str(inspect.signature(Own)) == "(path, *, strict=False)"
    assert str(inspect.signature(Below)) == "(path, *, strict=False)"


def test_module_functions_look_like_module_functions():
    from tesvan_driver._lib import console_echo, frame_link

    assert repr(console_echo.log_output) == "<built-in function log_output>"
    assert frame_link.float_to_uint16.__qualname__ == "float_to_uint16"
    assert frame_link.float_to_uint16.__module__ == "tesvan_driver._lib.frame_link"
    assert inspect.ismodule(frame_link.float_to_uint16.__self__)


# -- bad calls -------------------------------------------------------------------


def solver():
    wg = lib("wheel_geometry")
    return wg.SwerveDriveKinematics(wg.default_module_positions(0.6, 0.5), [-1.0] * 4, [1.0] * 4)


BUS = FakeBus()
SUGGESTS = sys.version_info >= (3, 13)  # "Did you mean ...?" after an unknown keyword

# (callable, positional arguments, keyword arguments, the interpreter's text)
BAD_CALLS = [
    (lambda: lib("bus_setup").pair_can_channels, ([], []), {},
     "pair_can_channels() takes 1 positional argument but 2 were given"),
    (lambda: lib("bus_setup").enable_can_interface, (), {"bitrate": 500000},
     "enable_can_interface() missing 1 required positional argument: 'interface'"),
    (lambda: lib("bus_setup").get_all_can_interfaces, (), {"logger": print},
     "get_all_can_interfaces() got an unexpected keyword argument 'logger'"),
    (lambda: lib("console_echo").log_output, (), {},
     "log_output() missing 1 required positional argument: 'message'"),
    (lambda: lib("console_echo").log_output, ("m", "INFO", None, "surplus"), {},
     "log_output() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: lib("console_echo").log_info, ("m",), {"colour": "red"},
     "log_info() got an unexpected keyword argument 'colour'"),
    (lambda: lib("console_echo").log_warning, ("m",), {"mesage": "m"},
     "log_warning() got an unexpected keyword argument 'mesage'" + (". Did you mean 'message'?" if SUGGESTS else "")),
    (lambda: lib("frame_link").send_extended_frame_no_wait, (BUS, 0x0300FD01), {},
     "send_extended_frame_no_wait() missing 1 required positional argument: 'data'"),
    (lambda: lib("frame_link").send_extended_frame_with_retry, (BUS, 1, [], 3, 1.0, False, "x"), {},
     "send_extended_frame_with_retry() takes from 3 to 6 positional arguments but 7 were given"),
    (lambda: lib("frame_link").float_to_uint16, (0.5, -1.0), {},
     "float_to_uint16() missing 1 required positional argument: 'float_data_max'"),
    (lambda: lib("frame_link").float_to_uint16, (0.5, -1.0, 1.0), {"float_data": 0.5},
     "float_to_uint16() got multiple values for argument 'float_data'"),
    (lambda: lib("frame_link").P4hex_to_float, (), {"word": 1},  # an unknown keyword is named before anything missing
     "P4hex_to_float() got an unexpected keyword argument 'word'"),
    (lambda: lib("joint_limits").JointLimits, (), {"x": 1},
     "JointLimits.__init__() got an unexpected keyword argument 'x'"),
    (lambda: lib("joint_limits").JointLimits, ("a.yaml", "b.yaml", "c.yaml"), {},
     "JointLimits.__init__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: lib("joint_limits").JointLimits().get_chassis_wheel_motors, (), {},
     "JointLimits.get_chassis_wheel_motors() missing 1 required positional argument: 'wheel_position'"),
    (lambda: lib("mast_drive").parse_cia402_state, (), {},
     "parse_cia402_state() missing 1 required positional argument: 'statusword'"),
    (lambda: lib("mast_drive").sdo_write_i32, ("can0", 1, 0x607A, 0, 5), {},
     "sdo_write_i32() missing 1 required positional argument: 'size'"),
    (lambda: lib("mast_drive").DigitalInputState.from_raw, (), {},
     "DigitalInputState.from_raw() missing 1 required positional argument: 'raw'"),
    (lambda: lib("mast_drive").DigitalInputState().channel_active, (1, 2), {},
     "DigitalInputState.channel_active() takes 2 positional arguments but 3 were given"),
    (lambda: lib("sdo_drive").read_um_motor_position, ("can0",), {},
     "read_um_motor_position() missing 1 required positional argument: 'node_id'"),
    (lambda: lib("sdo_drive").stop_um_motor, ("can0", 1, 0.1, 2), {},
     "stop_um_motor() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: lib("sdo_drive").scan_um_motors, ("can0",), {"quick": True},
     "scan_um_motors() got an unexpected keyword argument 'quick'"),
    (lambda: lib("servo_admin").enable_motor, (BUS,), {},
     "enable_motor() missing 1 required positional argument: 'motor_id'"),
    (lambda: lib("servo_admin").set_control_mode, (BUS, 1, "mit", False), {},  # keyword-only given by position
     "set_control_mode() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: lib("servo_admin").parse_control_mode_and_status, (1, [], 2), {},
     "parse_control_mode_and_status() takes 2 positional arguments but 3 were given"),
    (lambda: lib("servo_motion").mit_motion_control, (), {},
     "mit_motion_control() missing 2 required positional arguments: 'bus' and 'motor_id'"),
    (lambda: lib("servo_motion").csp_set_speed_limits, (BUS, 1, 2.0), {},
     "csp_set_speed_limits() takes 2 positional arguments but 3 were given"),
    (lambda: lib("servo_motion").csp_set_speed_limits, (BUS, 1, 2.0), {"current_limit": 1.0},
     "csp_set_speed_limits() takes 2 positional arguments but 3 positional arguments "
     "(and 1 keyword-only argument) were given"),
    (lambda: lib("vr_follow").WeightedMovingFilter, (), {},
     "WeightedMovingFilter.__init__() missing 2 required positional arguments: 'weights' and 'dim'"),
    (lambda: lib("vr_follow").WeightedMovingFilter([1.0], 2).filter, (), {},
     "WeightedMovingFilter.filter() missing 1 required positional argument: 'data'"),
    (lambda: lib("vr_follow").TeleopConfig, ("robot.urdf",), {"x": 1},
     "TeleopConfig.__init__() got an unexpected keyword argument 'x'"),
    (lambda: lib("vr_follow").TeleopInputFrame, (1, 2, 3, 4, 5, 6), {},
     "TeleopInputFrame.__init__() missing 1 required positional argument: 'is_full_speed'"),
    (lambda: lib("vr_follow").DravikTeleopController, (None, None, None, None, None), {},
     "DravikTeleopController.__init__() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda: lib("wheel_geometry").normalize_angle, (), {},
     "normalize_angle() missing 1 required positional argument: 'angle'"),
    (lambda: lib("wheel_geometry").default_module_positions, (0.6, 0.5, 1), {},
     "default_module_positions() takes 2 positional arguments but 3 were given"),
    (lambda: lib("wheel_geometry").SwerveDriveKinematics, (), {"positions": []},
     "SwerveDriveKinematics.__init__() missing 2 required positional arguments: 'steering_min' and 'steering_max'"),
    (lambda: solver().to_module_states, (), {"speeds": None, "angles": []},
     "SwerveDriveKinematics.to_module_states() got an unexpected keyword argument 'angles'"),
    (lambda: solver().to_module_states, (None,), {},
     "SwerveDriveKinematics.to_module_states() missing 1 required positional argument: 'current_angles'"),
    (lambda: lib("wheel_geometry").SwerveDriveKinematics.desaturate_wheel_speeds, ([], 1.0, 2), {},
     "SwerveDriveKinematics.desaturate_wheel_speeds() takes 2 positional arguments but 3 were given"),
    (lambda: lib("zero_finder").LimitDetector, (), {"threshold": 1.0},
     "LimitDetector.__init__() got an unexpected keyword argument 'threshold'"),
    (lambda: lib("zero_finder").LimitDetector().check_limit_reached, (0.0, 0.0), {},
     "LimitDetector.check_limit_reached() missing 1 required positional argument: 'torque'"),
    (lambda: lib("zero_finder").move_to_limit, (BUS, 1), {},
     "move_to_limit() missing 1 required positional argument: 'direction'"),
]


def bad_call_id(case):
    return case[3].split("(")[0] + ": " + case[3].split(") ", 1)[1][:40]


def python_twin(target, qualname):
    """A callable of plain Python with the same parameters as `target` (a function,
    a bound method or a class), which calls its own code object like `target`."""
    if isinstance(target, type):
        function = inspect.getattr_static(target, "__init__")
        function = getattr(function, "__func__", function)
    elif inspect.ismethod(target):
        function = target.__func__
    else:
        function = target
    parts, keyword_only = [], False
    for parameter in inspect.signature(function).parameters.values():
        if parameter.kind is inspect.Parameter.KEYWORD_ONLY and not keyword_only:
            parts.append("*")
            keyword_only = True
        parts.append(parameter.name + ("" if parameter.default is inspect.Parameter.empty else "=None"))
    name = qualname.rsplit(".", 1)[-1]
    namespace = {}
    exec(f"def {name}({', '.join(parts)}):\n    pass\n", namespace)
    twin = namespace[name]
    twin.__qualname__ = qualname
    if isinstance(target, type):
        return type(target.__name__, (), {"__init__": twin})
    if inspect.ismethod(target):
        return types.MethodType(twin, object())
    return twin


def error_text(function, args, kwargs):
    with pytest.raises(TypeError) as raised:
        function(*args, **kwargs)
    return str(raised.value)


@pytest.mark.parametrize("target, args, kwargs, expected", BAD_CALLS, ids=[bad_call_id(c) for c in BAD_CALLS])
def test_bad_calls_raise_the_interpreters_text(target, args, kwargs, expected):
    function = target()
    assert error_text(function, args, kwargs) == expected
    # The same words as Python code of the same signature, on this interpreter
    # (3.9 names a method without its class: "__init__()").
    qualname = expected.split("()", 1)[0]
    twin_text = error_text(python_twin(function, qualname), args, kwargs)
    if sys.version_info < (3, 10):
        expected = expected.replace(qualname + "()", qualname.rsplit(".", 1)[-1] + "()", 1)
    assert twin_text == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda bus, frame_link, console_echo: frame_link.send_extended_frame_no_wait(bus, 0x0300FD01, [1], vrebose=True),
        lambda bus, frame_link, console_echo: frame_link.send_extended_frame_no_wait(bus, 0x0300FD01, [1], True, 1),
        lambda bus, frame_link, console_echo: frame_link.send_extended_frame_with_retry(bus, 0x0300FD01, [1], 2, 0.1,
                                                                                       True, "surplus"),
        lambda bus, frame_link, console_echo: frame_link.send_extended_frame_with_retry(bus, 0x0300FD01,
                                                                                       verbose=True),
        lambda bus, frame_link, console_echo: console_echo.log_output("m", "ERROR", None, "surplus"),
        lambda bus, frame_link, console_echo: console_echo.log_error(message="m", colour="red"),
        lambda bus, frame_link, console_echo: console_echo.log_success(),
    ],
)
def test_bad_calls_send_and_print_nothing(call, bus, capsys):
    from tesvan_driver._lib import console_echo, frame_link

    with pytest.raises(TypeError):
        call(bus, frame_link, console_echo)
    assert bus.sent == []
    assert capsys.readouterr() == ("", "")
