"""bus_setup with the real `ip`, `lsmod` and `modprobe` on the emulated
controllers can0 and can1. The tests run as root, so `sudo` is a pass-through
(tools/sudo) that records what it is given."""
import os
import pathlib
import socket
import struct
import subprocess

import pytest

from tesvan_driver._lib import bus_setup
from kernel_env import IN_GUEST, SURE_TO_COME, VCAN, link_details, run
from sim.log_sink import LogRecorder

pytestmark = pytest.mark.kernel

TOOLS = pathlib.Path(__file__).parent / "tools"
PASSWORD = "pa ss'\"\\word"


class SudoRecorder:
    """The runs of the pass-through sudo: [(argv, stdin or None)]."""

    def __init__(self, directory):
        self.directory = directory

    @property
    def runs(self):
        runs = []
        for n in range(len(list(self.directory.glob("*.argv")))):
            argv = (self.directory / f"{n}.argv").read_bytes().split(b"\0")[:-1]
            stdin = self.directory / f"{n}.stdin"
            runs.append(([a.decode() for a in argv], stdin.read_text() if stdin.exists() else None))
        return runs


@pytest.fixture
def sudo(tmp_path, monkeypatch):
    log = tmp_path / "sudo"
    log.mkdir()
    monkeypatch.setenv("TESVAN_SUDO_LOG", str(log))
    monkeypatch.setenv("PATH", f"{TOOLS}{os.pathsep}{os.environ['PATH']}")
    return SudoRecorder(log)


@pytest.fixture
def sink():
    return LogRecorder()


class Link:
    """A link as `ip -details link show` gives it: `up` (the UP flag) and the `details` text."""

    def __init__(self, interface):
        self.details = link_details(interface)
        self.up = "UP" in self.details.split("<", 1)[1].split(">", 1)[0].split(",")

    def runs_at(self, bitrate):
        return self.up and f"bitrate {bitrate} " in self.details


def set_up(interface, bitrate):
    run("ip", "link", "set", interface, "type", "can", "bitrate", str(bitrate))
    run("ip", "link", "set", "up", interface)


def passes_frames(sender, receiver):
    """Whether a frame sent on one controller arrives on the other."""
    with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as rx, \
            socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as tx:
        rx.bind((receiver,))
        tx.bind((sender,))
        rx.settimeout(SURE_TO_COME)
        tx.send(struct.pack("=IB3x8s", 0x123, 2, b"\x5a\xa5"))
        return struct.unpack("=IB3x8s", rx.recv(16))[:2] == (0x123, 2)


# -- discovery, pairing, type and state ---------------------------------------------


def test_discovery_sees_the_controllers_and_not_vcan(controller_pair, sink):
    assert bus_setup.get_all_can_interfaces(sink) == list(controller_pair)
    assert bus_setup.get_available_can_interfaces(sink) == []
    set_up(controller_pair[1], 1000000)
    assert bus_setup.get_available_can_interfaces(sink) == [controller_pair[1]]
    assert sink.calls == []


def test_pairing_of_what_is_up(controllers_up, capsys):
    assert bus_setup.pair_can_channels(bus_setup.get_available_can_interfaces()) == [("can0", "can1")]
    assert capsys.readouterr().out == "✓ Found valid pair: right_arm can0 - left_arm can1\n"


@pytest.mark.parametrize("interface, real", [("can0", True), (VCAN, False), ("can9", True)])
def test_type_check(controller_pair, interface, real):
    assert bus_setup.check_can_interface_type(interface) is real


def test_state_check(controller_pair):
    assert bus_setup.verify_can_interface("can0") is False
    set_up("can0", 500000)
    assert bus_setup.verify_can_interface("can0") is True
    assert bus_setup.verify_can_interface(VCAN) is True
    assert bus_setup.verify_can_interface("can9") is False


# -- bring-up and shutdown ------------------------------------------------------------


