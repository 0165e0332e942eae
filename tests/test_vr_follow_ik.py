"""vr_follow: the moving-average filter and the dual-arm IK solver, through the Python API.

The robot is tests/korvel_description/urdf/korvel.urdf: a continuous waist first
(two configuration entries, one velocity entry), the two 7-joint arms and a neck
joint between them in the model's joint order. korvel_extended.urdf has the same
arms with more joints outside them: a lift and a torso pitch joint above the
arms, a two-joint head, two fingers on each hand and four wheel modules.
"""

import math
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pinocchio as pin
import pytest

from tesvan_driver._lib import vr_follow

TESTS = pathlib.Path(__file__).resolve().parent
URDF = TESTS / "korvel_description" / "urdf" / "korvel.urdf"
EXTENDED_URDF = TESTS / "korvel_description" / "urdf" / "korvel_extended.urdf"
ARM_JOINTS = [f"korvel_{side}_joint{i}" for side in ("left", "right") for i in range(1, 8)]
# A reachable posture inside the limits, away from singular configurations.
POSTURE = np.array([0.3, 0.5, 0.2, -1.0, 0.3, 0.4, 0.1, -0.3, -0.5, -0.2, -1.0, -0.3, 0.4, -0.1])
ROW_WEIGHTS = np.array([50.0] * 3 + [1.0] * 3 + [50.0] * 3 + [1.0] * 3)


@pytest.fixture
def solver():
    return vr_follow.KorvelIKSolver(str(URDF))


def load_robot(urdf):
    """An independent Pinocchio model of a description, for reference values."""
    model = pin.buildModelFromUrdf(str(urdf))
    ids = [model.getJointId(name) for name in ARM_JOINTS]
    return {
        "model": model,
        "data": model.createData(),
        "q_idx": np.array([model.idx_qs[j] for j in ids]),
        "v_idx": np.array([model.idx_vs[j] for j in ids]),
        "left": model.getFrameId("korvel_left_link7_pico"),
        "right": model.getFrameId("korvel_right_link7_pico"),
    }


@pytest.fixture(scope="module")
def robot():
    return load_robot(URDF)


def full_q(robot, q_arm, base=None):
    """The whole configuration: `base` (neutral when none) with the arm entries set."""
    q = pin.neutral(robot["model"]) if base is None else base.copy()
    q[robot["q_idx"]] = q_arm
    return q


def placements(robot, q_arm, frames=("left", "right"), base=None):
    pin.framesForwardKinematics(robot["model"], robot["data"], full_q(robot, q_arm, base))
    return [robot["data"].oMf[robot[f] if isinstance(f, str) else f].copy() for f in frames]


def wrists(robot, q_arm):
    return [m.homogeneous for m in placements(robot, q_arm)]


def buffer_lengths(s):
    return len(s.q_filter.buffer), len(s.tauff_filter.buffer)


# --- WeightedMovingFilter -------------------------------------------------------------------


@pytest.mark.parametrize("weights", [[4, 3, 2, 1], [0.4, 0.3, 0.2, 0.1], (8.0, 6.0, 4.0, 2.0)])
def test_filter_weights_are_normalised_copies(weights):
    f = vr_follow.WeightedMovingFilter(weights=weights, dim=3)
    assert f.weights.dtype == np.float64
    np.testing.assert_allclose(f.weights, [0.4, 0.3, 0.2, 0.1], rtol=0, atol=1e-15)
    assert f.window_size == 4 and f.dim == 3 and f.buffer == []


def test_filter_sequence_passes_three_then_averages_newest_first():
    f = vr_follow.WeightedMovingFilter([0.4, 0.3, 0.2, 0.1], 2)
    samples = [np.array([1.0, -1.0]) * k for k in (1.0, 2.0, 4.0, 8.0, 16.0)]
    for sample in samples[:3]:
        assert f.filter(sample) is sample
    fourth = f.filter(samples[3])
    assert fourth.dtype == np.float64
    np.testing.assert_allclose(fourth, 0.4 * samples[3] + 0.3 * samples[2] + 0.2 * samples[1] + 0.1 * samples[0], rtol=1e-15)
    w = f.weights  # exactly as NumPy forms it: newest first, each term weight times sample
    np.testing.assert_array_equal(fourth, 0.0 + w[0] * samples[3] + w[1] * samples[2] + w[2] * samples[1] + w[3] * samples[0])
    fifth = f.filter(samples[4])
    np.testing.assert_allclose(fifth, 0.4 * samples[4] + 0.3 * samples[3] + 0.2 * samples[2] + 0.1 * samples[1], rtol=1e-15)
    assert len(f.buffer) == 4


def test_filter_keeps_copies_and_returns_new_vectors():
    f = vr_follow.WeightedMovingFilter([1.0], 3)
    sample = np.array([1.0, 2.0, 3.0])
    first = f.filter(sample)
    assert first is not sample and first.dtype == np.float64
    np.testing.assert_array_equal(first, sample)
    sample[:] = 99.0  # the caller's vector changes; the stored sample does not
    np.testing.assert_array_equal(f.buffer[0], [1.0, 2.0, 3.0])
    first[:] = -1.0  # nor does the filter keep the result
    np.testing.assert_array_equal(f.buffer[0], [1.0, 2.0, 3.0])


