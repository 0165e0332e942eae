"""vr_follow: the teleoperation core PinocchioVrFollow on the test robot, through the Python API.

The clock is a fake `time` installed as the module's own; pose time stamps are
readings of that clock.
"""

import math
import pathlib

import numpy as np
import pinocchio as pin
import pytest

from tesvan_driver._lib import vr_follow

TESTS = pathlib.Path(__file__).resolve().parent
URDF = TESTS / "korvel_description" / "urdf" / "korvel.urdf"
ARM_JOINTS = [f"korvel_{side}_joint{i}" for side in ("left", "right") for i in range(1, 8)]
POSTURE = np.array([0.3, 0.5, 0.2, -1.0, 0.3, 0.4, 0.1, -0.3, -0.5, -0.2, -1.0, -0.3, 0.4, -0.1])
NOW = 100.0
R2 = math.sqrt(0.5)
Q = vr_follow.PinocchioVrFollow


@pytest.fixture(scope="module")
def robot():
    """An independent Pinocchio model of the same description, for reference poses."""
    model = pin.buildModelFromUrdf(str(URDF))
    ids = [model.getJointId(name) for name in ARM_JOINTS]
    return {"model": model, "data": model.createData(), "q_idx": np.array([model.idx_qs[j] for j in ids]),
            "frames": [model.getFrameId("korvel_left_link7_pico"), model.getFrameId("korvel_right_link7_pico")]}


def ee(robot, q_arm):
    """(left, right) end-effector 4x4 transforms at q_arm."""
    q = pin.neutral(robot["model"])
    q[robot["q_idx"]] = q_arm
    pin.framesForwardKinematics(robot["model"], robot["data"], q)
    return [robot["data"].oMf[f].homogeneous.copy() for f in robot["frames"]]


@pytest.fixture
def clock(use_clock):
    clock = use_clock(vr_follow)
    clock.now = NOW
    return clock


@pytest.fixture
def config():
    return vr_follow.TeleopConfig(str(URDF))


@pytest.fixture
def core(config, clock):
    return vr_follow.PinocchioVrFollow(config)


def feed(core, q=POSTURE):
    core.update_joint_states(ARM_JOINTS, list(q))


def pose(ts=NOW, position=(0.0, 0.0, 0.0), q=(0.0, 0.0, 0.0, 1.0)):
    return vr_follow.PoseInput(np.array(position, dtype=np.float64), q, ts)


def rel(left=None, right=None, left_grip=0.0, right_grip=0.0):
    return vr_follow.RelativeTeleopInputFrame(left, right, left_grip, right_grip, 0.0, 0.0)


def absf(head=None, left=None, right=None, left_grip=0.0, right_grip=0.0):
    return vr_follow.AbsoluteTeleopInputFrame(head, left, right, left_grip, right_grip, 0.0, 0.0, False)


# --- construction, clock, freshness, arbitration ------------------------------------------------


def test_construction_state(core, config):
    assert core.config is config
    assert isinstance(core.ik_solver, vr_follow.KorvelIKSolver)
    assert core.ik_solver.left_ee_frame == "korvel_left_link7_pico"
    assert list(vars(core))[:7] == ["config", "ik_solver", "joint_positions", "joint_states_received",
                                    "absolute_mode_selected", "absolute_mode_text", "absolute_calibrated"]
    assert core.joint_positions == {} and core.absolute_mode_text == "relative"
    assert not (core.joint_states_received or core.absolute_mode_selected or core.absolute_calibrated)
    for name in ["body_anchor", "user_frame_rot", "left_reference_rel_user", "right_reference_rel_user",
                 "left_reference_rot", "right_reference_rot", "left_ee_calib", "right_ee_calib",
                 "relative_left_reference_robot", "relative_right_reference_robot"]:
        assert getattr(core, name) is None
    assert core.relative_left_enabled is False and core.relative_right_enabled is False


def test_construction_with_a_missing_description_fails():
    with pytest.raises(Exception):
        vr_follow.PinocchioVrFollow(vr_follow.TeleopConfig(str(TESTS / "no_such.urdf")))


def test_now_reads_the_module_clock_at_call_time(clock):
    assert Q._now() == NOW and type(Q._now()) is float
    clock.now = 7
    assert Q._now() == 7.0 and type(Q._now()) is float


@pytest.mark.parametrize("stamp, fresh", [
    (None, False), (0.0, False), (-1.0, False), (NOW - 0.25, True), (np.nextafter(NOW - 0.25, 0), False),
    (NOW + 5.0, True), (NOW, True), (int(NOW), True),
])
def test_stream_freshness(core, config, stamp, fresh):
    config.stream_timeout_sec = 0.25  # read at every call
    assert core._stream_active(None if stamp is None else pose(stamp)) is fresh


def test_unstamped_pose_is_never_fresh_whatever_the_clock(core, clock):
    clock.now = 0.0
    assert core._stream_active(pose(0.0)) is False


