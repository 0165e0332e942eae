"""vr_follow: the teleoperation records and TeleopConfig, through the Python API; and the declared
field types of every record class of the package."""

import dataclasses
import importlib
import math
import typing
from typing import Optional, Sequence

import numpy as np
import pytest

from tesvan_driver._lib import mast_drive, vr_follow, wheel_geometry

URDF = "korvel_description/urdf/korvel.urdf"


def test_classes_are_defined_in_order():
    names = [name for name, value in vars(vr_follow).items()
             if isinstance(value, type) and value.__module__ == vr_follow.__name__]
    assert names == [
        "WeightedMovingFilter", "KorvelIKSolver", "RelativePose", "PoseInput", "TeleopInputFrame",
        "RelativeTeleopInputFrame", "AbsoluteTeleopInputFrame", "TeleopConfig", "TeleopStepResult",
        "VrFollowStepResult", "PinocchioVrFollow", "DravikTeleopController",
    ]


@pytest.mark.parametrize("record, fields", [
    ("RelativePose", ["position", "orientation_xyzw", "timestamp"]),
    ("PoseInput", ["position", "orientation_xyzw", "timestamp"]),
    ("RelativeTeleopInputFrame", ["left_pose", "right_pose", "left_grip", "right_grip", "left_trigger",
                                  "right_trigger"]),
    ("AbsoluteTeleopInputFrame", ["head_pose", "left_pose", "right_pose", "left_grip", "right_grip",
                                  "left_trigger", "right_trigger", "mode_selected"]),
    ("VrFollowStepResult", ["active_mode", "target_q", "left_active", "right_active", "waiting_for_joint_states",
                            "calibration_required", "error", "left_target_transform", "right_target_transform"]),
])
def test_field_records_declare_their_fields_in_order(record, fields):
    cls = getattr(vr_follow, record)
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert cls.__module__ == vr_follow.__name__


# Every record class of the package with its fields' declared types, in field order.
OPTIONAL_POSE = Optional[vr_follow.PoseInput]
RECORD_TYPES = [
    (vr_follow.RelativePose, {"position": Sequence[float], "orientation_xyzw": Sequence[float], "timestamp": float}),
    (vr_follow.PoseInput, {"position": np.ndarray, "orientation_xyzw": Sequence[float], "timestamp": float}),
    (vr_follow.RelativeTeleopInputFrame, {
        "left_pose": OPTIONAL_POSE, "right_pose": OPTIONAL_POSE, "left_grip": float, "right_grip": float,
        "left_trigger": float, "right_trigger": float}),
    (vr_follow.AbsoluteTeleopInputFrame, {
        "head_pose": OPTIONAL_POSE, "left_pose": OPTIONAL_POSE, "right_pose": OPTIONAL_POSE, "left_grip": float,
        "right_grip": float, "left_trigger": float, "right_trigger": float, "mode_selected": bool}),
    (vr_follow.VrFollowStepResult, {
        "active_mode": Optional[str], "target_q": Optional[np.ndarray], "left_active": bool, "right_active": bool,
        "waiting_for_joint_states": bool, "calibration_required": bool, "error": Optional[str],
        "left_target_transform": Optional[np.ndarray], "right_target_transform": Optional[np.ndarray]}),
    (wheel_geometry.ChassisSpeeds, {"vx": float, "vy": float, "omega": float}),
    (wheel_geometry.SwerveModuleState, {"speed": float, "angle": float}),
    (wheel_geometry.ModulePosition, {"x": float, "y": float}),
    (mast_drive.DigitalInputState, {"raw": int, "cia_not": bool, "cia_pot": bool, "cia_home": bool,
                                    "si_levels": tuple}),
]
MODULES = ["bus_setup", "console_echo", "frame_link", "joint_limits", "mast_drive", "sdo_drive", "servo_admin",
           "servo_motion", "vr_follow", "wheel_geometry", "zero_finder"]


@pytest.mark.parametrize("record, declared", RECORD_TYPES, ids=lambda value: getattr(value, "__name__", ""))
def test_record_annotations_resolve_to_the_declared_types(record, declared):
    hints = typing.get_type_hints(record)
    assert hints == declared and list(hints) == list(declared)
    fields = dataclasses.fields(record)
    assert [f.name for f in fields] == list(declared)
    assert [f.type for f in fields] == list(declared.values())


def test_every_record_class_of_the_package_is_listed():
    namespaces = [vars(importlib.import_module("tesvan_driver._lib." + name)) for name in MODULES]
    records = {value for namespace in namespaces for value in namespace.values()
               if isinstance(value, type) and dataclasses.is_dataclass(value)}
    assert records == {record for record, _ in RECORD_TYPES}