def test_bring_up_and_shutdown(controller_pair, sudo, sink, capsys):
    assert bus_setup.enable_can_interface("can0", 500000, loopback=False, log=sink, password=PASSWORD) is True
    link = Link("can0")
    assert link.runs_at(500000) and "can state ERROR-ACTIVE" in link.details
    assert [argv for argv, _ in sudo.runs] == [
        ["-S", "ip", "link", "set", "down", "can0"],
        ["-S", "ip", "link", "set", "can0", "type", "can", "bitrate", "500000", "loopback", "off"],
        ["-S", "ip", "link", "set", "up", "can0"],
    ]
    assert all(stdin == PASSWORD + "\n" for _, stdin in sudo.runs)
    assert ("  Executing: sudo ip link set can0 type can bitrate 500000 loopback off", "INFO") in sink.calls

    assert bus_setup.disable_can_interface("can0", log=sink, password=PASSWORD) is True
    link = Link("can0")
    assert not link.up and "can state STOPPED" in link.details
    assert sink.calls[-1] == ("✓ can0 disabled successfully", "SUCCESS")
    assert sudo.runs[-1][0] == ["-S", "ip", "link", "set", "down", "can0"]
    # the password shows nowhere but on sudo's standard input
    assert all(PASSWORD not in " ".join(argv) for argv, _ in sudo.runs)
    assert all(PASSWORD not in message for message, _ in sink.calls) and PASSWORD not in capsys.readouterr().out


def test_bring_up_without_password_and_in_loopback(controller_pair, sudo, sink):
    assert bus_setup.enable_can_interface("can1", bitrate=125000, loopback=True, log=sink) is True
    link = Link("can1")
    assert link.runs_at(125000) and "can <LOOPBACK> state ERROR-ACTIVE" in link.details
    assert [stdin for _, stdin in sudo.runs] == [None, None, None]
    assert sudo.runs[1][0] == ["ip", "link", "set", "can1", "type", "can", "bitrate", "125000", "loopback", "on"]


# What the kernel makes of bit rates: the sja1000 at 8 MHz reaches 2 Mbit/s; a
# rate that no bit timing comes close to is refused with EDOM.
@pytest.mark.parametrize("bitrate, result, failure", [
    (1000000, True, None),
    (2000000, True, None),
    (5000000, False, "RTNETLINK answers: Numerical argument out of domain"),
    (3000, False, "RTNETLINK answers: Numerical argument out of domain"),
])
def test_bit_rates_as_the_kernel_takes_them(controller_pair, sudo, sink, bitrate, result, failure):
    assert bus_setup.enable_can_interface("can0", bitrate, log=sink) is result
    if result:
        assert Link("can0").runs_at(bitrate)
    else:
        assert sink.calls[-1] == (f"  ✗ Failed: {failure}", "ERROR") and not Link("can0").up
        assert len(sudo.runs) == 2


def test_bit_rate_zero_keeps_the_rate_set_before(controller_pair, sudo, sink):
    # iproute2 sends no bit timing for rate 0, so the kernel keeps the last one
    run("ip", "link", "set", "can0", "type", "can", "bitrate", "250000")
    assert bus_setup.enable_can_interface("can0", 0, log=sink) is True
    assert Link("can0").runs_at(250000)


@pytest.mark.parametrize("interface, failure", [
    ("can9", 'Cannot find device "can9"'),
    ("can 0", 'Error: argument "can 0" is wrong: "dev" not a valid ifname'),
])
def test_bring_up_of_a_missing_or_malformed_interface(controller_pair, sudo, sink, interface, failure):
    assert bus_setup.enable_can_interface(interface, log=sink) is False
    assert sink.calls[-1] == (f"  ✗ Failed: {failure}", "ERROR")
    assert [argv for argv, _ in sudo.runs] == [["ip", "link", "set", "down", interface]]


def test_reconfiguring_a_link_that_is_up_takes_it_down_first(controllers_up, sudo, sink):
    assert bus_setup.enable_can_interface("can0", 250000, log=sink) is True
    assert Link("can0").runs_at(250000)


