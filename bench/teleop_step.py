"""The step of vr_follow's teleoperation core against the same cycle written with Pinocchio's Python API and NumPy.

Both cores load the test robot (tests/korvel_description) and run the same
teleoperation: a relative-mode session (the left hand engaged and moving on a
loop, the right arm held) and an absolute-mode session after a calibration
(both hands moving so that their targets follow smooth joint loops around a
reachable posture), one control cycle at a time; the measured joints of each cycle are the previous cycle's joint
targets, as a robot that follows its targets would report them. The Python
core uses the reference solver of bench/ik.py. Prints the time per step of
each, the ratio, and the largest difference between their joint targets and
between their target transforms.

    .venv/bin/python bench/teleop_step.py [--cycles N] [--repeats N]
"""

import argparse
import pathlib
import statistics
import sys
import time

import numpy as np
import pinocchio as pin

from tesvan_driver._lib import vr_follow

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from ik import URDF, ReferenceSolver  # noqa: E402  (the reference IK of the solver benchmark)

ARM_JOINTS = [f"korvel_{side}_joint{i}" for side in ("left", "right") for i in range(1, 8)]
POSTURE = np.array([0.3, 0.5, 0.2, -1.0, 0.3, 0.4, 0.1, -0.3, -0.5, -0.2, -1.0, -0.3, 0.4, -0.1])


