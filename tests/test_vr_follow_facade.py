"""vr_follow: the controller facade DravikTeleopController on the test robot, through the Python API."""

import math
import pathlib

import numpy as np
import pytest

from tesvan_driver._lib import vr_follow

TESTS = pathlib.Path(__file__).resolve().parent
URDF = TESTS / "korvel_description" / "urdf" / "korvel.urdf"
ARM_JOINTS = [f"korvel_{side}_joint{i}" for side in ("left", "right") for i in range(1, 8)]
POSTURE = [0.3, 0.5, 0.2, -1.0, 0.3, 0.4, 0.1, -0.3, -0.5, -0.2, -1.0, -0.3, 0.4, -0.1]
NOW = 50.0


@pytest.fixture
def clock(use_clock):
    clock = use_clock(vr_follow)
    clock.now = NOW
    return clock


@pytest.fixture
def config():
    return vr_follow.TeleopConfig(str(URDF))


@pytest.fixture
def controller(config, clock):
    return vr_follow.DravikTeleopController(config)


def hand(ts=NOW, position=(0.0, 0.0, 0.0)):
    return vr_follow.RelativePose(list(position), [0.0, 0.0, 0.0, 1.0], ts)


def frame(left=None, right=None, left_grip=0.0, right_grip=0.0, left_trigger=0.0, right_trigger=0.0):
    return vr_follow.TeleopInputFrame(left, right, left_grip, right_grip, left_trigger, right_trigger, False)


def test_construction(controller, config):
    assert list(vars(controller)) == ["config", "core", "left_joint_names", "right_joint_names", "joint_positions",
                                      "joint_states_received"]
    assert controller.config is config and controller.core.config is config
    assert isinstance(controller.core, vr_follow.PinocchioVrFollow)
    assert controller.left_joint_names == ARM_JOINTS[:7] and controller.right_joint_names == ARM_JOINTS[7:]
    assert controller.joint_positions is controller.core.joint_positions
    assert controller.joint_states_received is False


def test_log_callbacks_are_accepted_and_never_called(config, clock):
    calls = []
    log = lambda *args: calls.append(args)
    c = vr_follow.DravikTeleopController(config, log, log_warn=log, log_error=log)
    c.update_joint_states(ARM_JOINTS, POSTURE)
    c.step(frame(hand(), None, left_grip=0.9))
    assert calls == []


def test_construction_with_a_missing_description_fails():
    with pytest.raises(Exception):
        vr_follow.DravikTeleopController(vr_follow.TeleopConfig(str(TESTS / "nothing.urdf")))


def test_update_joint_states_shares_the_core_store(controller):
    controller.core.update_joint_states(["a"], [1])
    assert controller.joint_positions == {"a": 1.0} and controller.joint_states_received is False
    controller.update_joint_states(["b", "c", "d"], [2, 3])
    assert controller.joint_positions == {"a": 1.0, "b": 2.0, "c": 3.0}
    assert controller.joint_states_received is True and controller.core.joint_states_received is True


def test_update_joint_states_empty_and_failing(config, clock):
    c = vr_follow.DravikTeleopController(config)
    with pytest.raises(ValueError):
        c.update_joint_states(["a", "b"], [1, "bad"])
    assert c.joint_positions == {"a": 1.0} and c.joint_states_received is False
    c.update_joint_states([], [])
    assert c.joint_states_received is True


def test_relative_pose_to_pose_input():
    convert = vr_follow.DravikTeleopController._relative_pose_to_pose_input
    assert convert(None) is None
    orientation = [0, 0, 0, 1]
    p = convert(vr_follow.RelativePose([1, 2, 3], orientation, 4))
    assert isinstance(p, vr_follow.PoseInput)
    assert p.position.dtype == np.float64 and list(p.position) == [1.0, 2.0, 3.0]
    assert p.orientation_xyzw is orientation and p.timestamp == 4.0 and type(p.timestamp) is float
    array = np.array([1.0, 2.0, 3.0])

    class Bare:
        position = array
        orientation_xyzw = orientation

    p = convert(Bare())
    assert p.position is array and p.timestamp == 0.0
    with pytest.raises((TypeError, ValueError)):
        convert(vr_follow.RelativePose(["x", 0, 0], orientation, 1.0))


