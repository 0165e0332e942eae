"""Fixtures of the CANopen driver tests: a simulated network on a fake clock in
place of the driver modules' `socket` and `time`, and the check that no test
leaves a socket open. Import them into a test module to use them."""
import pytest

from sim.canopen_net import CanNetwork
from tesvan_driver._lib import sdo_drive


@pytest.fixture
def can_net(monkeypatch, use_clock):
    """A network with the interface "can4", installed in sdo_drive. Deadlines
    must run on the monotonic clock: the wall clock is not to be read."""
    clock = use_clock(sdo_drive)

    def wall_clock():
        raise AssertionError("deadlines run on time.monotonic, not the wall clock")

    monkeypatch.setattr(clock, "time", wall_clock)
    network = CanNetwork(clock, "can4")
    monkeypatch.setattr(sdo_drive, "socket", network)
    return network


@pytest.fixture
def can4(can_net):
    return can_net["can4"]


@pytest.fixture(autouse=True)
def no_socket_left_open():
    before = len(CanNetwork.made)
    yield
    for network in CanNetwork.made[before:]:
        assert network.open_sockets == 0, "a socket was left open"
    del CanNetwork.made[before:]
