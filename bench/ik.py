"""solve_ik of vr_follow against the same solver written with Pinocchio's Python API and NumPy.

Both solvers load a robot description and solve the same sequence of wrist
targets, a teleoperation-like path of both hands, one control cycle at a time:
the measured joints of each cycle are the previous cycle's joint output, as a
robot that follows its targets would report them. Prints, per description, the
time per solve of each, the ratio, and the largest difference between their
joint outputs and between their torque outputs.

By default both test robots of tests/korvel_description are measured: the small
one and the extended one, whose extra joints (lift, torso pitch, head, fingers,
wheel modules) lie outside the two arm chains.

    .venv/bin/python bench/ik.py [--urdf PATH ...] [--cycles N] [--repeats N]
"""

import argparse
import pathlib
import statistics
import time

import numpy as np
import pinocchio as pin

from tesvan_driver._lib import vr_follow

DESCRIPTIONS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "korvel_description" / "urdf"
URDF = DESCRIPTIONS / "korvel.urdf"
URDFS = [URDF, DESCRIPTIONS / "korvel_extended.urdf"]


class ReferenceFilter:
    """The moving-average filter as plain Python and NumPy."""

    def __init__(self, weights, dim):
        self.weights = np.array(weights, dtype=np.float64)
        self.weights = self.weights / np.sum(self.weights)
        self.window_size = len(weights)
        self.dim = dim
        self.buffer = []

    def filter(self, data):
        self.buffer.append(np.array(data, dtype=np.float64))
        if len(self.buffer) > self.window_size:
            self.buffer.pop(0)
        if len(self.buffer) < self.window_size:
            return data
        result = np.zeros(self.dim)
        for i in range(self.window_size):
            result += self.weights[i] * self.buffer[-(i + 1)]
        return result


class ReferenceSolver:
    """The dual-arm damped least-squares solver as a user would write it in Python."""

    def __init__(self, urdf_path, left_ee_frame="korvel_left_link7_pico", right_ee_frame="korvel_right_link7_pico"):
        self.robot = pin.RobotWrapper.BuildFromURDF(str(urdf_path))
        self.model = self.robot.model
        self.data = self.model.createData()
        self.arm_joint_names = [f"korvel_left_joint{i}" for i in range(1, 8)] + [
            f"korvel_right_joint{i}" for i in range(1, 8)
        ]
        self.arm_joint_ids = [self.model.getJointId(name) for name in self.arm_joint_names]
        self.arm_q_indices = np.array([self.model.idx_qs[j] for j in self.arm_joint_ids], dtype=np.int64)
        self.arm_v_indices = np.array([self.model.idx_vs[j] for j in self.arm_joint_ids], dtype=np.int64)
        self.nq = len(self.arm_joint_names)
        self.left_ee_id = self.model.getFrameId(left_ee_frame)
        self.right_ee_id = self.model.getFrameId(right_ee_frame)
        self._neutral_q = np.asarray(pin.neutral(self.model), dtype=np.float64)
        self._zero_v = np.zeros(self.model.nv, dtype=np.float64)
        self.q_lower = np.asarray(self.model.lowerPositionLimit[self.arm_q_indices], dtype=np.float64)
        self.q_upper = np.asarray(self.model.upperPositionLimit[self.arm_q_indices], dtype=np.float64)
        self.max_iterations = 30
        self.position_weight = 50.0
        self.rotation_weight = 1.0
        self.damping = 0.0001
        self.step_size = 0.5
        self.error_tolerance = 0.0001
        self.q_filter = ReferenceFilter(weights=[0.4, 0.3, 0.2, 0.1], dim=self.nq)
        self.tauff_filter = ReferenceFilter(weights=[0.4, 0.3, 0.2, 0.1], dim=self.nq)
        self.q_last = self._neutral_q[self.arm_q_indices].copy()

    @staticmethod
    def _to_se3(transform):
        matrix = np.asarray(transform, dtype=np.float64).reshape(4, 4)
        return pin.SE3(matrix[:3, :3], matrix[:3, 3])

    def _build_full_configuration(self, q_arm):
        q_full = self._neutral_q.copy()
        q_full[self.arm_q_indices] = np.asarray(q_arm, dtype=np.float64)
        return q_full

    def _build_full_velocity(self, dq_arm=None):
        v_full = self._zero_v.copy()
        if dq_arm is not None:
            v_full[self.arm_v_indices] = np.asarray(dq_arm, dtype=np.float64)
        return v_full

    def _weighted_error_and_jacobian(self, q_arm, left_target, right_target):
        q_full = self._build_full_configuration(q_arm)
        pin.computeJointJacobians(self.model, self.data, q_full)
        pin.framesForwardKinematics(self.model, self.data, q_full)
        left_current = self.data.oMf[self.left_ee_id]
        right_current = self.data.oMf[self.right_ee_id]
        left_error = pin.log6(left_current.inverse() * left_target).vector.flatten()
        right_error = pin.log6(right_current.inverse() * right_target).vector.flatten()
        left_jacobian = pin.computeFrameJacobian(self.model, self.data, q_full, self.left_ee_id, pin.LOCAL)[
            :, self.arm_v_indices
        ]
        right_jacobian = pin.computeFrameJacobian(self.model, self.data, q_full, self.right_ee_id, pin.LOCAL)[
            :, self.arm_v_indices
        ]
        error = np.concatenate([left_error, right_error])
        jacobian = np.vstack([left_jacobian, right_jacobian])
        arm_weights = [self.position_weight] * 3 + [self.rotation_weight] * 3
        weights = np.array(arm_weights + arm_weights, dtype=np.float64)
        return error * weights, jacobian * weights[:, None]

    def solve_ik(self, left_wrist, right_wrist, current_q=None, current_dq=None):
        if current_q is not None:
            measured = np.asarray(current_q, dtype=np.float64).flatten()
            q_arm = measured.copy() if measured.size == self.nq else self.q_last.copy()
        else:
            q_arm = self.q_last.copy()
        left_target = self._to_se3(left_wrist)
        right_target = self._to_se3(right_wrist)
        for _ in range(self.max_iterations):
            error, jacobian = self._weighted_error_and_jacobian(q_arm, left_target, right_target)
            if np.linalg.norm(error) < self.error_tolerance:
                break
            lhs = jacobian.T @ jacobian + self.damping * np.eye(self.nq)
            rhs = jacobian.T @ error
            try:
                dq = np.linalg.solve(lhs, rhs)
            except np.linalg.LinAlgError:
                dq = np.linalg.lstsq(lhs, rhs, rcond=None)[0]
            q_arm = q_arm + self.step_size * dq
            q_arm = np.clip(q_arm, self.q_lower, self.q_upper)
        q_arm = np.asarray(self.q_filter.filter(q_arm), dtype=np.float64).flatten()
        self.q_last = q_arm.copy()
        q_full = self._build_full_configuration(q_arm)
        v_full = self._build_full_velocity(current_dq)
        tau_full = pin.rnea(self.model, self.data, q_full, v_full, np.zeros(self.model.nv, dtype=np.float64))
        tau_arm = np.asarray(tau_full[self.arm_v_indices], dtype=np.float64).flatten()
        tau_arm = np.asarray(self.tauff_filter.filter(tau_arm), dtype=np.float64).flatten()
        return q_arm, tau_arm