class ReferenceCore:
    """The teleoperation core's cycle as a user would write it in Python."""

    def __init__(self, config):
        self.config = config
        self.ik_solver = ReferenceSolver(config.urdf_path)
        self.joint_positions = {}
        self.joint_states_received = False
        self.absolute_mode_selected = False
        self.absolute_calibrated = False
        self.relative_left_enabled = False
        self.relative_right_enabled = False
        self.relative_left_reference_robot = None
        self.relative_right_reference_robot = None

    def get_end_effector_transforms(self, q_arm):
        solver = self.ik_solver
        q_full = solver._build_full_configuration(np.asarray(q_arm, dtype=np.float64).flatten())
        pin.framesForwardKinematics(solver.model, solver.data, q_full)
        return (solver.data.oMf[solver.left_ee_id].homogeneous.copy(),
                solver.data.oMf[solver.right_ee_id].homogeneous.copy())

    @staticmethod
    def _now():
        return float(time.monotonic())

    def _stream_active(self, pose):
        if pose is None or pose.timestamp <= 0.0:
            return False
        return (self._now() - pose.timestamp) <= self.config.stream_timeout_sec

    def _resolve_active_mode(self, relative_input, absolute_input):
        if self._stream_active(relative_input.left_pose) or self._stream_active(relative_input.right_pose):
            return "relative"
        absolute = self._stream_active(absolute_input.left_pose) or self._stream_active(absolute_input.right_pose)
        if absolute and self.absolute_mode_selected and self.absolute_calibrated:
            return "absolute"
        return None

    def update_absolute_mode(self, mode_text):
        self.absolute_mode_selected = mode_text.strip().lower() == "absolute"

    def update_joint_states(self, joint_names, joint_positions):
        for name, position in zip(joint_names, joint_positions):
            self.joint_positions[name] = float(position)
        self.joint_states_received = True

    def get_current_joint_positions(self):
        if not self.joint_states_received:
            return None
        values = []
        for name in ARM_JOINTS:
            value = self.joint_positions.get(name)
            if value is None:
                return None
            values.append(float(value))
        return np.array(values, dtype=np.float64)

    @staticmethod
    def _quaternion_to_rotation_matrix(x, y, z, w):
        return np.array([
            [1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y)],
            [2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x)],
            [2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y)],
        ], dtype=np.float64)

    @staticmethod
    def _normalize_rotation(rotation):
        u, _, vt = np.linalg.svd(rotation)
        r = u @ vt
        if np.linalg.det(r) < 0.0:
            u[:, -1] *= -1.0
            r = u @ vt
        return r

    @classmethod
    def _yaw_rotation_from_quaternion(cls, x, y, z, w):
        r = cls._quaternion_to_rotation_matrix(x, y, z, w)
        yaw = np.arctan2(r[0, 2], r[2, 2])
        c, s = np.cos(yaw), np.sin(yaw)
        return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]], dtype=np.float64)

    def calibrate_absolute(self, absolute_input):
        head, left, right = absolute_input.head_pose, absolute_input.left_pose, absolute_input.right_pose
        if head is None or left is None or right is None:
            return False
        p_h, p_l, p_r = (np.array(p.position, dtype=np.float64) for p in (head, left, right))
        self.user_frame_rot = self._yaw_rotation_from_quaternion(*head.orientation_xyzw)
        anchor = p_h + self.user_frame_rot @ self.config.body_anchor_offset
        r_l = self.user_frame_rot.T @ (p_l - anchor)
        r_r = self.user_frame_rot.T @ (p_r - anchor)
        self.body_anchor = anchor + self.user_frame_rot[:, 0] * (0.5 * (r_l[0] + r_r[0]))
        self.left_reference_rel_user = self.user_frame_rot.T @ (p_l - self.body_anchor)
        self.right_reference_rel_user = self.user_frame_rot.T @ (p_r - self.body_anchor)
        self.left_reference_rot = self._quaternion_to_rotation_matrix(*left.orientation_xyzw)
        self.right_reference_rot = self._quaternion_to_rotation_matrix(*right.orientation_xyzw)
        self.left_ee_calib, self.right_ee_calib = self.get_end_effector_transforms(np.zeros(self.ik_solver.nq))
        self.absolute_calibrated = True
        return True

    def _build_absolute_target_transform(self, pose, reference_rel_user, reference_rot, ee_calib, axis, orientation):
        d_user = self.user_frame_rot.T @ (np.asarray(pose.position) - self.body_anchor) - reference_rel_user
        d_robot = self.config.position_scale_xyz * (axis @ d_user)
        target = np.array(ee_calib, dtype=np.float64, copy=True)
        target[:3, 3] = ee_calib[:3, 3] + d_robot
        delta = reference_rot.T @ self._quaternion_to_rotation_matrix(*pose.orientation_xyzw)
        target[:3, :3] = ee_calib[:3, :3] @ self._normalize_rotation(orientation @ delta @ orientation.T)
        return target

    def _step_absolute(self, absolute_input, current_q):
        result = vr_follow.VrFollowStepResult(active_mode="absolute")
        left_active = absolute_input.left_grip > self.config.grip_threshold
        right_active = absolute_input.right_grip > self.config.grip_threshold
        result.left_active, result.right_active = left_active, right_active
        if not (left_active or right_active):
            return result
        left, right = self.get_end_effector_transforms(current_q)
        if left_active and absolute_input.left_pose is not None:
            left = self._build_absolute_target_transform(
                absolute_input.left_pose, self.left_reference_rel_user, self.left_reference_rot, self.left_ee_calib,
                self.config.left_axis_matrix, self.config.left_orientation_matrix)
        if right_active and absolute_input.right_pose is not None:
            right = self._build_absolute_target_transform(
                absolute_input.right_pose, self.right_reference_rel_user, self.right_reference_rot,
                self.right_ee_calib, self.config.right_axis_matrix, self.config.right_orientation_matrix)
        result.target_q = self.ik_solver.solve_ik(left, right, current_q=current_q)[0]
        result.left_target_transform, result.right_target_transform = left, right
        return result

    def _update_relative_enable_state(self, arm, pose, grip, current_q):
        enabled = getattr(self, f"relative_{arm}_enabled")
        if float(grip) > self.config.grip_threshold:
            if enabled or pose is None:
                return
            left, right = self.get_end_effector_transforms(current_q)
            transform = left if arm == "left" else right
            setattr(self, f"relative_{arm}_reference_robot",
                    {"position": transform[:3, 3].copy(), "rotation": transform[:3, :3].copy()})
            setattr(self, f"relative_{arm}_enabled", True)
        else:
            setattr(self, f"relative_{arm}_enabled", False)

    def _build_relative_target_transform(self, pose, reference):
        rotation = self._quaternion_to_rotation_matrix(*pose.orientation_xyzw)
        target = np.eye(4, dtype=np.float64)
        target[:3, :3] = reference["rotation"] @ rotation
        target[:3, 3] = reference["position"] + reference["rotation"] @ np.asarray(pose.position)
        return target

    def _step_relative(self, relative_input, current_q):
        result = vr_follow.VrFollowStepResult(active_mode="relative")
        self._update_relative_enable_state("left", relative_input.left_pose, relative_input.left_grip, current_q)
        self._update_relative_enable_state("right", relative_input.right_pose, relative_input.right_grip, current_q)
        result.left_active = self.relative_left_enabled and self._stream_active(relative_input.left_pose)
        result.right_active = self.relative_right_enabled and self._stream_active(relative_input.right_pose)
        if not (result.left_active or result.right_active):
            return result
        left, right = self.get_end_effector_transforms(current_q)
        if result.left_active and relative_input.left_pose is not None and self.relative_left_reference_robot:
            left = self._build_relative_target_transform(relative_input.left_pose, self.relative_left_reference_robot)
        if result.right_active and relative_input.right_pose is not None and self.relative_right_reference_robot:
            right = self._build_relative_target_transform(relative_input.right_pose,
                                                          self.relative_right_reference_robot)
        result.target_q = self.ik_solver.solve_ik(left, right, current_q=current_q)[0]
        result.left_target_transform, result.right_target_transform = left, right
        return result

    def step(self, relative_input, absolute_input):
        result = vr_follow.VrFollowStepResult(active_mode=self._resolve_active_mode(relative_input, absolute_input))
        if result.active_mode is None:
            return result
        current_q = self.get_current_joint_positions()
        if current_q is None:
            result.waiting_for_joint_states = True
            return result
        if result.active_mode == "relative":
            return self._step_relative(relative_input, current_q)
        return self._step_absolute(absolute_input, current_q)


