"""VR teleoperation of the two 7-joint arms: the dual-arm IK solver, the teleoperation core and its facade."""

import os
import time as time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path as Path
from types import ModuleType
from typing import Any, TypeVar

import numpy
from numpy.typing import ArrayLike, NDArray
from typing_extensions import TypeAlias

# The module's NumPy, under the name it holds it by.
np = numpy

# Pinocchio ships no type information of its own.
pin: ModuleType
RobotWrapper: Any

_Vector: TypeAlias = NDArray[np.float64]
# A 4x4 homogeneous transform.
_Transform: TypeAlias = NDArray[np.float64]
_Sample = TypeVar("_Sample")

class WeightedMovingFilter:
    weights: _Vector
    window_size: int
    dim: int
    buffer: list[_Vector]
    def __init__(self, weights: Sequence[float], dim: int) -> None: ...
    # The sample itself until the window is full, then the weighted average.
    def filter(self, data: _Sample) -> _Sample | _Vector: ...
    def reset(self) -> None: ...

class KorvelIKSolver:
    urdf_path: str
    left_ee_frame: str
    right_ee_frame: str
    robot: Any
    model: Any
    data: Any
    arm_joint_names: list[str]
    arm_joint_ids: list[int]
    arm_q_indices: NDArray[np.int64]
    arm_v_indices: NDArray[np.int64]
    nq: int
    left_ee_id: int
    right_ee_id: int
    _neutral_q: _Vector
    _zero_v: _Vector
    q_lower: _Vector
    q_upper: _Vector
    max_iterations: int
    position_weight: float
    rotation_weight: float
    damping: float
    step_size: float
    error_tolerance: float
    q_filter: WeightedMovingFilter
    tauff_filter: WeightedMovingFilter
    q_last: _Vector
    def __init__(
        self,
        urdf_path: str | os.PathLike[str],
        left_ee_frame: str = "korvel_left_link7_pico",
        right_ee_frame: str = "korvel_right_link7_pico",
    ) -> None: ...
    @staticmethod
    def _build_robot_wrapper(urdf_path: str) -> Any: ...
    @staticmethod
    def _to_se3(transform: ArrayLike) -> Any: ...
    # (left, right) 4x4 transforms at the 14 arm joints, or at the last solution.
    def get_end_effector_transforms(self, q_arm: ArrayLike | None = None) -> tuple[_Transform, _Transform]: ...
    def reset(self) -> None: ...
    def _build_full_configuration(self, q_arm: ArrayLike) -> _Vector: ...
    def _build_full_velocity(self, dq_arm: ArrayLike | None = None) -> _Vector: ...
    def _weighted_error_and_jacobian(
        self, q_arm: ArrayLike, left_target: Any, right_target: Any
    ) -> tuple[_Vector, NDArray[np.float64]]: ...
    # The wrists are 4x4 transforms (or 16 values row by row); returns (q_arm, tau_arm).
    def solve_ik(
        self,
        left_wrist: ArrayLike,
        right_wrist: ArrayLike,
        current_q: ArrayLike | None = None,
        current_dq: ArrayLike | None = None,
    ) -> tuple[_Vector, _Vector]: ...

@dataclass
class RelativePose:
    position: Sequence[float]
    orientation_xyzw: Sequence[float]
    timestamp: float = 0.0

@dataclass
class PoseInput:
    position: _Vector
    orientation_xyzw: Sequence[float]
    timestamp: float

class TeleopInputFrame:
    left_pose: RelativePose | None
    right_pose: RelativePose | None
    left_grip: float
    right_grip: float
    left_trigger: float
    right_trigger: float
    is_full_speed: bool
    def __init__(
        self,
        left_pose: RelativePose | None,
        right_pose: RelativePose | None,
        left_grip: float,
        right_grip: float,
        left_trigger: float,
        right_trigger: float,
        is_full_speed: object,
    ) -> None: ...

@dataclass
class RelativeTeleopInputFrame:
    left_pose: PoseInput | None
    right_pose: PoseInput | None
    left_grip: float
    right_grip: float
    left_trigger: float
    right_trigger: float

@dataclass
class AbsoluteTeleopInputFrame:
    head_pose: PoseInput | None
    left_pose: PoseInput | None
    right_pose: PoseInput | None
    left_grip: float
    right_grip: float
    left_trigger: float
    right_trigger: float
    mode_selected: bool

class TeleopConfig:
    urdf_path: str
    constraint_mode: str
    use_link4_ext: bool
    grip_threshold: float
    slow_max_step_deg: float
    fast_max_step_deg: float
    resync_threshold_deg: float
    ik_iterations: int
    sync_joint_states_each_cycle: bool
    joint3_regularization_weight: float
    joint4_regularization_weight: float
    link4_task_weight: float
    joint_regularization_weight: float
    print_performance: bool
    enable_placo_viewer: bool
    body_anchor_offset: _Vector
    position_scale_xyz: _Vector
    left_axis_matrix: NDArray[np.float64]
    right_axis_matrix: NDArray[np.float64]
    left_orientation_matrix: NDArray[np.float64]
    right_orientation_matrix: NDArray[np.float64]
    stream_timeout_sec: float
    def __init__(
        self,
        urdf_path: str,
        constraint_mode: str = "joint",
        use_link4_ext: object = True,
        grip_threshold: float = 0.5,
        slow_max_step_deg: float = 3.0,
        fast_max_step_deg: float = 0.0,
        resync_threshold_deg: float = 5.0,
        ik_iterations: int = 3,
        sync_joint_states_each_cycle: object = True,
        joint3_regularization_weight: float = 0.05,
        joint4_regularization_weight: float = 0.12,
        link4_task_weight: float = 0.25,
        joint_regularization_weight: float = 0.2,
        print_performance: object = False,
        enable_placo_viewer: object = False,
        body_anchor_offset: ArrayLike | None = None,
        position_scale_xyz: ArrayLike | None = None,
        left_axis_matrix: ArrayLike | None = None,
        right_axis_matrix: ArrayLike | None = None,
        left_orientation_matrix: ArrayLike | None = None,
        right_orientation_matrix: ArrayLike | None = None,
        stream_timeout_sec: float = 0.3,
    ) -> None: ...