def wrist_path(cycles, urdf=URDF):
    """Both hands moving on smooth loops around a reachable posture, one target pair per cycle."""
    helper = ReferenceSolver(urdf)
    posture = np.array([0.3, 0.5, 0.2, -1.0, 0.3, 0.4, 0.1, -0.3, -0.5, -0.2, -1.0, -0.3, 0.4, -0.1])
    targets = []
    for cycle in range(cycles):
        phase = 2.0 * np.pi * cycle / 250.0
        q = posture + 0.25 * np.sin(phase + np.arange(14) * 0.7)
        q_full = helper._build_full_configuration(q)
        pin.framesForwardKinematics(helper.model, helper.data, q_full)
        targets.append((helper.data.oMf[helper.left_ee_id].homogeneous.copy(),
                        helper.data.oMf[helper.right_ee_id].homogeneous.copy()))
    return posture, targets


def run(solver, posture, targets):
    """Solves the path cycle by cycle; returns the outputs and the time of each solve."""
    outputs, times = [], []
    measured = posture.copy()
    for left, right in targets:
        start = time.perf_counter()
        q_arm, tau_arm = solver.solve_ik(left, right, current_q=measured)
        times.append(time.perf_counter() - start)
        outputs.append((q_arm, tau_arm))
        measured = q_arm
    return outputs, times


def measure(urdf, cycles, repeats):
    posture, targets = wrist_path(cycles, urdf)
    native_times, reference_times = [], []
    for _ in range(repeats):
        native, times = run(vr_follow.KorvelIKSolver(str(urdf)), posture, targets)
        native_times.append(statistics.mean(times))
        reference, times = run(ReferenceSolver(urdf), posture, targets)
        reference_times.append(statistics.mean(times))

    q_difference = max(float(np.max(np.abs(a[0] - b[0]))) for a, b in zip(native, reference))
    tau_difference = max(float(np.max(np.abs(a[1] - b[1]))) for a, b in zip(native, reference))
    native_time, reference_time = min(native_times), min(reference_times)
    model = pin.buildModelFromUrdf(str(urdf))
    print(f"solve_ik on {urdf.name} ({model.njoints - 1} joints, {cycles} cycles, best of {repeats} runs)")
    print(f"  vr_follow (C++, Pinocchio C++)   {native_time * 1e6:9.1f} us per solve")
    print(f"  reference (Pinocchio Python, NumPy) {reference_time * 1e6:6.1f} us per solve")
    print(f"  ratio                            {reference_time / native_time:9.1f}x")
    print(f"  largest difference: q_arm {q_difference:.3e} rad, tau_arm {tau_difference:.3e} Nm")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--urdf", type=pathlib.Path, action="append",
                        help="robot description to measure; repeat for several (default: both test robots)")
    parser.add_argument("--cycles", type=int, default=500, help="control cycles per run (default 500)")
    parser.add_argument("--repeats", type=int, default=5, help="runs of each solver; the fastest counts (default 5)")
    args = parser.parse_args()
    for urdf in args.urdf or URDFS:
        measure(urdf.resolve(), args.cycles, args.repeats)


if __name__ == "__main__":
    main()
