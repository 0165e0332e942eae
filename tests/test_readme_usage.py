"""The README's usage examples, run as they stand against simulated hardware."""
import re
from pathlib import Path

import can
import numpy as np
import pytest

from sim.joint_motor import MIT_COMMAND, SimJointMotor, STATUS_TYPE, ENABLE, STOP
from tesvan_driver._lib import frame_link, servo_admin, servo_motion, vr_follow

README = Path(__file__).resolve().parents[1] / "README.md"
URDF_DIR = Path(__file__).resolve().parent / "korvel_description" / "urdf"


def usage_examples():
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Usage\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, flags=re.DOTALL)


def example(module_name):
    matches = [code for code in usage_examples() if re.search(rf"^from tesvan_driver\._lib import .*\b{module_name}\b", code, re.M)]
    assert len(matches) == 1, f"one README example imports {module_name}"
    return matches[0]


def test_the_readme_has_the_three_examples():
    assert len(usage_examples()) == 3


def test_joint_motor_example(monkeypatch, capsys, bus, use_clock):
    # Waits on the fake clock: on the real one, a reply already queued would
    # still miss its deadline if the process were held up for a second.
    use_clock(frame_link, servo_admin, servo_motion)
    motor = bus.attach(SimJointMotor(1, model="RS04", angle=0.25, velocity=-0.5, torque=1.5)).devices[0]
    opened = []

    def open_bus(**options):
        opened.append(options)
        return bus

    monkeypatch.setattr(can, "Bus", open_bus)
    exec(example("servo_motion"), {})

    assert opened == [{"interface": "socketcan", "channel": "can0"}]
    assert [message.arbitration_id >> 24 for message in bus.sent] == [ENABLE, MIT_COMMAND, STATUS_TYPE, STOP]
    command = motor.mit_commands[0]
    assert command.position == pytest.approx(0.1, abs=1e-3)
    assert (command.kp, command.kd) == (pytest.approx(20.0, abs=0.1), pytest.approx(1.0, abs=0.01))
    angle, velocity, torque = map(float, capsys.readouterr().out.split())
    assert (angle, velocity, torque) == (
        pytest.approx(0.25, abs=1e-3), pytest.approx(-0.5, abs=1e-3), pytest.approx(1.5, abs=5e-3))


def test_swerve_example(capsys):
    exec(example("wheel_geometry"), {})
    lines = capsys.readouterr().out.splitlines()
    speeds = [abs(float(line.split()[0])) for line in lines]
    assert len(lines) == 4 and max(speeds) == pytest.approx(0.4)


def test_ik_example(monkeypatch):
    monkeypatch.chdir(URDF_DIR)
    namespace = {}
    exec(example("vr_follow"), namespace)
    q_arm, tau_arm = namespace["q_arm"], namespace["tau_arm"]
    assert q_arm.shape == tau_arm.shape == (14,) and np.all(np.isfinite(q_arm)) and np.all(np.isfinite(tau_arm))
    # The left wrist rose towards its target; the right one stayed.
    start_left, start_right = vr_follow.KorvelIKSolver("korvel.urdf").get_end_effector_transforms()
    left, right = namespace["solver"].get_end_effector_transforms(q_arm)
    assert left[2, 3] > start_left[2, 3] + 0.01
    assert np.allclose(right, start_right, atol=1e-6)