def test_freshness_reads_the_time_out_only_for_a_stamped_pose(clock):
    class Settings:  # any object with the attributes the core reads
        urdf_path = str(URDF)

    core = vr_follow.PinocchioVrFollow(Settings())
    assert core._stream_active(pose(0.0)) is False and core._stream_active(pose(-2.0)) is False
    with pytest.raises(AttributeError):
        core._stream_active(pose(NOW))
    Settings.stream_timeout_sec = 1
    assert core._stream_active(pose(NOW - 1)) is True and core._stream_active(pose(NOW - 1.5)) is False


FRESH, STALE, UNSTAMPED = NOW, NOW - 1.0, 0.0


@pytest.mark.parametrize("rel_left, rel_right, abs_left, abs_right, selected, calibrated, mode", [
    (FRESH, None, None, None, False, False, "relative"),
    (STALE, FRESH, None, None, False, False, "relative"),
    (None, FRESH, None, None, False, False, "relative"),
    (UNSTAMPED, STALE, None, None, True, True, None),
    (FRESH, None, FRESH, FRESH, True, True, "relative"),
    (None, None, FRESH, None, True, True, "absolute"),
    (None, None, STALE, FRESH, True, True, "absolute"),
    (None, None, FRESH, FRESH, True, False, None),
    (None, None, FRESH, FRESH, False, True, None),
    (None, None, STALE, UNSTAMPED, True, True, None),
    (None, None, None, None, True, True, None),
])
def test_mode_arbitration(core, rel_left, rel_right, abs_left, abs_right, selected, calibrated, mode):
    core.absolute_mode_selected, core.absolute_calibrated = selected, calibrated
    p = lambda ts: None if ts is None else pose(ts)
    # Only hand poses count: a fresh head pose and held grips change nothing.
    a = absf(head=pose(FRESH), left=p(abs_left), right=p(abs_right), left_grip=1.0, right_grip=1.0)
    assert core._resolve_active_mode(rel(p(rel_left), p(rel_right)), a) == mode


def test_arbitration_reads_the_clock_once_per_stamped_hand_pose_examined(core, clock):
    reads = []
    original = clock.monotonic
    clock.monotonic = lambda: reads.append(1) or original()
    core._resolve_active_mode(rel(pose(FRESH), pose(FRESH)), absf())
    assert len(reads) == 1
    core._resolve_active_mode(rel(pose(STALE), pose(UNSTAMPED)), absf(left=pose(STALE), right=pose(STALE)))
    assert len(reads) == 1 + 3


def test_step_without_a_fresh_stream_reports_no_mode(core):
    feed(core)
    core.update_absolute_mode("absolute")
    r = core.step(rel(), absf(left=pose(FRESH)))  # selected, not calibrated
    assert r == vr_follow.VrFollowStepResult()


# --- update_absolute_mode ---------------------------------------------------------------------


@pytest.mark.parametrize("text, stored, selected", [
    ("  ABSOLUTE\n", "absolute", True), ("Absolute", "absolute", True), ("absolute mode", "absolute mode", False),
    ("abs", "abs", False), ("", "", False), (" Relative ", "relative", False),
])
def test_update_absolute_mode(core, text, stored, selected):
    core.absolute_calibrated = "kept"
    core.update_absolute_mode(text)
    assert core.absolute_mode_text == stored and core.absolute_mode_selected is selected
    assert core.absolute_calibrated == "kept"


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (1, "int"), (b"absolute", "bytes")])
def test_update_absolute_mode_refuses_non_text(core, value, type_name):
    core.update_absolute_mode("absolute")
    with pytest.raises(TypeError) as error:
        core.update_absolute_mode(value)
    assert str(error.value) == f"Argument 'mode_text' has incorrect type (expected str, got {type_name})"
    assert core.absolute_mode_text == "absolute" and core.absolute_mode_selected is True


# --- joint states -----------------------------------------------------------------------------


def test_waiting_for_joint_states(core):
    r = core.step(rel(pose(), None, left_grip=1.0), absf())
    assert (r.active_mode, r.waiting_for_joint_states, r.target_q) == ("relative", True, None)
    core.update_joint_states(ARM_JOINTS[:7], POSTURE[:7])  # the left arm only
    assert core.joint_states_received is True and core.get_current_joint_positions() is None
    assert core.step(rel(pose(), None, left_grip=1.0), absf()).waiting_for_joint_states is True
    assert core.relative_left_enabled is False  # no mode state touched while waiting
    core.update_joint_states(list(reversed(ARM_JOINTS[7:])) + ["head_joint"], list(reversed(POSTURE[7:])) + [9])
    q = core.get_current_joint_positions()
    assert q.dtype == np.float64 and list(q) == list(POSTURE)
    q[0] = 5.0
    assert core.get_current_joint_positions()[0] == POSTURE[0]
    r = core.step(rel(pose(), None, left_grip=1.0), absf())
    assert r.waiting_for_joint_states is False and r.target_q.shape == (14,)