def test_filter_reset_passes_inputs_again_and_forgets_old_samples():
    f = vr_follow.WeightedMovingFilter([0.4, 0.3, 0.2, 0.1], 1)
    for value in (100.0, 200.0, 300.0, 400.0):
        f.filter([value])
    assert f.reset() is None
    assert f.buffer == [] and f.window_size == 4 and f.dim == 1
    a, b, c, d = ([1.0], [2.0], [3.0], [4.0])
    assert f.filter(a) is a and f.filter(b) is b and f.filter(c) is c
    w = f.weights
    np.testing.assert_array_equal(f.filter(d), [0.0 + w[0] * 4 + w[1] * 3 + w[2] * 2 + w[3] * 1])


def test_filter_accepts_lists_and_follows_numpy_for_other_shapes():
    f = vr_follow.WeightedMovingFilter([0.5, 0.5], 3)
    assert f.filter([1, 2, 3]) == [1, 2, 3]
    np.testing.assert_array_equal(f.filter([3, 4, 5]), [2.0, 3.0, 4.0])
    with pytest.raises(ValueError):  # the array library's shape error, once the window is full
        f.filter([1.0, 2.0])
    assert len(f.buffer) == 2 and f.buffer[-1].shape == (2,)
    with pytest.raises((ValueError, TypeError)):  # not convertible: nothing stored
        f.filter(["x", "y", "z"])
    assert len(f.buffer) == 2


@pytest.mark.parametrize("weights", [[1.0, -1.0], [0.0, 0.0], [], [1.0, math.nan], [math.inf, 1.0], [1e300, -1e300, 1e-300]])
def test_filter_refuses_weights_that_cannot_average(weights):
    with pytest.raises(ValueError, match="weights"):
        vr_follow.WeightedMovingFilter(weights, 2)


# --- Construction and model ------------------------------------------------------------------


def test_solver_attributes_after_construction(solver, robot):
    assert solver.urdf_path == str(URDF)
    assert (solver.left_ee_frame, solver.right_ee_frame) == ("korvel_left_link7_pico", "korvel_right_link7_pico")
    assert isinstance(solver.robot, pin.RobotWrapper)
    assert solver.model is solver.robot.model and isinstance(solver.model, pin.Model)
    assert isinstance(solver.data, pin.Data)
    assert solver.arm_joint_names == ARM_JOINTS
    assert solver.arm_joint_ids == [solver.model.getJointId(n) for n in ARM_JOINTS]
    for name in ("arm_q_indices", "arm_v_indices"):
        assert getattr(solver, name).dtype == np.int64 and getattr(solver, name).shape == (14,)
    np.testing.assert_array_equal(solver.arm_q_indices, robot["q_idx"])
    np.testing.assert_array_equal(solver.arm_v_indices, robot["v_idx"])
    # the waist takes two configuration entries and one velocity entry
    assert not np.array_equal(solver.arm_q_indices, solver.arm_v_indices)
    assert solver.nq == 14
    assert (solver.left_ee_id, solver.right_ee_id) == (robot["left"], robot["right"])
    np.testing.assert_array_equal(solver._neutral_q, pin.neutral(robot["model"]))
    assert solver._neutral_q.shape == (robot["model"].nq,) and solver._zero_v.shape == (robot["model"].nv,)
    assert not solver._zero_v.any()
    np.testing.assert_array_equal(solver.q_lower, robot["model"].lowerPositionLimit[robot["q_idx"]])
    np.testing.assert_array_equal(solver.q_upper, robot["model"].upperPositionLimit[robot["q_idx"]])
    assert (solver.max_iterations, solver.position_weight, solver.rotation_weight) == (30, 50.0, 1.0)
    assert (solver.damping, solver.step_size, solver.error_tolerance) == (0.0001, 0.5, 0.0001)
    for f in (solver.q_filter, solver.tauff_filter):
        assert isinstance(f, vr_follow.WeightedMovingFilter) and f.dim == 14 and f.window_size == 4
        np.testing.assert_allclose(f.weights, [0.4, 0.3, 0.2, 0.1])
    assert solver.q_filter is not solver.tauff_filter
    np.testing.assert_array_equal(solver.q_last, solver._neutral_q[solver.arm_q_indices])


def test_solver_takes_path_objects_and_frames_by_keyword(robot):
    s = vr_follow.KorvelIKSolver(urdf_path=URDF, right_ee_frame="korvel_right_link6", left_ee_frame="korvel_left_link6")
    assert s.urdf_path == str(URDF)
    assert s.left_ee_id == robot["model"].getFrameId("korvel_left_link6")


def edited_description(tmp_path, old, new):
    path = tmp_path / "edited.urdf"
    path.write_text(URDF.read_text().replace(old, new))
    return str(path)


@pytest.mark.parametrize(
    "old, new, named",
    [
        ('name="korvel_left_joint3"', 'name="korvel_left_elbow"', "korvel_left_joint3"),
        ('name="korvel_right_joint7"', 'name="korvel_right_wrist"', "korvel_right_joint7"),
    ],
)
def test_missing_arm_joint_is_named(tmp_path, old, new, named):
    with pytest.raises(ValueError, match=named):
        vr_follow.KorvelIKSolver(edited_description(tmp_path, old, new))


@pytest.mark.parametrize("argument", ["left_ee_frame", "right_ee_frame"])
def test_missing_end_effector_frame_is_named(argument):
    with pytest.raises(ValueError, match="korvel_hand_pico"):
        vr_follow.KorvelIKSolver(str(URDF), **{argument: "korvel_hand_pico"})


