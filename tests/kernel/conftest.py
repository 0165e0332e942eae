"""Fixtures of the kernel group (see kernel_env for where it runs)."""
import os
import pathlib

import can
import pytest

from kernel_env import (CONTROLLER_PAIR, IN_GUEST, KERNEL_CAN_MISSING, NO_CONTROLLER_PAIR, VCAN, Responder,
                        run)

if KERNEL_CAN_MISSING is not None:
    collect_ignore_glob = ["test_*.py"]  # the unit run stays as it is


def pytest_collection_modifyitems(config, items):
    """Files of the group named on the command line are collected all the same: skipped, with the reason."""
    if KERNEL_CAN_MISSING is None:
        return
    here = pathlib.Path(__file__).parent
    skip = pytest.mark.skip(reason=f"kernel group: {KERNEL_CAN_MISSING}")
    for item in items:
        if here in item.path.parents:
            item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "kernel: needs a Linux kernel with SocketCAN (tests/kernel; scripts/can-vm runs it anywhere)")


def pytest_report_header(config):
    if KERNEL_CAN_MISSING is not None:
        return f"kernel group left out: {KERNEL_CAN_MISSING}"
    return f"kernel group on {VCAN}" + (" inside the can-vm guest" if IN_GUEST else "")


@pytest.fixture
def vcan():
    return VCAN


@pytest.fixture
def controller_pair():
    """can0 and can1 (or TESVAN_CAN_PAIR), present and down, for a test that sets them up itself."""
    if CONTROLLER_PAIR is None:
        pytest.skip(NO_CONTROLLER_PAIR)
    if not all(os.path.exists(f"/sys/class/net/{name}") for name in CONTROLLER_PAIR):
        # a test before may have unloaded the driver
        if IN_GUEST:
            run("modprobe", "kvaser_pci")
        for name in CONTROLLER_PAIR:
            if not os.path.exists(f"/sys/class/net/{name}"):
                pytest.skip(f"{name} is missing")
    for name in CONTROLLER_PAIR:
        run("ip", "link", "set", "down", name)
    return CONTROLLER_PAIR


@pytest.fixture
def controllers_up(controller_pair):
    """The controller pair up at 1 Mbit/s, carrying frames between each other."""
    for name in controller_pair:
        run("ip", "link", "set", name, "type", "can", "bitrate", "1000000")
        run("ip", "link", "set", "up", name)
    yield controller_pair
    for name in controller_pair:
        run("ip", "link", "set", "down", name, check=False)


@pytest.fixture
def socketcan_buses():
    """Opens python-can socketcan buses and shuts them down (and their responders) after the test."""
    opened, responders = [], []

    def open_bus(channel, **kwargs):
        bus = can.Bus(interface="socketcan", channel=channel, **kwargs)
        opened.append(bus)
        return bus

    def serve(channel, *devices, clock=None):
        responder = Responder(open_bus(channel), devices, clock).start()
        responders.append(responder)
        return responder

    open_bus.serve = serve
    yield open_bus
    try:
        for responder in responders:
            responder.stop()
    finally:
        for bus in opened:
            bus.shutdown()
