"""The joint motor and bus modules document themselves: what each module
looks up at call time, a docstring on every public callable, and the motor
selector wherever a call takes one."""

import inspect

import pytest

from test_module_docs import public_callables
from tesvan_driver._lib import bus_setup, joint_limits, servo_admin, servo_motion, zero_finder

MODULES = [joint_limits, servo_admin, servo_motion, zero_finder, bus_setup]

# A few of the seams that each module resolves when called, not at import.
SEAMS = {
    joint_limits: ["yaml", "os", "config"],
    servo_admin: ["send_extended_frame_main", "log_output", "motor_conf", "time"],
    servo_motion: ["motor_conf", "servo_admin", "frame_link", "console_echo", "time"],
    zero_finder: ["servo_admin", "servo_motion", "log_output", "LimitDetector", "time"],
    bus_setup: ["subprocess", "os", "time", "log_output"],
}

SELECTOR = ["component_type", "side", "motor_model"]


def own_public_callables(module):
    """The callables a module defines itself, class constructors included (neighbours it
    re-exports are documented in their own modules)."""
    return list(public_callables(module, with_init=True))


CALLABLES = [
    pytest.param(function, id=module.__name__.rsplit(".", 1)[1] + "." + name)
    for module in MODULES
    for name, function in own_public_callables(module)
]


def takes_selector(function):
    try:
        parameters = inspect.signature(function).parameters
    except (TypeError, ValueError):
        return False
    return "motor_model" in parameters


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_module_docstring_names_its_late_bound_seams(module):
    doc = module.__doc__ or ""
    assert "call time" in doc
    missing = [seam for seam in SEAMS[module] if seam not in doc]
    assert not missing, missing


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_each_module_has_public_callables_to_check(module):
    assert own_public_callables(module)


@pytest.mark.parametrize("function", CALLABLES)
def test_public_callable_has_a_docstring(function):
    # Its own, not one inherited from object.
    assert (function.__doc__ or "").strip()


@pytest.mark.parametrize("function", [p for p in CALLABLES if takes_selector(p.values[0])])
def test_a_call_that_takes_a_motor_selector_documents_it(function):
    missing = [word for word in SELECTOR if word not in function.__doc__]
    assert not missing, missing


def test_the_motion_and_status_commands_are_among_the_selector_checks():
    checked = {p.id for p in CALLABLES if takes_selector(p.values[0])}
    expected = {
        "servo_motion." + name
        for name in ("mit_motion_control", "mit_motion_control_simple", "mit_velocity_control", "mit_torque_control",
                     "mit_move_to_zero", "mit_move_to_zero_all", "csp_set_speed_limits", "csp_motion_control",
                     "csp_move_to_flowwork")
    } | {"servo_admin.get_motor_status_readonly", "servo_admin.parse_motor_feedback", "servo_admin.set_motor_zero",
         "zero_finder.auto_calibrate_zero", "joint_limits.JointLimits.get_motor_config"}
    assert expected <= checked, expected - checked


@pytest.mark.parametrize("module", [servo_motion, servo_admin, zero_finder, joint_limits], ids=lambda m: m.__name__)
def test_module_docstring_explains_the_motor_selector(module):
    doc = module.__doc__
    for word in SELECTOR + ['"arm"', '"left"', '"RS04"']:
        assert word in doc