def test_arm_joint_with_two_configuration_entries_is_refused(tmp_path):
    text = URDF.read_text().replace(
        '<joint name="korvel_left_joint5" type="revolute">', '<joint name="korvel_left_joint5" type="continuous">'
    )
    path = tmp_path / "continuous_wrist.urdf"
    path.write_text(text)
    with pytest.raises(ValueError, match="korvel_left_joint5"):
        vr_follow.KorvelIKSolver(str(path))


def test_build_robot_wrapper_takes_text_only():
    with pytest.raises(TypeError, match=r"^Argument 'urdf_path' has incorrect type \(expected str, got int\)$"):
        vr_follow.KorvelIKSolver._build_robot_wrapper(3)


# --- The loader's package-directory search ----------------------------------------------------


class RecordingWrapper:
    """Stands in for pinocchio.RobotWrapper: records each call; fails the first `failures` ones."""

    def __init__(self, failures=0):
        self.calls = []
        self.failures = failures

    def BuildFromURDF(self, *args):
        self.calls.append(args)
        if len(self.calls) <= self.failures:
            raise RuntimeError("mesh not found")
        return pin.RobotWrapper.BuildFromURDF(*args)


@pytest.fixture
def recorder(monkeypatch):
    recording = RecordingWrapper()
    monkeypatch.setattr(vr_follow, "RobotWrapper", recording)
    return recording


def place_description(*parts, root):
    target = root.joinpath(*parts)
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(URDF, target)
    return target


def test_loader_passes_the_parent_of_korvel_description(recorder):
    vr_follow.KorvelIKSolver(str(URDF))
    assert recorder.calls == [(str(URDF), str(TESTS))]


def test_loader_resolves_relative_and_linked_paths_first(recorder, monkeypatch, tmp_path):
    monkeypatch.chdir(TESTS / "korvel_description")
    vr_follow.KorvelIKSolver("urdf/../urdf/korvel.urdf")
    link = tmp_path / "robot.urdf"
    link.symlink_to(URDF)
    vr_follow.KorvelIKSolver(str(link))
    assert recorder.calls == [(str(URDF), str(TESTS))] * 2


def test_loader_takes_the_nearest_korvel_description(recorder, tmp_path):
    path = place_description("korvel_description", "inner", "korvel_description", "urdf", "k.urdf", root=tmp_path)
    vr_follow.KorvelIKSolver(str(path))
    assert recorder.calls == [(str(path), str(tmp_path / "korvel_description" / "inner"))]


@pytest.mark.parametrize("folder", ["description", "Korvel_Description", "korvel_description_v2"])
def test_loader_without_package_directory_calls_once_with_the_path(recorder, tmp_path, folder):
    path = place_description(folder, "k.urdf", root=tmp_path)
    vr_follow.KorvelIKSolver(str(path))
    assert recorder.calls == [(str(path),)]


def test_loader_retries_silently_without_package_directory(monkeypatch, capsys):
    recording = RecordingWrapper(failures=1)
    monkeypatch.setattr(vr_follow, "RobotWrapper", recording)
    s = vr_follow.KorvelIKSolver(str(URDF))
    assert recording.calls == [(str(URDF), str(TESTS)), (str(URDF),)]
    assert isinstance(s.model, pin.Model)
    assert capsys.readouterr() == ("", "")


def test_loader_error_of_the_retry_passes_up(monkeypatch):
    monkeypatch.setattr(vr_follow, "RobotWrapper", RecordingWrapper(failures=2))
    with pytest.raises(RuntimeError, match="mesh not found"):
        vr_follow.KorvelIKSolver(str(URDF))


def test_missing_description_file_raises():
    with pytest.raises(ValueError):
        vr_follow.KorvelIKSolver(str(TESTS / "korvel_description" / "urdf" / "absent.urdf"))


# --- Full vectors, transforms, forward kinematics ----------------------------------------------


def test_build_full_configuration_replaces_only_arm_entries(solver):
    q = solver._build_full_configuration(list(range(14)))
    assert q.dtype == np.float64 and q.shape == solver._neutral_q.shape
    np.testing.assert_array_equal(q[solver.arm_q_indices], np.arange(14.0))
    others = np.setdiff1d(np.arange(q.size), solver.arm_q_indices)
    np.testing.assert_array_equal(q[others], solver._neutral_q[others])
    q[:] = 7.0
    assert solver._neutral_q[0] == 1.0  # the waist's cosine: neutral stays untouched
    assert solver._build_full_configuration(np.zeros(14)) is not solver._build_full_configuration(np.zeros(14))


@pytest.mark.parametrize("method, size_attr", [("_build_full_configuration", "_neutral_q"), ("_build_full_velocity", "_zero_v")])
def test_full_vectors_follow_numpy_broadcasting(solver, method, size_attr):
    build = getattr(solver, method)
    np.testing.assert_array_equal(build(2.5)[solver.arm_v_indices if "velocity" in method else solver.arm_q_indices], 2.5)
    with pytest.raises(ValueError):
        build(np.zeros(7))
    assert build(np.zeros(14)).shape == getattr(solver, size_attr).shape


def test_build_full_velocity_defaults_to_zeros(solver):
    assert not solver._build_full_velocity().any()
    assert not solver._build_full_velocity(None).any()
    v = solver._build_full_velocity(np.arange(1, 15))
    np.testing.assert_array_equal(v[solver.arm_v_indices], np.arange(1.0, 15.0))
    assert v[np.setdiff1d(np.arange(v.size), solver.arm_v_indices)].tolist() == [0.0, 0.0]