def test_field_records_store_values_unchanged_by_position_or_name():
    position = [1, 2, 3]
    pose = vr_follow.PoseInput(position, (0, 0, 0, 1), timestamp=5)
    assert pose.position is position and pose.timestamp == 5 and isinstance(pose.timestamp, int)
    assert pose == vr_follow.PoseInput(position=position, orientation_xyzw=(0, 0, 0, 1), timestamp=5)
    assert pose != vr_follow.PoseInput(position, (0, 0, 0, 1), 6)
    assert repr(pose) == "PoseInput(position=[1, 2, 3], orientation_xyzw=(0, 0, 0, 1), timestamp=5)"
    pose.timestamp = 7.5  # mutable
    assert pose.timestamp == 7.5
    assert vr_follow.RelativePose([0, 0, 0], [0, 0, 0, 1]).timestamp == 0.0


@pytest.mark.parametrize("build", [
    lambda: vr_follow.PoseInput([0, 0, 0], [0, 0, 0, 1]),
    lambda: vr_follow.RelativePose([0, 0, 0]),
    lambda: vr_follow.RelativePose([0, 0, 0], [0, 0, 0, 1], 1.0, 2.0),
    lambda: vr_follow.RelativePose([0, 0, 0], [0, 0, 0, 1], stamp=1.0),
    lambda: vr_follow.RelativeTeleopInputFrame(None, None, 0.0, 0.0, 0.0),
    lambda: vr_follow.AbsoluteTeleopInputFrame(None, None, None, 0.0, 0.0, 0.0, 0.0),
    lambda: vr_follow.TeleopInputFrame(None, None, 0.0, 0.0, 0.0, 0.0),
    lambda: vr_follow.TeleopInputFrame(None, None, 0.0, 0.0, 0.0, 0.0, False, True),
    lambda: vr_follow.TeleopStepResult(1),
])
def test_bad_argument_lists_raise_type_error(build):
    with pytest.raises(TypeError):
        build()


def test_step_result_defaults():
    r = vr_follow.VrFollowStepResult()
    assert (r.active_mode, r.target_q, r.error, r.left_target_transform, r.right_target_transform) == (None,) * 5
    assert (r.left_active, r.right_active, r.waiting_for_joint_states, r.calibration_required) == (False,) * 4
    assert r == vr_follow.VrFollowStepResult()


def test_teleop_step_result_initial_attributes_and_own_lists():
    a, b = vr_follow.TeleopStepResult(), vr_follow.TeleopStepResult()
    assert list(vars(a)) == [
        "waiting_for_poses", "should_publish_left", "should_publish_right", "left_command", "right_command",
        "ik_time_ms", "error", "left_target_transform", "right_target_transform", "left_current_transform",
        "right_current_transform", "left_link4_target", "right_link4_target",
    ]
    assert vars(a) == {**dict.fromkeys(vars(a), None), "waiting_for_poses": False, "should_publish_left": False,
                       "should_publish_right": False, "left_command": [], "right_command": [], "ik_time_ms": 0.0}
    a.left_command.append(1.0)
    assert b.left_command == [] and a.right_command == [] and a.left_command is not a.right_command


def test_teleop_input_frame_converts_grips_triggers_and_speed_flag():
    pose = vr_follow.RelativePose([0, 0, 0], [0, 0, 0, 1])
    f = vr_follow.TeleopInputFrame(pose, None, 1, 0, np.float32(0.5), True, None)
    assert list(vars(f)) == ["left_pose", "right_pose", "left_grip", "right_grip", "left_trigger", "right_trigger",
                             "is_full_speed"]
    assert f.left_pose is pose and f.right_pose is None
    assert [type(v) for v in (f.left_grip, f.right_grip, f.left_trigger, f.right_trigger)] == [float] * 4
    assert (f.left_grip, f.right_grip, f.left_trigger, f.right_trigger) == (1.0, 0.0, 0.5, 1.0)
    assert f.is_full_speed is False
    assert vr_follow.TeleopInputFrame(None, None, 0, 0, 0, 0, is_full_speed="yes").is_full_speed is True


@pytest.mark.parametrize("grip", ["0.9", None, [1.0]])
def test_teleop_input_frame_refuses_a_grip_that_is_no_number(grip):
    with pytest.raises(TypeError):
        vr_follow.TeleopInputFrame(None, None, grip, 0.0, 0.0, 0.0, False)


# --- TeleopConfig ----------------------------------------------------------------------------


AXIS = [[0, 0, -1], [-1, 0, 0], [0, 1, 0]]