def test_update_joint_states_pairs_to_the_shorter_and_converts(core):
    core.update_joint_states([], [])
    assert core.joint_states_received is True and core.joint_positions == {}
    core.update_joint_states(["a", "b", "c"], [1, " 2.5 "])
    core.update_joint_states(["d"], [4, 5, 6])
    assert core.joint_positions == {"a": 1.0, "b": 2.5, "d": 4.0}
    assert type(core.joint_positions["a"]) is float


@pytest.mark.parametrize("bad, error", [("x", ValueError), (None, TypeError)])
def test_update_joint_states_conversion_failure_keeps_earlier_pairs(config, clock, bad, error):
    core = vr_follow.PinocchioVrFollow(config)
    with pytest.raises(error):
        core.update_joint_states(["a", "b", "c", "d", "e"], [1, 2, bad, 4, 5])
    assert core.joint_positions == {"a": 1.0, "b": 2.0} and core.joint_states_received is False


# --- rotation conversions ---------------------------------------------------------------------


@pytest.mark.parametrize("q, matrix", [
    ((0, 0, 0, 1), np.eye(3)),
    ((0, 0, 0, 0), np.eye(3)),
    ((0, 0, 0, 2), np.eye(3)),
    ((1, 0, 0, 1), [[1, 0, 0], [0, -1, -2], [0, 2, -1]]),
    ((0, 0, R2, R2), [[0, -1, 0], [1, 0, 0], [0, 0, 1]]),
    ((0, 0, -R2, -R2), [[0, -1, 0], [1, 0, 0], [0, 0, 1]]),
])
def test_quaternion_to_rotation_matrix(q, matrix):
    result = Q._quaternion_to_rotation_matrix(*q)
    assert result.dtype == np.float64 and result.shape == (3, 3)
    np.testing.assert_allclose(result, matrix, atol=1e-15)


def test_quaternion_matches_pinocchio_for_unit_quaternions():
    for q in np.random.default_rng(3).normal(size=(5, 4)):
        q /= np.linalg.norm(q)
        expected = pin.Quaternion(q[3], q[0], q[1], q[2]).toRotationMatrix()
        np.testing.assert_allclose(Q._quaternion_to_rotation_matrix(*q), expected, atol=1e-14)


def test_normalize_rotation():
    rotation = Q._quaternion_to_rotation_matrix(*LEFT_Q)
    r = Q._normalize_rotation(rotation)
    np.testing.assert_allclose(r, rotation, atol=1e-14)
    np.testing.assert_allclose(Q._normalize_rotation(3 * np.eye(3)), np.eye(3), atol=1e-15)
    reflected = Q._normalize_rotation(np.diag([1.0, 1.0, -1.0]))
    assert np.linalg.det(reflected) == pytest.approx(1.0)
    np.testing.assert_allclose(reflected @ reflected.T, np.eye(3), atol=1e-15)
    noisy = rotation + np.random.default_rng(1).normal(scale=1e-3, size=(3, 3))
    u, _, vt = np.linalg.svd(noisy)
    np.testing.assert_allclose(Q._normalize_rotation(noisy), u @ vt, atol=1e-14)
    with pytest.raises(np.linalg.LinAlgError):
        Q._normalize_rotation(np.full((3, 3), np.nan))




def numpy_normalize_rotation(rotation):
    """The nearest proper rotation as the array code computes it with NumPy's own SVD."""
    u, _, vt = np.linalg.svd(rotation)
    r = u @ vt
    if np.linalg.det(r) < 0.0:
        u[:, -1] *= -1.0
        r = u @ vt
    return r


_RNG = np.random.default_rng(11)


@pytest.mark.parametrize("matrix", [
    _RNG.normal(size=(3, 3)),
    _RNG.normal(size=(3, 3)) * 1e3,
    np.diag([3.0, 2.0, -1.0]),  # a reflection: the smallest singular value's column is the one flipped
    np.diag([-1.0, 2.0, 3.0]),
    Q._quaternion_to_rotation_matrix(0.1, 0.2, 0.3, math.sqrt(0.86)) @ np.diag([2.0, 1.5, -0.5]),
    -Q._quaternion_to_rotation_matrix(-0.2, 0.1, 0.0, math.sqrt(0.95)) + _RNG.normal(scale=1e-2, size=(3, 3)),
    Q._quaternion_to_rotation_matrix(1.0, 0.0, 0.0, 1.0),  # of a quaternion that is not of unit length
    [[1, 2, 0], [0, 1, 0], [0, 0, -4]],
])
def test_normalize_rotation_equals_numpys_computation(matrix):
    expected = numpy_normalize_rotation(np.array(matrix, dtype=np.float64))
    assert np.linalg.det(np.array(matrix, dtype=np.float64)) != 0
    np.testing.assert_allclose(Q._normalize_rotation(matrix), expected, atol=1e-12)


@pytest.mark.parametrize("reflection", [np.diag([1.0, 1.0, -1.0]), -np.eye(3),
                                        np.eye(3) - 2 * np.outer([0.6, 0.0, 0.8], [0.6, 0.0, 0.8])])