def test_to_se3_reads_rotation_and_translation_and_ignores_bottom_row():
    matrix = np.arange(16.0).reshape(4, 4)
    se3 = vr_follow.KorvelIKSolver._to_se3(matrix)
    assert isinstance(se3, pin.SE3)
    np.testing.assert_array_equal(se3.rotation, matrix[:3, :3])
    np.testing.assert_array_equal(se3.translation, matrix[:3, 3])
    flat = vr_follow.KorvelIKSolver._to_se3(list(range(16)))
    assert np.array_equal(flat.homogeneous, se3.homogeneous)
    with pytest.raises(ValueError):
        vr_follow.KorvelIKSolver._to_se3(np.zeros(15))


def test_end_effector_transforms_at_neutral_last_solution_and_given_joints(solver, robot):
    left, right = solver.get_end_effector_transforms()
    expected = wrists(robot, np.zeros(14))
    np.testing.assert_allclose(left, expected[0], atol=1e-15)
    np.testing.assert_allclose(right, expected[1], atol=1e-15)
    for matrix in (left, right):
        assert matrix.dtype == np.float64 and matrix.shape == (4, 4)
        np.testing.assert_array_equal(matrix[3], [0.0, 0.0, 0.0, 1.0])
    left[:] = 0.0  # a new array: the solver does not keep it
    np.testing.assert_allclose(solver.get_end_effector_transforms()[0], expected[0], atol=1e-15)

    given = solver.get_end_effector_transforms(POSTURE.reshape(2, 7))
    np.testing.assert_allclose(given, wrists(robot, POSTURE), atol=1e-14)
    solver.solve_ik(*given, current_q=POSTURE)  # converged at once: q_last is POSTURE
    np.testing.assert_allclose(solver.get_end_effector_transforms(), wrists(robot, POSTURE), atol=1e-14)


def test_forward_kinematics_writes_the_solvers_own_data(solver):
    left, _ = solver.get_end_effector_transforms(POSTURE)
    np.testing.assert_array_equal(solver.data.oMf[solver.left_ee_id].homogeneous, left)
    fresh = solver.model.createData()
    solver.data = fresh
    right = solver.get_end_effector_transforms(-POSTURE)[1]
    np.testing.assert_array_equal(fresh.oMf[solver.right_ee_id].homogeneous, right)


def test_wrong_model_or_data_is_refused_without_harm(solver):
    other = pin.buildSampleModelManipulator()
    solver.data = other.createData()
    with pytest.raises(ValueError, match="createData"):
        solver.get_end_effector_transforms()
    solver.data = "data"
    with pytest.raises(TypeError, match="pinocchio.Data"):
        solver.solve_ik(np.eye(4), np.eye(4))
    solver.data = solver.model.createData()
    solver.model = other
    with pytest.raises(ValueError):
        solver.solve_ik(np.eye(4), np.eye(4))
    assert buffer_lengths(solver) == (0, 0)


@pytest.mark.parametrize("attribute, value", [("left_ee_id", 10_000), ("arm_v_indices", np.arange(100, 114)), ("arm_q_indices", np.arange(7))])
def test_indices_outside_the_model_are_refused(solver, attribute, value):
    setattr(solver, attribute, value)
    with pytest.raises(ValueError, match=attribute):
        solver.solve_ik(np.eye(4), np.eye(4))
    assert buffer_lengths(solver) == (0, 0)


# --- Weighted error and Jacobian ----------------------------------------------------------------


def weighted_reference(robot, q_arm, targets):
    """Pose error and local frame Jacobians from Pinocchio's Python functions, weighted by rows."""
    model, data = robot["model"], robot["data"]
    q = full_q(robot, q_arm)
    pin.framesForwardKinematics(model, data, q)
    errors, jacobians = [], []
    for frame, target in zip((robot["left"], robot["right"]), targets):
        errors.append(pin.log6(data.oMf[frame].inverse() * target).vector)
        jacobians.append(pin.computeFrameJacobian(model, data, q, frame, pin.LOCAL)[:, robot["v_idx"]])
    return np.concatenate(errors) * ROW_WEIGHTS, np.vstack(jacobians) * ROW_WEIGHTS[:, None]


@pytest.mark.parametrize(
    "motion, left_rows",
    [
        (pin.SE3(np.eye(3), np.array([0.01, 0.0, 0.0])), [0.5, 0.0, 0.0, 0.0, 0.0, 0.0]),
        (pin.SE3(pin.rpy.rpyToMatrix(0.0, 0.0, 0.1), np.zeros(3)), [0.0, 0.0, 0.0, 0.0, 0.0, 0.1]),
        (pin.SE3(np.eye(3), np.array([0.0, -0.002, 0.0])), [0.0, -0.1, 0.0, 0.0, 0.0, 0.0]),
    ],
)
def test_pose_error_rows_in_the_end_effector_frame(solver, robot, motion, left_rows):
    left, right = placements(robot, POSTURE)
    error, jacobian = solver._weighted_error_and_jacobian(POSTURE, left * motion, right)
    assert error.shape == (12,) and jacobian.shape == (12, 14)
    np.testing.assert_allclose(error[:6], left_rows, atol=1e-12)
    np.testing.assert_allclose(error[6:], 0.0, atol=1e-12)