def test_config_defaults():
    c = vr_follow.TeleopConfig(URDF)
    expected = {
        "urdf_path": URDF, "constraint_mode": "joint", "use_link4_ext": True, "grip_threshold": 0.5,
        "slow_max_step_deg": 3.0, "fast_max_step_deg": 0.0, "resync_threshold_deg": 5.0, "ik_iterations": 3,
        "sync_joint_states_each_cycle": True, "joint3_regularization_weight": 0.05,
        "joint4_regularization_weight": 0.12, "link4_task_weight": 0.25, "joint_regularization_weight": 0.2,
        "print_performance": False, "enable_placo_viewer": False,
    }
    assert list(vars(c)) == list(expected) + [
        "body_anchor_offset", "position_scale_xyz", "left_axis_matrix", "right_axis_matrix",
        "left_orientation_matrix", "right_orientation_matrix", "stream_timeout_sec"]
    for name, value in expected.items():
        assert getattr(c, name) == value and type(getattr(c, name)) is type(value), name
    arrays = {"body_anchor_offset": [0.0, -0.18, 0.08], "position_scale_xyz": [1.0, 1.0, 0.9],
              "left_axis_matrix": AXIS, "right_axis_matrix": AXIS, "left_orientation_matrix": np.eye(3),
              "right_orientation_matrix": np.eye(3)}
    for name, value in arrays.items():
        array = getattr(c, name)
        assert isinstance(array, np.ndarray) and array.dtype == np.float64
        np.testing.assert_array_equal(array, value)
    assert c.stream_timeout_sec == 0.3
    other = vr_follow.TeleopConfig(URDF)
    other.left_axis_matrix[0, 0] = 5.0
    assert c.left_axis_matrix[0, 0] == 0.0 and c.left_axis_matrix is not c.right_axis_matrix


def test_config_converts_settings():
    shared = np.eye(3)
    c = vr_follow.TeleopConfig(URDF, "cartesian", None, 1, 2, 3, 4, 2.9, 0, 1, 1, 1, 1, "x", [],
                               position_scale_xyz=(2, 2, 2), left_axis_matrix=shared,
                               right_orientation_matrix=[[1, 0], [0, 1]], stream_timeout_sec=1)
    assert c.use_link4_ext is False and c.sync_joint_states_each_cycle is False
    assert c.print_performance is True and c.enable_placo_viewer is False
    assert c.grip_threshold == 1.0 and type(c.grip_threshold) is float
    assert c.ik_iterations == 2 and type(c.ik_iterations) is int
    assert vr_follow.TeleopConfig(URDF, ik_iterations=-2.9).ik_iterations == -2
    assert c.position_scale_xyz.dtype == np.float64 and list(c.position_scale_xyz) == [2.0, 2.0, 2.0]
    assert c.left_axis_matrix is shared
    assert c.right_orientation_matrix.shape == (2, 2)
    assert c.stream_timeout_sec == 1.0 and type(c.stream_timeout_sec) is float


@pytest.mark.parametrize("kwargs, message", [
    ({"urdf_path": None}, "Argument 'urdf_path' has incorrect type (expected str, got NoneType)"),
    ({"urdf_path": 3}, "Argument 'urdf_path' has incorrect type (expected str, got int)"),
    ({"urdf_path": URDF, "constraint_mode": b"joint"},
     "Argument 'constraint_mode' has incorrect type (expected str, got bytes)"),
    ({"urdf_path": URDF, "ik_iterations": "3"}, "Argument 'ik_iterations' has incorrect type (expected int, got str)"),
])
def test_config_type_error_texts(kwargs, message):
    with pytest.raises(TypeError) as error:
        vr_follow.TeleopConfig(**kwargs)
    assert str(error.value) == message


@pytest.mark.parametrize("build, error", [
    (lambda: vr_follow.TeleopConfig(), TypeError),
    (lambda: vr_follow.TeleopConfig(URDF, grip_threshold="0.5"), TypeError),
    (lambda: vr_follow.TeleopConfig(URDF, colour=1), TypeError),
    (lambda: vr_follow.TeleopConfig(URDF, urdf_path=URDF), TypeError),
    (lambda: vr_follow.TeleopConfig(*([URDF] + [None] * 22)), TypeError),
    (lambda: vr_follow.TeleopConfig(URDF, ik_iterations=math.nan), ValueError),
    (lambda: vr_follow.TeleopConfig(URDF, body_anchor_offset=["a", 1, 2]), ValueError),
])
def test_config_refusals(build, error):
    with pytest.raises(error):
        build()