class TeleopStepResult:
    waiting_for_poses: bool
    should_publish_left: bool
    should_publish_right: bool
    left_command: list[float]
    right_command: list[float]
    ik_time_ms: float
    error: str | None
    left_target_transform: _Transform | None
    right_target_transform: _Transform | None
    left_current_transform: _Transform | None
    right_current_transform: _Transform | None
    left_link4_target: _Transform | None
    right_link4_target: _Transform | None
    def __init__(self) -> None: ...

@dataclass
class VrFollowStepResult:
    active_mode: str | None = None
    target_q: _Vector | None = None
    left_active: bool = False
    right_active: bool = False
    waiting_for_joint_states: bool = False
    calibration_required: bool = False
    error: str | None = None
    left_target_transform: _Transform | None = None
    right_target_transform: _Transform | None = None

class PinocchioVrFollow:
    config: TeleopConfig
    ik_solver: KorvelIKSolver
    joint_positions: dict[str, float]
    joint_states_received: bool
    absolute_mode_selected: bool
    absolute_mode_text: str
    absolute_calibrated: bool
    body_anchor: _Vector | None
    user_frame_rot: NDArray[np.float64] | None
    left_reference_rel_user: _Vector | None
    right_reference_rel_user: _Vector | None
    left_reference_rot: NDArray[np.float64] | None
    right_reference_rot: NDArray[np.float64] | None
    left_ee_calib: _Transform | None
    right_ee_calib: _Transform | None
    relative_left_enabled: bool
    relative_right_enabled: bool
    # {"position": 3 values, "rotation": 3x3 matrix} captured when the arm engaged.
    relative_left_reference_robot: dict[str, Any] | None
    relative_right_reference_robot: dict[str, Any] | None
    def __init__(self, config: TeleopConfig) -> None: ...
    @staticmethod
    def _now() -> float: ...
    def _stream_active(self, pose: PoseInput | None) -> bool: ...
    def _resolve_active_mode(
        self, relative_input: RelativeTeleopInputFrame, absolute_input: AbsoluteTeleopInputFrame
    ) -> str | None: ...
    def update_absolute_mode(self, mode_text: str) -> None: ...
    def update_joint_states(self, joint_names: Sequence[str], joint_positions: Sequence[float]) -> None: ...
    def get_current_joint_positions(self) -> _Vector | None: ...
    @staticmethod
    def _quaternion_to_rotation_matrix(qx: float, qy: float, qz: float, qw: float) -> NDArray[np.float64]: ...
    @staticmethod
    def _normalize_rotation(rotation: ArrayLike) -> NDArray[np.float64]: ...
    @staticmethod
    def _yaw_rotation_from_quaternion(qx: float, qy: float, qz: float, qw: float) -> NDArray[np.float64]: ...
    def calibrate_absolute(self, absolute_input: AbsoluteTeleopInputFrame) -> bool: ...
    def _build_absolute_target_transform(
        self,
        pose: PoseInput,
        reference_rel_user: ArrayLike,
        reference_rot: ArrayLike,
        ee_calib: ArrayLike,
        axis_matrix: ArrayLike,
        orientation_matrix: ArrayLike,
    ) -> _Transform: ...
    def _compute_absolute_targets(
        self,
        absolute_input: AbsoluteTeleopInputFrame,
        *,
        left_active: object,
        right_active: object,
        current_q: ArrayLike | None,
    ) -> tuple[_Transform, _Transform]: ...
    def _step_absolute(self, absolute_input: AbsoluteTeleopInputFrame, current_q: ArrayLike) -> VrFollowStepResult: ...
    def _update_relative_enable_state(
        self, arm: str, pose: PoseInput | None, grip: float, current_q: ArrayLike
    ) -> None: ...
    def _build_relative_target_transform(self, pose: PoseInput, reference: Mapping[str, Any]) -> _Transform: ...
    def _step_relative(self, relative_input: RelativeTeleopInputFrame, current_q: ArrayLike) -> VrFollowStepResult: ...
    def step(
        self, relative_input: RelativeTeleopInputFrame, absolute_input: AbsoluteTeleopInputFrame
    ) -> VrFollowStepResult: ...
    def compute_absolute_capture_targets(
        self, absolute_input: AbsoluteTeleopInputFrame
    ) -> tuple[_Transform, _Transform] | None: ...

class DravikTeleopController:
    config: TeleopConfig
    core: PinocchioVrFollow
    left_joint_names: list[str]
    right_joint_names: list[str]
    joint_positions: dict[str, float]
    joint_states_received: bool
    # The three log callbacks are accepted and not used.
    def __init__(
        self,
        config: TeleopConfig,
        log_info: Callable[..., object] | None = None,
        log_warn: Callable[..., object] | None = None,
        log_error: Callable[..., object] | None = None,
    ) -> None: ...
    def update_joint_states(self, joint_names: Sequence[str], joint_positions: Sequence[float]) -> None: ...
    @staticmethod
    def _relative_pose_to_pose_input(pose: RelativePose | None) -> PoseInput | None: ...
    def step(self, frame: TeleopInputFrame) -> TeleopStepResult: ...