@pytest.mark.parametrize("angle", [0.0, 1e-12, 1e-7, 1e-5, 1e-3, 0.1, 1.0, 2.5, np.pi - 0.1, np.pi - 1e-3, np.pi - 1e-7, np.pi])
@pytest.mark.parametrize("axis", [(0.0, 0.0, 1.0), (1.0, -2.0, 0.5)])
def test_pose_error_is_pinocchios_log6_at_every_angle(solver, robot, angle, axis):
    # Small angles take series expansions and angles near pi another branch.
    left, right = placements(robot, POSTURE)
    axis = np.array(axis) / np.linalg.norm(axis)
    left_target = left * pin.SE3(pin.exp3(angle * axis), np.array([0.02, -0.01, 0.03]))
    right_target = right * pin.SE3(pin.exp3(-angle * axis), np.zeros(3))
    error, _ = solver._weighted_error_and_jacobian(POSTURE, left_target, right_target)
    expected = np.concatenate([pin.log6(left.inverse() * left_target).vector,
                               pin.log6(right.inverse() * right_target).vector]) * ROW_WEIGHTS
    np.testing.assert_allclose(error, expected, rtol=0, atol=1e-15)


def test_weighted_jacobian_equals_pinocchio_and_keeps_the_arms_apart(solver, robot):
    q = POSTURE + np.linspace(-0.2, 0.2, 14)
    targets = placements(robot, POSTURE)
    error, jacobian = solver._weighted_error_and_jacobian(q, *targets)
    expected_error, expected_jacobian = weighted_reference(robot, q, targets)
    np.testing.assert_allclose(error, expected_error, rtol=0, atol=1e-12)
    np.testing.assert_allclose(jacobian, expected_jacobian, rtol=0, atol=1e-12)
    assert not jacobian[:6, 7:].any() and not jacobian[6:, :7].any()
    assert np.abs(jacobian[:6, :7]).min(axis=0).max() > 0


def test_weighted_jacobian_against_finite_differences(solver, robot):
    # at zero error the error moves as -J dq (the logarithm's derivative is the identity there)
    targets = placements(robot, POSTURE)
    _, jacobian = solver._weighted_error_and_jacobian(POSTURE, *targets)
    step = 1e-6
    for column in range(14):
        dq = np.zeros(14)
        dq[column] = step
        plus, _ = solver._weighted_error_and_jacobian(POSTURE + dq, *targets)
        minus, _ = solver._weighted_error_and_jacobian(POSTURE - dq, *targets)
        np.testing.assert_allclose((plus - minus) / (2 * step), -jacobian[:, column], atol=1e-6)


def test_row_weights_are_read_at_each_call(solver, robot):
    targets = placements(robot, POSTURE + 0.05)
    base_error, base_jacobian = solver._weighted_error_and_jacobian(POSTURE, *targets)
    solver.position_weight, solver.rotation_weight = 2, 3.0
    error, jacobian = solver._weighted_error_and_jacobian(POSTURE, *targets)
    scale = np.array([2 / 50] * 3 + [3.0] * 3 + [2 / 50] * 3 + [3.0] * 3)
    np.testing.assert_allclose(error, base_error * scale, rtol=1e-14)
    np.testing.assert_allclose(jacobian, base_jacobian * scale[:, None], rtol=1e-14)


def test_weighted_error_needs_se3_targets(solver):
    with pytest.raises(TypeError, match="left_target"):
        solver._weighted_error_and_jacobian(POSTURE, np.eye(4), pin.SE3.Identity())


# --- solve_ik -------------------------------------------------------------------------------------


def test_met_targets_make_no_step_even_outside_the_limits(solver, robot):
    start = POSTURE.copy()
    start[1] = -0.5  # below the lower limit of -0.3
    q_arm, tau_arm = solver.solve_ik(*wrists(robot, start), current_q=start)
    np.testing.assert_array_equal(q_arm, start)
    assert q_arm.dtype == np.float64 and q_arm.shape == (14,) and tau_arm.shape == (14,)


def test_round_trip_converges_inside_the_limits(solver, robot):
    targets = wrists(robot, POSTURE)
    start = POSTURE + np.array([0.08, -0.06, 0.05, 0.07, -0.05, 0.06, -0.04] * 2)
    q_arm, _ = solver.solve_ik(*targets, current_q=start)
    assert np.all(q_arm >= solver.q_lower) and np.all(q_arm <= solver.q_upper)
    error, _ = solver._weighted_error_and_jacobian(q_arm, *(pin.SE3(t) for t in targets))
    assert np.linalg.norm(error) < 1e-4
    np.testing.assert_allclose(wrists(robot, q_arm), targets, atol=1e-5)


def test_unreachable_targets_return_the_last_iterate_inside_the_limits(solver, robot):
    left, right = wrists(robot, POSTURE)
    left = left.copy()
    left[:3, 3] += [3.0, 0.0, 0.0]
    q_arm, tau_arm = solver.solve_ik(left, right, current_q=np.full(14, 5.0))
    assert np.all(np.isfinite(q_arm)) and np.all(np.isfinite(tau_arm))
    assert np.all(q_arm >= solver.q_lower) and np.all(q_arm <= solver.q_upper)


@pytest.mark.parametrize("current_q", [None, np.zeros(13), np.zeros(15), [1.0] * 13])
def test_unusable_current_q_starts_from_q_last(solver, robot, current_q):
    solver.max_iterations = 0
    solver.q_last = POSTURE.copy()
    q_arm, _ = solver.solve_ik(*wrists(robot, np.zeros(14)), current_q=current_q)
    np.testing.assert_array_equal(q_arm, POSTURE)