def test_vcan_refuses_the_can_type(sudo, sink):
    try:
        assert bus_setup.enable_can_interface(VCAN, log=sink) is False
        assert sink.calls[-1] == ("  ✗ Failed: RTNETLINK answers: Operation not supported", "ERROR")
    finally:
        run("ip", "link", "set", "up", VCAN)


def test_without_sudo_the_start_failure_is_the_error_text(controller_pair, tmp_path, monkeypatch, sink):
    monkeypatch.setenv("PATH", str(tmp_path))  # sudo is not installed here; nothing else is on the path
    assert bus_setup.disable_can_interface("can0", log=sink) is False
    assert sink.calls[-1] == ("✗ Failed to disable can0: [Errno 2] No such file or directory: 'sudo'", "ERROR")


# -- batch ----------------------------------------------------------------------------


def test_batch_enable_and_disable(controller_pair, sudo, sink):
    # the controllers' own driver is loaded, so the guard lets the batch run at once
    results = bus_setup.enable_all_can_interfaces(bitrate=250000, driver="kvaser_pci", log=sink, password=PASSWORD)
    assert results == {"can0": True, "can1": True}
    assert sink.calls[0] == ("✓ CAN driver 'kvaser_pci' already loaded, skipping modprobe", "INFO")
    assert ("Enable result: 2/2 succeeded", "SUCCESS") in sink.calls
    for name in controller_pair:
        assert Link(name).runs_at(250000)
    assert passes_frames("can0", "can1") and passes_frames("can1", "can0")

    assert bus_setup.disable_all_can_interfaces(log=sink, password=PASSWORD) == {"can0": True, "can1": True}
    assert not Link("can0").up and not Link("can1").up
    assert Link(VCAN).up  # virtual links are left alone
    assert ("Disable result: 2/2 succeeded", "SUCCESS") in sink.calls
    assert all(stdin == PASSWORD + "\n" for _, stdin in sudo.runs)


def test_batch_disable_with_nothing_up(controller_pair, sudo, sink):
    assert bus_setup.disable_all_can_interfaces(log=sink) == {}
    assert ("✗ No active CAN interfaces detected", "WARNING") in sink.calls and sudo.runs == []


# -- driver loading (real modules of the guest's kernel) ----------------------------------

needs_guest = pytest.mark.skipif(not IN_GUEST, reason="loads and unloads kernel modules: only in the can-vm guest")


@pytest.fixture
def kernel_release():
    return os.uname().release


@needs_guest
def test_module_check_reads_the_real_module_listing(controller_pair):
    assert bus_setup._is_driver_loaded("kvaser_pci") is True
    assert bus_setup._is_driver_loaded("can_raw") is True
    assert bus_setup._is_driver_loaded("kvaser") is False
    assert bus_setup._is_driver_loaded("vobrix") is False


@needs_guest
def test_loading_a_driver_the_kernel_does_not_have(controller_pair, sudo, sink, kernel_release):
    assert bus_setup.load_can_driver(log=sink, password=PASSWORD) is False
    assert sink.calls[-1] == (
        f"✗ modprobe vobrix failed: modprobe: FATAL: Module vobrix not found in directory /lib/modules/{kernel_release}",
        "ERROR")
    assert sudo.runs == [(["-S", "modprobe", "vobrix"], PASSWORD + "\n")]


@needs_guest
def test_loading_a_real_driver(controller_pair, sudo, sink):
    assert bus_setup.load_can_driver(bus_setup.CAN_DRIVER_PEAK_USB, log=sink) is True
    assert bus_setup._is_driver_loaded("peak_usb") is True
    assert "peak_usb" in run("lsmod").stdout.split()
    assert sink.calls[-1] == ("✓ Driver loaded, detected: can0, can1", "SUCCESS")


@pytest.fixture
def vobrix_is_the_controllers_driver(controller_pair):
    """The controllers' driver unloaded (can0 and can1 gone) and `vobrix` made a
    modprobe alias of it, so loading the default driver brings them back."""
    alias = pathlib.Path("/etc/modprobe.d/tesvan-kernel-test.conf")
    run("modprobe", "-r", "kvaser_pci")
    alias.write_text("alias vobrix kvaser_pci\n")
    yield
    alias.unlink()
    run("modprobe", "kvaser_pci")