def test_normalize_rotation_of_a_reflection_is_a_nearest_proper_rotation(reflection):
    # Equal singular values leave the flipped direction open: any nearest proper rotation is right.
    r = Q._normalize_rotation(reflection)
    np.testing.assert_allclose(r @ r.T, np.eye(3), atol=1e-14)
    assert np.linalg.det(r) == pytest.approx(1.0, abs=1e-14)
    assert np.linalg.norm(reflection - r) == pytest.approx(
        np.linalg.norm(reflection - numpy_normalize_rotation(reflection)), abs=1e-12)
@pytest.mark.parametrize("q, matrix", [
    ((0, 1, 0, 0), [[-1, 0, 0], [0, 1, 0], [0, 0, -1]]),
    ((0.5, 0.5, 0.5, -0.5), np.eye(3)),
    ((R2, 0, 0, R2), [[-1, 0, 0], [0, 1, 0], [0, 0, -1]]),
])
def test_yaw_rotation_edge_cases(q, matrix):
    np.testing.assert_allclose(Q._yaw_rotation_from_quaternion(*q), matrix, atol=1e-15)


@pytest.mark.parametrize("theta", [-3.0, -1.2, 0.0, 0.4, 2.5])
def test_yaw_of_a_pure_yaw_is_itself_and_ignores_pitch_and_roll(theta):
    yaw = (0.0, math.sin(theta / 2), 0.0, math.cos(theta / 2))
    np.testing.assert_allclose(Q._yaw_rotation_from_quaternion(*yaw), Q._quaternion_to_rotation_matrix(*yaw),
                               atol=1e-15)
    head = pin.Quaternion(pin.rpy.rpyToMatrix(0, theta, 0) @ pin.rpy.rpyToMatrix(0.6, 0, 0)
                          @ pin.rpy.rpyToMatrix(0, 0, -0.4))  # yaw about Y, then pitch about X, then roll about Z
    np.testing.assert_allclose(Q._yaw_rotation_from_quaternion(head.x, head.y, head.z, head.w),
                               Q._quaternion_to_rotation_matrix(*yaw), atol=1e-14)


# --- absolute calibration ---------------------------------------------------------------------

HEAD = (0.0, 1.6, 0.0)
LEFT_HAND = (-0.2, 1.0, -0.3)
RIGHT_HAND = (0.3, 1.1, -0.3)
LEFT_Q = tuple(np.array([0.1, 0.2, 0.3, 0.9]) / math.sqrt(0.95))
RIGHT_Q = tuple(np.array([-0.2, 0.1, 0.0, 0.97]) / math.sqrt(0.9909))
CALIBRATION_ATTRIBUTES = ["user_frame_rot", "body_anchor", "left_reference_rel_user", "right_reference_rel_user",
                          "left_reference_rot", "right_reference_rot", "left_ee_calib", "right_ee_calib",
                          "absolute_calibrated"]


def calibration_frame(head_q=(0, 0, 0, 1), ts=FRESH, left_grip=0.0, right_grip=0.0):
    return absf(pose(ts, HEAD, head_q), pose(ts, LEFT_HAND, LEFT_Q), pose(ts, RIGHT_HAND, RIGHT_Q),
                left_grip, right_grip)


def test_calibration_values(core, robot):
    assert core.calibrate_absolute(calibration_frame(ts=0.0)) is True  # stale poses are accepted
    np.testing.assert_allclose(core.user_frame_rot, np.eye(3), atol=1e-15)
    np.testing.assert_allclose(core.body_anchor, [0.05, 1.42, 0.08], atol=1e-15)
    np.testing.assert_allclose(core.left_reference_rel_user, [-0.25, -0.42, -0.38], atol=1e-15)
    np.testing.assert_allclose(core.right_reference_rel_user, [0.25, -0.32, -0.38], atol=1e-15)
    np.testing.assert_allclose(core.left_reference_rot, Q._quaternion_to_rotation_matrix(*LEFT_Q), atol=0)
    calib = ee(robot, np.zeros(14))
    np.testing.assert_allclose(core.left_ee_calib, calib[0], atol=1e-14)
    np.testing.assert_allclose(core.right_ee_calib, calib[1], atol=1e-14)
    assert core.absolute_calibrated is True


def test_calibration_with_the_head_turned(core):
    assert core.calibrate_absolute(calibration_frame(head_q=(0, R2, 0, R2)))
    np.testing.assert_allclose(core.user_frame_rot, [[0, 0, 1], [0, 1, 0], [-1, 0, 0]], atol=1e-15)
    np.testing.assert_allclose(core.body_anchor, [0.08, 1.42, -0.3], atol=1e-15)
    assert core.left_reference_rel_user[0] == pytest.approx(-core.right_reference_rel_user[0], abs=1e-15)