@pytest.mark.parametrize("shape", [(2, 7), (14, 1), (1, 14)])
def test_current_q_of_other_shapes_is_flattened_row_by_row(solver, robot, shape):
    solver.max_iterations = 0
    q_arm, _ = solver.solve_ik(*wrists(robot, np.zeros(14)), current_q=POSTURE.reshape(shape).tolist())
    np.testing.assert_array_equal(q_arm, POSTURE)


def test_arguments_by_position_keyword_and_their_errors(solver, robot):
    left, right = wrists(robot, POSTURE)
    by_position = vr_follow.KorvelIKSolver(str(URDF)).solve_ik(left, right, POSTURE, np.zeros(14))
    by_name = solver.solve_ik(right_wrist=right, current_dq=np.zeros(14), left_wrist=left, current_q=POSTURE)
    np.testing.assert_array_equal(by_position[0], by_name[0])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'right_wrist'"):
        solver.solve_ik(left)
    with pytest.raises(TypeError, match="unexpected keyword argument 'q'"):
        solver.solve_ik(left, right, q=POSTURE)
    with pytest.raises(TypeError, match="multiple values for argument 'current_q'"):
        solver.solve_ik(left, right, POSTURE, current_q=POSTURE)
    with pytest.raises(ValueError):
        solver.solve_ik(np.eye(3), right)


def test_q_last_is_the_filtered_output_as_a_separate_copy(solver, robot):
    q_arm, _ = solver.solve_ik(*wrists(robot, POSTURE), current_q=POSTURE + 0.02)
    np.testing.assert_array_equal(solver.q_last, q_arm)
    q_arm[:] = 0.0
    assert np.any(solver.q_last != 0.0)


def test_fourth_solve_returns_the_weighted_average_of_four(solver, robot):
    solver.max_iterations = 0  # the raw result of each solve is its start
    starts = [POSTURE + 0.01 * k for k in range(4)]
    outputs = [solver.solve_ik(np.eye(4), np.eye(4), current_q=q) for q in starts]
    # the torque step works at the filtered joints of its own call
    raw_torques = [gravity(robot, q) for q in starts[:3]] + [gravity(robot, outputs[3][0])]
    for k in range(3):
        np.testing.assert_array_equal(outputs[k][0], starts[k])
        np.testing.assert_allclose(outputs[k][1], raw_torques[k], atol=1e-12)
    weights = (0.1, 0.2, 0.3, 0.4)
    np.testing.assert_allclose(outputs[3][0], sum(w * q for w, q in zip(weights, starts)), rtol=1e-15)
    np.testing.assert_allclose(outputs[3][1], sum(w * t for w, t in zip(weights, raw_torques)), atol=1e-12)
    assert buffer_lengths(solver) == (4, 4)


def test_reset_returns_filters_and_q_last_to_their_start(solver, robot):
    for k in range(5):
        solver.solve_ik(*wrists(robot, POSTURE), current_q=POSTURE + 0.01 * k)
    assert solver.reset() is None
    assert buffer_lengths(solver) == (0, 0)
    np.testing.assert_array_equal(solver.q_last, solver._neutral_q[solver.arm_q_indices])
    solver.max_iterations = 0
    np.testing.assert_array_equal(solver.solve_ik(np.eye(4), np.eye(4), current_q=POSTURE)[0], POSTURE)


def gravity(robot, q_arm):
    return pin.computeGeneralizedGravity(robot["model"], robot["data"], full_q(robot, q_arm))[robot["v_idx"]]


def test_feed_forward_torque_is_gravity_without_velocities(solver, robot):
    q_arm, tau_arm = solver.solve_ik(*wrists(robot, POSTURE), current_q=POSTURE + 0.03)
    np.testing.assert_allclose(tau_arm, gravity(robot, q_arm), rtol=0, atol=1e-12)
    assert np.abs(tau_arm).max() > 0.5


def test_feed_forward_torque_with_velocities_is_rnea(solver, robot):
    dq = np.linspace(-1.0, 1.0, 14)
    q_arm, tau_arm = solver.solve_ik(*wrists(robot, POSTURE), current_q=POSTURE, current_dq=dq)
    v = np.zeros(robot["model"].nv)
    v[robot["v_idx"]] = dq
    expected = pin.rnea(robot["model"], robot["data"], full_q(robot, q_arm), v, np.zeros(robot["model"].nv))
    np.testing.assert_allclose(tau_arm, expected[robot["v_idx"]], rtol=0, atol=1e-12)
    assert np.abs(tau_arm - gravity(robot, q_arm)).max() > 1e-3


def numpy_lstsq_solve(robot, targets, q_arm, lower, upper, damping, frames, base=None):
    """The damped iteration with NumPy's solve and its least-squares fallback (one solve, no filter)."""
    se3 = [pin.SE3(t) for t in targets]
    model, data = robot["model"], robot["data"]
    fallbacks = 0
    for _ in range(30):
        q = full_q(robot, q_arm, base)
        pin.framesForwardKinematics(model, data, q)
        e = np.concatenate([pin.log6(data.oMf[f].inverse() * t).vector for f, t in zip(frames, se3)]) * ROW_WEIGHTS
        j = np.vstack([pin.computeFrameJacobian(model, data, q, f, pin.LOCAL)[:, robot["v_idx"]] for f in frames])
        j = j * ROW_WEIGHTS[:, None]
        if np.linalg.norm(e) < 1e-4:
            break
        lhs, rhs = j.T @ j + damping * np.eye(14), j.T @ e
        try:
            dq = np.linalg.solve(lhs, rhs)
        except np.linalg.LinAlgError:
            fallbacks += 1
            dq = np.linalg.lstsq(lhs, rhs, rcond=None)[0]
        q_arm = np.clip(q_arm + 0.5 * dq, lower, upper)
    return q_arm, fallbacks