def quaternion(roll, pitch, yaw):
    """x, y, z, w of the rotation roll about X, then pitch about Y, then yaw about Z (fixed axes)."""
    cr, sr, cp, sp, cy, sy = (f(a / 2) for a in (roll, pitch, yaw) for f in (np.cos, np.sin))
    return (sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
            cr * cp * cy + sr * sp * sy)


def relative_frame(cycle):
    phase = 2.0 * np.pi * cycle / 200.0
    stamp = time.monotonic()
    left = vr_follow.PoseInput(np.array([0.04 * np.sin(phase), 0.03 * (1 - np.cos(phase)), 0.02 * np.sin(2 * phase)]),
                               quaternion(0.2 * np.sin(phase), 0.1 * np.sin(phase), 0.0), stamp)
    right = vr_follow.PoseInput(np.zeros(3), (0.0, 0.0, 0.0, 1.0), stamp)
    no_pose = vr_follow.AbsoluteTeleopInputFrame(None, None, None, 0.0, 0.0, 0.0, 0.0, False)
    return vr_follow.RelativeTeleopInputFrame(left, right, 0.9, 0.1, 0.0, 0.0), no_pose


HEAD = np.array([0.0, 1.6, 0.0])
CALIBRATION_HANDS = (np.array([-0.2, 1.0, -0.3]), np.array([0.2, 1.0, -0.3]))
CALIBRATION_TURNS = (quaternion(0.0, 0.0, 0.1), quaternion(0.0, 0.0, -0.1))


def no_pose_frames():
    return (vr_follow.RelativeTeleopInputFrame(None, None, 0.0, 0.0, 0.0, 0.0),
            vr_follow.AbsoluteTeleopInputFrame(None, None, None, 0.0, 0.0, 0.0, 0.0, False))


def calibration_frame():
    stamp = time.monotonic()
    head = vr_follow.PoseInput(HEAD, quaternion(0.0, 0.3, 0.0), stamp)
    left, right = (vr_follow.PoseInput(p, q, stamp) for p, q in zip(CALIBRATION_HANDS, CALIBRATION_TURNS))
    return vr_follow.AbsoluteTeleopInputFrame(head, left, right, 0.0, 0.0, 0.0, 0.0, False)