@needs_guest
def test_guarded_batch_loads_the_default_driver_first(vobrix_is_the_controllers_driver, sudo, sink):
    assert bus_setup.get_all_can_interfaces() == []
    assert bus_setup.enable_all_can_interfaces(500000, log=sink, password=PASSWORD) == {"can0": True, "can1": True}
    assert sudo.runs[0] == (["-S", "modprobe", "vobrix"], PASSWORD + "\n")
    assert ("✓ Driver loaded, detected: can0, can1", "SUCCESS") in sink.calls
    assert Link("can0").runs_at(500000) and Link("can1").runs_at(500000)


# -- the fake ip of the unit tests against the real one ---------------------------------------

# Commands on a controller never configured since its driver was loaded, in this order.
IP_ON_A_CONTROLLER = [
    ["link", "set", "up", "can0"],
    ["link", "set", "can0", "type", "can", "bitrate", "0", "loopback", "off"],
    ["link", "set", "up", "can0"],
    ["link", "set", "can0", "type", "can", "bitrate", "5000000", "loopback", "off"],
    ["link", "set", "can0", "type", "can", "bitrate", "3000", "loopback", "off"],
    ["link", "set", "can0", "type", "can", "bitrate", "2000000", "loopback", "off"],
    ["-details", "link", "show", "can0"],
    ["link", "set", "can0", "type", "can", "bitrate", "125000", "loopback", "on"],
    ["link", "set", "up", "can0"],
    ["-details", "link", "show", "can0"],
    ["link", "set", "can0", "type", "can", "bitrate", "500000", "loopback", "off"],
    ["link", "set", "down", "can0"],
    ["link", "set", "can0", "type", "can", "bitrate", "0", "loopback", "off"],
    ["-details", "link", "show", "can0"],
    ["link", "set", "can0", "type", "can", "bitrate", "5000", "loopback", "off"],
    ["-details", "link", "show", "can0"],
    ["link", "set", "down", "can 0"],
]


def comparable(command, answer):
    """(status, output, errors); of a details listing only the CAN lines up to the bit timing,
    as the fake shows another bus and other queue figures."""
    status, out, err = answer.returncode, answer.stdout, answer.stderr
    if command[0] == "-details":
        out = [line for line in out.splitlines() if line.startswith(("    can ", "\t  bitrate", "\t  tq"))]
    return status, out, err


@pytest.fixture
def fresh_controllers():
    run("modprobe", "-r", "kvaser_pci")
    run("modprobe", "kvaser_pci")


@needs_guest
def test_the_fake_ip_answers_as_the_real_ip_on_a_controller(fresh_controllers, tmp_path):
    from sim.system_tools import FakeSystem

    real = [comparable(c, run("ip", *c, check=False)) for c in IP_ON_A_CONTROLLER]
    fake = FakeSystem(tmp_path / "system", tools=("ip",))
    fake.add_link("can0", controller="sja1000")
    environment = dict(os.environ, **fake.environment(), FAKE_SYSTEM_UID="0")  # root, as here
    for command, answer in zip(IP_ON_A_CONTROLLER, real):
        faked = subprocess.run(["ip", *command], capture_output=True, text=True, env=environment)
        assert comparable(command, faked) == answer, command


@needs_guest
@pytest.mark.parametrize("command", [["modprobe", "vobrix"], ["modprobe"], ["lsmod", "x"]])
def test_the_fake_module_tools_fail_as_the_real_ones(tmp_path, command):
    from sim.system_tools import FakeSystem

    fake = FakeSystem(tmp_path / "system", tools=("modprobe", "lsmod"))
    environment = dict(os.environ, **fake.environment(), FAKE_SYSTEM_UID="0")
    faked = subprocess.run(command, capture_output=True, text=True, env=environment)
    real = run(*command, check=False)
    assert (faked.returncode, faked.stdout, faked.stderr) == (real.returncode, real.stdout, real.stderr)