def test_singular_normal_matrix_falls_back_to_least_squares(robot):
    # Frames on link 6: the wrist joints 7 do not move them, so with no damping the
    # normal matrix has a zero row and column and LU meets an exactly zero pivot.
    s = vr_follow.KorvelIKSolver(str(URDF), "korvel_left_link6", "korvel_right_link6")
    s.damping = 0.0
    frames = [robot["model"].getFrameId(name) for name in ("korvel_left_link6", "korvel_right_link6")]
    targets = [m.homogeneous for m in placements(robot, POSTURE, frames)]
    start = POSTURE + 0.05
    q_arm, _ = s.solve_ik(*targets, current_q=start)
    expected, fallbacks = numpy_lstsq_solve(robot, targets, start, s.q_lower, s.q_upper, 0.0, frames)
    assert fallbacks > 0
    np.testing.assert_allclose(q_arm, expected, rtol=0, atol=1e-9)
    assert q_arm[6] == start[6] and q_arm[13] == start[13]  # the minimum-norm step leaves them


@pytest.fixture(scope="module")
def extended():
    return load_robot(EXTENDED_URDF)


def away_from_neutral(robot, seed):
    """A whole configuration with every joint outside the arms somewhere else than neutral."""
    pin.seed(seed)
    return pin.randomConfiguration(robot["model"])


@pytest.mark.parametrize(
    "frames, base_seed, with_velocities, reach",
    [
        (("korvel_left_link7_pico", "korvel_right_link7_pico"), None, False, 0.0),
        (("korvel_left_link7_pico", "korvel_right_link7_pico"), 3, True, 0.0),
        (("korvel_left_link7_pico", "korvel_right_link7_pico"), 4, False, 2.0),  # unreachable: all 30 steps
        (("korvel_left_link7_pico", "korvel_left_link4"), 5, True, 0.0),  # both frames on the left arm
    ],
)
def test_larger_robot_solves_as_pinocchio_python(extended, frames, base_seed, with_velocities, reach):
    # Only the joints that carry the end effectors enter the iteration, and only
    # the joints the arm torques depend on enter the inverse dynamics: the
    # lift, torso, head, fingers and wheels, wherever they stand, change nothing
    # beyond 1e-9 against the whole-model computation.
    s = vr_follow.KorvelIKSolver(str(EXTENDED_URDF), *frames)
    ids = [extended["model"].getFrameId(name) for name in frames]
    base = pin.neutral(extended["model"]) if base_seed is None else away_from_neutral(extended, base_seed)
    s._neutral_q = base.copy()
    model, data = extended["model"], extended["data"]
    for cycle in range(3):  # the filters pass the first three results unchanged
        targets = [m.homogeneous for m in placements(extended, POSTURE + 0.1 * np.sin(cycle + np.arange(14)), ids, base)]
        targets[0][:3, 3] += [reach, 0.0, 0.0]
        start = POSTURE + 0.04 * np.cos(cycle + np.arange(14))
        dq = np.linspace(-1.0, 1.0, 14) if with_velocities else None
        q_arm, tau_arm = s.solve_ik(*targets, current_q=start, current_dq=dq)
        expected, _ = numpy_lstsq_solve(extended, targets, start, s.q_lower, s.q_upper, 1e-4, ids, base)
        v = np.zeros(model.nv)
        if dq is not None:
            v[extended["v_idx"]] = dq
        expected_tau = pin.rnea(model, data, full_q(extended, expected, base), v, np.zeros(model.nv))
        np.testing.assert_allclose(q_arm, expected, rtol=0, atol=1e-9)
        np.testing.assert_allclose(tau_arm, expected_tau[extended["v_idx"]], rtol=0, atol=1e-9)
        assert np.abs(q_arm - start).max() > 1e-3


@pytest.mark.parametrize("with_velocities", [False, True])
@pytest.mark.parametrize("finger_mass", [0.05, math.inf])
def test_torques_are_the_whole_models_rnea(extended, with_velocities, finger_mass):
    # The torques take in the loads below the arms (the fingers) and the motion
    # above them (lift, waist, torso); an infinite inertia spoils the torques
    # of the arm that carries it, as in the whole model's rnea.
    s = vr_follow.KorvelIKSolver(str(EXTENDED_URDF))
    s._neutral_q = away_from_neutral(extended, 11)
    finger = s.model.getJointId("korvel_left_finger1_joint")
    inertia = s.model.inertias[finger]
    s.model.inertias[finger] = pin.Inertia(finger_mass, inertia.lever, inertia.inertia)
    dq = np.linspace(-1.0, 1.0, 14) if with_velocities else None
    targets = [m.homogeneous for m in placements(extended, POSTURE, (extended["left"], extended["right"]),
                                                 s._neutral_q)]
    q_arm, tau_arm = s.solve_ik(*targets, current_q=POSTURE + 0.05, current_dq=dq)
    v = np.zeros(s.model.nv)
    if dq is not None:
        v[extended["v_idx"]] = dq
    q = full_q(extended, q_arm, s._neutral_q)
    expected = pin.rnea(s.model, s.model.createData(), q, v, np.zeros(s.model.nv))[extended["v_idx"]]
    np.testing.assert_array_equal(tau_arm, expected)
    assert np.isfinite(tau_arm[7:]).all() and np.isfinite(tau_arm[:7]).all() == math.isfinite(finger_mass)