def absolute_hand_path(cycles):
    """Hand poses whose absolute targets are the end-effector poses of joints moving on smooth loops around a
    reachable posture (the calibration's own zero configuration is a stretched, singular one)."""
    core = vr_follow.PinocchioVrFollow(vr_follow.TeleopConfig(str(URDF)))
    core.calibrate_absolute(calibration_frame())
    config = core.config
    hands = []
    for cycle in range(cycles):
        phase = 2.0 * np.pi * cycle / 250.0
        targets = core.ik_solver.get_end_effector_transforms(POSTURE + 0.25 * np.sin(phase + np.arange(14) * 0.7))
        poses = []
        for side, target in zip(("left", "right"), targets):
            calib = getattr(core, f"{side}_ee_calib")
            axis = getattr(config, f"{side}_axis_matrix")
            orientation = getattr(config, f"{side}_orientation_matrix")
            d_user = np.linalg.solve(axis, (target[:3, 3] - calib[:3, 3]) / config.position_scale_xyz)
            position = core.body_anchor + core.user_frame_rot @ (getattr(core, f"{side}_reference_rel_user") + d_user)
            delta = orientation.T @ (calib[:3, :3].T @ target[:3, :3]) @ orientation
            q = pin.Quaternion(getattr(core, f"{side}_reference_rot") @ delta)
            poses.append((position, (q.x, q.y, q.z, q.w)))
        hands.append(poses)
    return hands


def run(core, mode, cycles, hands):
    """Steps the core cycle by cycle; returns its results and the time of each step."""
    core.update_joint_states(ARM_JOINTS, POSTURE)
    if mode == "absolute":
        core.update_absolute_mode("absolute")
        core.calibrate_absolute(calibration_frame())
    results, times = [], []
    for cycle in range(cycles):
        if mode == "relative":
            relative_input, absolute_input = relative_frame(cycle)
        else:
            stamp = time.monotonic()
            relative_input, absolute_input = no_pose_frames()
            (left, left_q), (right, right_q) = hands[cycle]
            absolute_input = vr_follow.AbsoluteTeleopInputFrame(
                vr_follow.PoseInput(HEAD, quaternion(0.0, 0.3, 0.0), stamp), vr_follow.PoseInput(left, left_q, stamp),
                vr_follow.PoseInput(right, right_q, stamp), 0.9, 0.9, 0.0, 0.0, False)
        start = time.perf_counter()
        result = core.step(relative_input, absolute_input)
        times.append(time.perf_counter() - start)
        assert result.active_mode == mode and result.target_q is not None, result
        results.append(result)
        core.update_joint_states(ARM_JOINTS, result.target_q)
    return results, times


def largest_difference(native, reference, field):
    return max(float(np.max(np.abs(getattr(a, field) - getattr(b, field)))) for a, b in zip(native, reference))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=400, help="control cycles per run (default 400)")
    parser.add_argument("--repeats", type=int, default=5, help="runs of each core; the fastest counts (default 5)")
    args = parser.parse_args()

    config = vr_follow.TeleopConfig(str(URDF))
    print(f"PinocchioVrFollow.step on {URDF.parent.parent.name} ({args.cycles} cycles, best of {args.repeats} runs)")
    hands = absolute_hand_path(args.cycles)
    for mode in ("relative", "absolute"):
        native_times, reference_times = [], []
        for _ in range(args.repeats):
            native, times = run(vr_follow.PinocchioVrFollow(config), mode, args.cycles, hands)
            native_times.append(statistics.mean(times))
            reference, times = run(ReferenceCore(config), mode, args.cycles, hands)
            reference_times.append(statistics.mean(times))
        q_difference = largest_difference(native, reference, "target_q")
        transform_difference = max(largest_difference(native, reference, "left_target_transform"),
                                   largest_difference(native, reference, "right_target_transform"))
        native_time, reference_time = min(native_times), min(reference_times)
        print(f"{mode} mode")
        print(f"  vr_follow (C++, Pinocchio C++)      {native_time * 1e6:9.1f} us per step")
        print(f"  reference (Pinocchio Python, NumPy) {reference_time * 1e6:9.1f} us per step")
        print(f"  ratio                               {reference_time / native_time:9.1f}x")
        print(f"  largest difference: target_q {q_difference:.3e} rad, target transforms {transform_difference:.3e}")


if __name__ == "__main__":
    main()