def test_nothing_to_solve_waits_for_poses(controller, clock):
    for f in [frame(), frame(hand(0.0), hand(0.0), 0.9, 0.9)]:  # absent poses, unstamped poses
        r = controller.step(f)
        assert (r.waiting_for_poses, r.error, r.should_publish_left, r.should_publish_right) == (True, None, False,
                                                                                                 False)
        assert (r.left_command, r.right_command, r.left_target_transform, r.ik_time_ms) == ([], [], None, 0.0)
    controller.update_joint_states(ARM_JOINTS, POSTURE)
    assert controller.step(frame(hand(), hand(), 0.5, 0.2)).waiting_for_poses is True


def test_fresh_pose_before_joint_states(controller):
    r = controller.step(frame(hand(), None, left_grip=0.9))
    assert (r.error, r.waiting_for_poses, r.left_command, r.should_publish_left) == (
        "joint_states not received", False, [], False)


def test_left_arm_command(controller):
    controller.update_joint_states(ARM_JOINTS, POSTURE)
    core_present = controller.core.ik_solver.get_end_effector_transforms(np.array(POSTURE))
    f = frame(hand(), None, left_grip=0.9, left_trigger=0.25)
    f.right_trigger = "never read"  # only an active arm's trigger is read
    r = controller.step(f)
    assert (r.should_publish_left, r.should_publish_right, r.right_command, r.error) == (True, False, [], None)
    assert len(r.left_command) == 8 and all(type(v) is float for v in r.left_command)
    assert r.left_command[7] == pytest.approx(0.01)
    np.testing.assert_allclose(r.left_command[:7], POSTURE[:7], atol=1e-6)
    np.testing.assert_allclose(r.right_target_transform, core_present[1], atol=1e-14)
    np.testing.assert_allclose(r.left_target_transform, core_present[0], atol=1e-14)
    assert r.left_current_transform is None and r.left_link4_target is None and r.ik_time_ms == 0.0


def test_both_arm_commands_take_their_own_joints(controller):
    controller.update_joint_states(ARM_JOINTS, POSTURE)
    r = controller.step(frame(hand(), hand(), 0.9, 0.9, 1.0, 0.0))
    np.testing.assert_allclose(r.left_command[:7], POSTURE[:7], atol=1e-6)
    np.testing.assert_allclose(r.right_command[:7], POSTURE[7:], atol=1e-6)
    assert (r.left_command[7], r.right_command[7]) == (0.04, 0.0)


@pytest.mark.parametrize("trigger, gripper", [(-0.5, 0.0), (0.0, 0.0), (0.25, 0.01), (1.0, 0.04), (2.0, 0.04),
                                              (math.nan, 0.04)])
def test_gripper_value(controller, trigger, gripper):
    controller.update_joint_states(ARM_JOINTS, POSTURE)
    r = controller.step(frame(None, hand(), right_grip=0.9, right_trigger=trigger))
    assert r.right_command[7] == pytest.approx(gripper, abs=1e-17)


def test_the_facade_never_drives_absolute_mode(controller):
    core = controller.core
    controller.update_joint_states(ARM_JOINTS, POSTURE)
    core.update_absolute_mode("absolute")
    head = vr_follow.PoseInput(np.array([0.0, 1.6, 0.0]), (0, 0, 0, 1), NOW)
    assert core.calibrate_absolute(vr_follow.AbsoluteTeleopInputFrame(head, head, head, 1, 1, 0, 0, True))
    r = controller.step(frame(hand(), None, left_grip=0.9))
    assert r.should_publish_left is True
    assert controller.step(frame()).waiting_for_poses is True


def test_a_moved_hand_drives_its_arm(controller, clock):
    controller.update_joint_states(ARM_JOINTS, POSTURE)
    q = POSTURE
    for _ in range(8):
        clock.now += 0.02
        r = controller.step(frame(hand(clock.now, (0.0, 0.0, 0.03)), hand(clock.now), 0.9, 0.0, 0.5, 0.5))
        q = r.left_command[:7] + POSTURE[7:]
        controller.update_joint_states(ARM_JOINTS, q)
    reached = controller.core.ik_solver.get_end_effector_transforms(np.array(q))
    np.testing.assert_allclose(reached[0][:3, 3], r.left_target_transform[:3, 3], atol=1e-4)
    assert r.right_command == [] and r.should_publish_right is False


def test_core_errors_pass_up(controller):
    controller.update_joint_states(ARM_JOINTS, POSTURE)
    with pytest.raises(ValueError):
        controller.step(frame(hand(position=(math.nan, 0, 0)), None, left_grip=0.9))