def test_joints_above_the_arms_are_placed_from_each_calls_configuration(extended):
    # The lift and the torso stand where the configuration of the call puts
    # them, not where an earlier call left them.
    s = vr_follow.KorvelIKSolver(str(EXTENDED_URDF))
    frames = (extended["left"], extended["right"])
    targets = [m.homogeneous for m in placements(extended, POSTURE, frames)]
    first, _ = s.solve_ik(*targets, current_q=POSTURE + 0.05)
    s.reset()
    s._neutral_q = away_from_neutral(extended, 7)
    second, _ = s.solve_ik(*targets, current_q=POSTURE + 0.05)
    expected, _ = numpy_lstsq_solve(extended, targets, POSTURE + 0.05, s.q_lower, s.q_upper, 1e-4, frames,
                                    s._neutral_q)
    np.testing.assert_allclose(second, expected, rtol=0, atol=1e-9)
    assert np.abs(second - first).max() > 1e-2


def test_constants_are_read_at_each_call(solver, robot):
    targets = wrists(robot, POSTURE)
    start = POSTURE + 0.05
    solver.step_size = 0.0
    np.testing.assert_array_equal(solver.solve_ik(*targets, current_q=start)[0], start)
    solver.reset()
    solver.step_size, solver.max_iterations = 0.5, 1
    one_step, _ = solver.solve_ik(*targets, current_q=start)
    assert 0 < np.abs(one_step - start).max() < 0.05
    solver.reset()
    solver.error_tolerance = 1e9
    np.testing.assert_array_equal(solver.solve_ik(*targets, current_q=start)[0], start)


# --- Non-finite values never reach a joint target --------------------------------------------------


def state_of(s):
    return buffer_lengths(s), s.q_last.copy()


@pytest.mark.parametrize("where", ["left_wrist", "right_wrist", "current_q", "current_dq"])
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_inputs_are_refused_before_any_change(solver, robot, where, bad):
    arguments = dict(zip(("left_wrist", "right_wrist"), (m.copy() for m in wrists(robot, POSTURE))))
    arguments.update(current_q=POSTURE.copy(), current_dq=np.zeros(14))
    target = arguments[where]
    target.flat[3] = bad
    before = state_of(solver)
    with pytest.raises(ValueError, match=where):
        solver.solve_ik(**arguments)
    after = state_of(solver)
    assert after[0] == before[0] and np.array_equal(after[1], before[1])


@pytest.mark.parametrize(
    "attribute, value",
    [("position_weight", math.nan), ("q_upper", np.full(14, math.nan)), ("damping", math.inf), ("step_size", math.nan)],
)
def test_non_finite_iterate_raises_before_filters_and_q_last(solver, robot, attribute, value):
    solver.solve_ik(*wrists(robot, POSTURE), current_q=POSTURE)
    setattr(solver, attribute, value)
    before = state_of(solver)
    with pytest.raises(ValueError, match="not finite"):
        solver.solve_ik(*wrists(robot, POSTURE), current_q=POSTURE + 0.05)
    after = state_of(solver)
    assert after[0] == before[0] and np.array_equal(after[1], before[1])


@pytest.mark.parametrize("current_dq", [np.zeros(13), np.zeros((2, 2)), ["a"] * 14])
def test_unusable_current_dq_fails_before_the_filters_change(solver, robot, current_dq):
    before = state_of(solver)
    with pytest.raises(ValueError):
        solver.solve_ik(*wrists(robot, POSTURE), current_q=POSTURE + 0.05, current_dq=current_dq)
    after = state_of(solver)
    assert after[0] == before[0] and np.array_equal(after[1], before[1])


# --- Loading ---------------------------------------------------------------------------------------


def run_python(code):
    environment = {name: value for name, value in os.environ.items() if name != "LD_LIBRARY_PATH"}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment, cwd="/")


def test_module_finds_the_wheels_libraries_by_itself():
    # Loaded first, before pinocchio's own module could bring the libraries in.
    result = run_python("import tesvan_driver._lib.vr_follow as m; print(m.pin.__version__)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == pin.__version__


def test_module_refuses_a_pinocchio_other_than_its_own():
    result = run_python("import pinocchio; pinocchio.__version__ = '0.0.1'\nimport tesvan_driver._lib.vr_follow")
    assert "ImportError" in result.stderr and "0.0.1" in result.stderr and pin.__version__ in result.stderr


def test_a_host_filter_in_place_of_the_solvers_is_called_as_python_would(solver, robot):
    class Doubling:
        def __init__(self):
            self.samples = []

        def filter(self, data):
            self.samples.append(data)
            return [2.0 * value for value in data]

    solver.q_filter, solver.tauff_filter = Doubling(), Doubling()
    q_arm, tau_arm = solver.solve_ik(*wrists(robot, POSTURE), current_q=POSTURE)
    np.testing.assert_array_equal(q_arm, 2.0 * POSTURE)
    assert q_arm.dtype == np.float64 and isinstance(q_arm, np.ndarray)
    np.testing.assert_allclose(tau_arm, 2.0 * gravity(robot, 2.0 * POSTURE), atol=1e-12)
    np.testing.assert_array_equal(solver.q_last, q_arm)
