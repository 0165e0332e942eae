
import pytest

from sim.can_bus import FakeBus
from sim.clock import FakeClock
from sim.held_clock import HeldClock
from sim.joint_motor import SimJointMotor
from sim.log_sink import LogRecorder


@pytest.fixture
def clock():
    return FakeClock()


@pytest.fixture
def use_clock(monkeypatch, clock):
    """Installs the fake clock as the `time` of the given driver modules."""

    def install(*modules):
        for module in modules:
            monkeypatch.setattr(module, "time", clock)
        return clock

    return install


@pytest.fixture
def held_clock(monkeypatch):
    """A held clock as frame_link's `time`, for motors that answer from a thread
    on a real bus: the exchanges wait for their answers however long they take."""
    from tesvan_driver._lib import frame_link

    clock = HeldClock()
    monkeypatch.setattr(frame_link, "time", clock)
    return clock


@pytest.fixture
def bus(clock):
    return FakeBus(clock)


@pytest.fixture
def sink():
    return LogRecorder()


@pytest.fixture
def stdout_lines(capsys):
    """Lines printed to sys.stdout since the test began (or the last call)."""

    def read():
        return capsys.readouterr().out.splitlines()

    return read


@pytest.fixture
def attach_motor(bus):
    """Puts a simulated joint motor on the bus: attach_motor(5, angle=0.3, model="RS04")."""

    def attach(motor_id, **state):
        motor = SimJointMotor(motor_id, **state)
        bus.attach(motor)
        return motor

    return attach