def test_calibration_does_not_depend_on_joint_states(core, config, clock):
    core.calibrate_absolute(calibration_frame())
    other = vr_follow.PinocchioVrFollow(config)
    feed(other)
    other.calibrate_absolute(calibration_frame())
    other.calibrate_absolute(calibration_frame())
    for name in CALIBRATION_ATTRIBUTES:
        np.testing.assert_array_equal(getattr(core, name), getattr(other, name))


def broken(field):
    frame = calibration_frame()
    if field == "missing head":
        frame.head_pose = None
    elif field == "missing right":
        frame.right_pose = None
    elif field == "short quaternion":
        frame.right_pose.orientation_xyzw = (0, 0, 1)
    elif field == "nan position":
        frame.left_pose.position = np.array([np.nan, 1.0, 0.0])
    elif field == "inf quaternion":
        frame.head_pose.orientation_xyzw = (0, np.inf, 0, 1)
    return frame


@pytest.mark.parametrize("field, outcome", [
    ("missing head", False), ("missing right", False), ("short quaternion", TypeError),
    ("nan position", ValueError), ("inf quaternion", ValueError),
])
def test_a_failed_calibration_changes_nothing(core, field, outcome):
    core.calibrate_absolute(calibration_frame(head_q=(0, R2, 0, R2)))
    before = {name: getattr(core, name) for name in CALIBRATION_ATTRIBUTES}
    if outcome is False:
        assert core.calibrate_absolute(broken(field)) is False
    else:
        with pytest.raises(outcome):
            core.calibrate_absolute(broken(field))
    for name, value in before.items():
        assert getattr(core, name) is value, name


def test_a_failed_first_calibration_leaves_the_core_uncalibrated(core):
    with pytest.raises(TypeError):
        core.calibrate_absolute(broken("short quaternion"))
    assert all(getattr(core, name) is None for name in CALIBRATION_ATTRIBUTES[:-1])
    assert core.absolute_calibrated is False


# --- absolute mode ----------------------------------------------------------------------------


@pytest.fixture
def absolute_core(core):
    feed(core)
    core.update_absolute_mode("absolute")
    assert core.calibrate_absolute(calibration_frame())
    return core


def test_calibration_poses_map_to_the_calibrated_end_effector_poses(absolute_core, robot):
    r = absolute_core.step(rel(), calibration_frame(left_grip=0.8, right_grip=0.8))
    assert (r.active_mode, r.left_active, r.right_active, r.error) == ("absolute", True, True, None)
    np.testing.assert_allclose(r.left_target_transform, absolute_core.left_ee_calib, atol=1e-12)
    np.testing.assert_allclose(r.right_target_transform, absolute_core.right_ee_calib, atol=1e-12)
    assert r.target_q.shape == (14,) and np.all(np.isfinite(r.target_q))


def test_only_the_gripped_arm_follows_in_absolute_mode(absolute_core, robot):
    r = absolute_core.step(rel(), calibration_frame(left_grip=0.2, right_grip=0.9))
    assert (r.left_active, r.right_active) == (False, True)
    np.testing.assert_allclose(r.left_target_transform, ee(robot, POSTURE)[0], atol=1e-14)
    np.testing.assert_allclose(r.right_target_transform, absolute_core.right_ee_calib, atol=1e-12)


@pytest.mark.parametrize("displacement, moved", [((0, 0, -0.1), (0.1, 0, 0)), ((0, 0.1, 0), (0, 0, 0.09))])
def test_absolute_displacement_on_robot_axes(absolute_core, displacement, moved):
    frame = calibration_frame()
    frame.left_pose.position = np.add(LEFT_HAND, displacement)
    left, right = absolute_core.compute_absolute_capture_targets(frame)
    np.testing.assert_allclose(left[:3, 3] - absolute_core.left_ee_calib[:3, 3], moved, atol=1e-12)
    np.testing.assert_allclose(left[:3, :3], absolute_core.left_ee_calib[:3, :3], atol=1e-12)
    np.testing.assert_allclose(right, absolute_core.right_ee_calib, atol=1e-12)


@pytest.mark.parametrize("scale, moved", [(2, (0.2, 0.0, 0.0)), ([0.5], (0.05, 0.0, 0.0)),
                                          ((1.0, 1.0), ValueError)])
def test_a_single_position_scale_applies_to_every_axis(absolute_core, config, scale, moved):
    config.position_scale_xyz = scale  # assigned in use: taken unconverted
    frame = calibration_frame()
    frame.left_pose.position = np.add(LEFT_HAND, (0, 0, -0.1))
    if moved is ValueError:
        with pytest.raises(ValueError):
            absolute_core.compute_absolute_capture_targets(frame)
        return
    left, _ = absolute_core.compute_absolute_capture_targets(frame)
    np.testing.assert_allclose(left[:3, 3] - absolute_core.left_ee_calib[:3, 3], moved, atol=1e-12)


def test_absolute_rotation_is_applied_in_the_end_effector_frame(absolute_core):
    frame = calibration_frame()
    turn = pin.Quaternion(Q._quaternion_to_rotation_matrix(*LEFT_Q) @ pin.rpy.rpyToMatrix(0, 0, math.pi / 2))
    frame.left_pose.orientation_xyzw = (turn.x, turn.y, turn.z, turn.w)
    left, _ = absolute_core.compute_absolute_capture_targets(frame)
    expected = absolute_core.left_ee_calib[:3, :3] @ pin.rpy.rpyToMatrix(0, 0, math.pi / 2)
    np.testing.assert_allclose(left[:3, :3], expected, atol=1e-12)


def xyzw(rotation, scale=1.0):
    q = pin.Quaternion(rotation)
    return tuple(scale * np.array([q.x, q.y, q.z, q.w]))


def test_absolute_targets_equal_the_mapping_computed_with_numpy(core, config, robot):
    # A turned and tilted head, settings without symmetry and a hand quaternion that is not of unit
    # length: a transposed or reordered factor, or a skipped normalisation, shows in the targets.
    rpy = pin.rpy.rpyToMatrix
    config.body_anchor_offset = np.array([0.03, -0.18, 0.08])
    config.position_scale_xyz = np.array([1.1, 0.8, 0.9])
    config.left_axis_matrix = np.array([[0.0, 0.0, -1.0], [-1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]) @ rpy(0.1, 0.0, 0.2)
    config.left_orientation_matrix = rpy(0.3, -0.2, 0.5)
    head_q = xyzw(rpy(0.0, 0.7, 0.0) @ rpy(0.3, 0.0, 0.0) @ rpy(0.0, 0.0, -0.2))  # yaw, pitch, roll
    frame = absf(pose(NOW, HEAD, head_q), pose(NOW, LEFT_HAND, LEFT_Q), pose(NOW, RIGHT_HAND, RIGHT_Q), 0.9, 0.2)
    feed(core)
    core.update_absolute_mode("absolute")
    assert core.calibrate_absolute(frame)

    head = Q._quaternion_to_rotation_matrix(*head_q)
    psi = np.arctan2(head[0, 2], head[2, 2])
    ru = np.array([[np.cos(psi), 0.0, np.sin(psi)], [0.0, 1.0, 0.0], [-np.sin(psi), 0.0, np.cos(psi)]])
    anchor = np.add(HEAD, ru @ config.body_anchor_offset)
    mean = 0.5 * ((ru.T @ (np.subtract(LEFT_HAND, anchor)))[0] + (ru.T @ (np.subtract(RIGHT_HAND, anchor)))[0])
    anchor = anchor + ru[:, 0] * mean
    reference = ru.T @ (np.subtract(LEFT_HAND, anchor))
    np.testing.assert_allclose(core.user_frame_rot, ru, atol=1e-15)
    np.testing.assert_allclose(core.body_anchor, anchor, atol=1e-15)
    np.testing.assert_allclose(core.left_reference_rel_user, reference, atol=1e-15)
    np.testing.assert_allclose(core.right_reference_rel_user, ru.T @ (np.subtract(RIGHT_HAND, anchor)), atol=1e-15)

    hand_q = xyzw(Q._quaternion_to_rotation_matrix(*LEFT_Q) @ rpy(0.2, -0.1, 0.3), scale=1.1)
    frame.left_pose = pose(NOW, np.add(LEFT_HAND, (0.05, -0.04, 0.1)), hand_q)
    r = core.step(rel(), frame)
    assert (r.active_mode, r.left_active, r.right_active) == ("absolute", True, False)

    calib, a, o = core.left_ee_calib, config.left_axis_matrix, config.left_orientation_matrix
    expected = calib.copy()
    d_user = ru.T @ (frame.left_pose.position - anchor) - reference
    expected[:3, 3] = calib[:3, 3] + config.position_scale_xyz * (a @ d_user)
    delta = core.left_reference_rot.T @ Q._quaternion_to_rotation_matrix(*hand_q)
    expected[:3, :3] = calib[:3, :3] @ numpy_normalize_rotation(o @ delta @ o.T)
    np.testing.assert_allclose(r.left_target_transform, expected, atol=1e-12)
    np.testing.assert_allclose(r.right_target_transform, ee(robot, POSTURE)[1], atol=1e-14)


@pytest.mark.parametrize("head, left, right, left_grip, right_grip, error, active", [
    (True, True, True, 0.5, 0.5, None, (False, False)),
    (False, True, True, 0.5, 0.5, None, (False, False)),
    (False, True, True, 0.8, 0.2, "absolute head pose missing", (True, False)),
    (True, False, False, 0.8, 0.2, "absolute left pose missing", (True, False)),
    (True, False, False, 0.2, 0.8, "absolute right pose missing", (False, True)),
    (True, False, True, 0.8, 0.8, "absolute left pose missing", (True, True)),
])
def test_absolute_step_errors(absolute_core, head, left, right, left_grip, right_grip, error, active):
    frame = calibration_frame(left_grip=left_grip, right_grip=right_grip)
    frame.head_pose = frame.head_pose if head else None
    frame.left_pose = frame.left_pose if left else None
    frame.right_pose = frame.right_pose if right else None
    r = absolute_core._step_absolute(frame, POSTURE)
    assert (r.active_mode, r.error, (r.left_active, r.right_active)) == ("absolute", error, active)
    assert r.target_q is None and r.left_target_transform is None and r.calibration_required is False


def test_absolute_step_before_calibration(core):
    r = core._step_absolute(calibration_frame(left_grip=1.0), POSTURE)
    assert r == vr_follow.VrFollowStepResult(active_mode="absolute", calibration_required=True)


def test_absolute_step_refuses_an_absent_grip(absolute_core):
    with pytest.raises(TypeError):
        absolute_core.step(rel(), calibration_frame(left_grip=None))


def test_grip_threshold_is_read_at_every_step(absolute_core, config):
    config.grip_threshold = 0.85
    r = absolute_core.step(rel(), calibration_frame(left_grip=0.8, right_grip=0.9))
    assert (r.left_active, r.right_active) == (False, True)


def test_capture_targets(absolute_core, core, config, clock):
    frame = calibration_frame(ts=STALE)  # stale poses, zero grips
    assert absolute_core.compute_absolute_capture_targets(frame) is not None
    frame.right_pose = None
    assert absolute_core.compute_absolute_capture_targets(frame) is None
    absolute_core.update_absolute_mode("relative")
    assert absolute_core.compute_absolute_capture_targets(calibration_frame()) is None
    fresh = vr_follow.PinocchioVrFollow(config)
    fresh.update_absolute_mode("absolute")
    assert fresh.compute_absolute_capture_targets(calibration_frame()) is None
    fresh.calibrate_absolute(calibration_frame())  # no joint states: both targets still come from the mapping
    left, right = fresh.compute_absolute_capture_targets(calibration_frame())
    np.testing.assert_allclose(left, fresh.left_ee_calib, atol=1e-12)


def test_non_finite_absolute_pose_never_becomes_a_target(absolute_core):
    frame = calibration_frame(left_grip=0.9)
    frame.left_pose.position = np.array([0.0, np.nan, 0.0])
    q_last = absolute_core.ik_solver.q_last.copy()
    with pytest.raises(ValueError):
        absolute_core.step(rel(), frame)
    with pytest.raises(ValueError):
        absolute_core.compute_absolute_capture_targets(frame)
    np.testing.assert_array_equal(absolute_core.ik_solver.q_last, q_last)


# --- relative mode ----------------------------------------------------------------------------


def test_relative_engage_captures_and_holds(core, robot):
    feed(core)
    current = ee(robot, POSTURE)
    r = core.step(rel(pose(), None, left_grip=0.9), absf())
    assert (r.active_mode, r.left_active, r.right_active) == ("relative", True, False)
    assert core.relative_left_enabled is True and core.relative_right_enabled is False
    reference = core.relative_left_reference_robot
    assert set(reference) == {"position", "rotation"}
    np.testing.assert_allclose(reference["position"], current[0][:3, 3], atol=1e-14)
    np.testing.assert_allclose(reference["rotation"], current[0][:3, :3], atol=1e-14)
    np.testing.assert_allclose(r.left_target_transform, current[0], atol=1e-14)  # zero delta: hold
    np.testing.assert_allclose(r.right_target_transform, current[1], atol=1e-14)
    np.testing.assert_allclose(r.target_q, POSTURE, atol=1e-6)
    # Held grip: the reference stays, even when the arm has moved meanwhile.
    feed(core, POSTURE + 0.05)
    core.step(rel(pose(), None, left_grip=0.9), absf())
    assert core.relative_left_reference_robot is reference


def test_driven_arm_follows_a_moved_hand_while_the_other_holds(core, robot, clock):
    feed(core)
    start = ee(robot, POSTURE)
    delta = np.array([0.03, -0.02, 0.01])
    turn = pin.Quaternion(pin.rpy.rpyToMatrix(0.1, 0.0, 0.2))
    q = POSTURE
    for cycle in range(12):
        clock.now += 0.01
        hand = pose(clock.now, delta, (turn.x, turn.y, turn.z, turn.w))
        r = core.step(rel(hand, pose(clock.now), left_grip=0.9, right_grip=0.1), absf())
        assert (r.left_active, r.right_active) == (True, False)
        q = r.target_q
        feed(core, q)  # the robot follows its targets
    target = np.eye(4)
    target[:3, :3] = start[0][:3, :3] @ turn.toRotationMatrix()
    target[:3, 3] = start[0][:3, 3] + start[0][:3, :3] @ delta
    np.testing.assert_allclose(r.left_target_transform, target, atol=1e-14)
    reached = ee(robot, q)
    np.testing.assert_allclose(reached[0][:3, 3], target[:3, 3], atol=1e-4)
    np.testing.assert_allclose(reached[0][:3, :3], target[:3, :3], atol=1e-3)
    np.testing.assert_allclose(reached[1], start[1], atol=1e-9)
    np.testing.assert_allclose(q[7:], POSTURE[7:], atol=1e-9)


def test_relative_translation_follows_the_captured_axes(core):
    reference = {"position": np.array([1.0, 2.0, 3.0]), "rotation": Q._quaternion_to_rotation_matrix(0, 0, R2, R2)}
    t = core._build_relative_target_transform(pose(position=(0.1, 0.0, 0.0)), reference)
    np.testing.assert_allclose(t[:3, 3], [1.0, 2.1, 3.0], atol=1e-15)
    np.testing.assert_array_equal(t[3], [0, 0, 0, 1])


def test_grip_at_the_threshold_releases_and_a_new_press_recaptures(core):
    feed(core)
    core.step(rel(pose(), None, left_grip=0.9), absf())
    first = core.relative_left_reference_robot
    r = core.step(rel(pose(), None, left_grip=0.5), absf())
    assert core.relative_left_enabled is False and core.relative_left_reference_robot is first
    assert (r.active_mode, r.left_active, r.target_q) == ("relative", False, None)
    feed(core, POSTURE + 0.05)
    core.step(rel(pose(), None, left_grip=0.9), absf())
    assert core.relative_left_reference_robot is not first


def test_engaged_arm_with_a_stale_pose_holds_and_resumes_with_its_reference(core, robot, clock):
    feed(core)
    core.step(rel(pose(), pose(), left_grip=0.9, right_grip=0.9), absf())
    reference = core.relative_right_reference_robot
    clock.now += 1.0
    feed(core, POSTURE + 0.02)
    r = core.step(rel(pose(clock.now, (0.01, 0, 0)), pose(STALE, (0.05, 0, 0)), 0.9, 0.9), absf())
    assert (r.left_active, r.right_active) == (True, False) and core.relative_right_enabled is True
    np.testing.assert_allclose(r.right_target_transform, ee(robot, POSTURE + 0.02)[1], atol=1e-14)
    r = core.step(rel(pose(clock.now), pose(clock.now, (0.05, 0, 0)), 0.9, 0.9), absf())
    assert r.right_active is True and core.relative_right_reference_robot is reference
    np.testing.assert_allclose(r.right_target_transform[:3, 3],
                               reference["position"] + reference["rotation"] @ [0.05, 0, 0], atol=1e-15)


def test_grip_without_a_pose_captures_nothing(core):
    feed(core)
    r = core.step(rel(None, pose(), left_grip=0.9, right_grip=0.2), absf())
    assert core.relative_left_enabled is False and r.target_q is None


def test_relative_step_refuses_an_absent_grip_after_updating_the_left_arm(core):
    feed(core)
    with pytest.raises(TypeError):
        core.step(rel(pose(), pose(), left_grip=0.9, right_grip=None), absf())
    assert core.relative_left_enabled is True


@pytest.mark.parametrize("arm, type_name", [(1, "int"), (None, "NoneType")])
def test_relative_enable_state_refuses_an_arm_that_is_not_text(core, arm, type_name):
    with pytest.raises(TypeError) as error:
        core._update_relative_enable_state(arm, pose(), 0.9, POSTURE)
    assert str(error.value) == f"Argument 'arm' has incorrect type (expected str, got {type_name})"


@pytest.mark.parametrize("where", ["position", "orientation", "joints"])
def test_non_finite_relative_input_never_becomes_a_target(core, where):
    feed(core)
    core.step(rel(pose(), None, left_grip=0.9), absf())
    hand = pose(position=(0.0, np.inf, 0.0)) if where == "position" else (
        pose(q=(0.0, np.nan, 0.0, 1.0)) if where == "orientation" else pose())
    if where == "joints":
        feed(core, np.where(np.arange(14) == 3, np.nan, POSTURE))
    with pytest.raises(ValueError):
        core.step(rel(hand, None, left_grip=0.9), absf())


def test_no_reference_is_captured_at_measured_joints_that_are_not_finite(core):
    feed(core, np.where(np.arange(14) == 2, np.nan, POSTURE))
    with pytest.raises(ValueError):
        core.step(rel(pose(), None, left_grip=0.9), absf())
    assert core.relative_left_enabled is False and core.relative_left_reference_robot is None
    feed(core)
    r = core.step(rel(pose(), None, left_grip=0.9), absf())
    assert r.left_active is True and np.all(np.isfinite(r.target_q))


def test_compute_absolute_targets_takes_its_flags_by_keyword_only(core):
    frame = absf()
    with pytest.raises(TypeError) as error:
        core._compute_absolute_targets(frame, left_active=True, right_active=False)
    assert str(error.value) == ("PinocchioVrFollow._compute_absolute_targets() missing 1 required keyword-only "
                                "argument: 'current_q'")
    with pytest.raises(TypeError):
        core._compute_absolute_targets(frame, True, False, POSTURE)
    left, right = core._compute_absolute_targets(frame, left_active=False, right_active=False, current_q=POSTURE)
    assert left.shape == right.shape == (4, 4)
