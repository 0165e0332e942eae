"""bus_setup: CAN interface administration against fake ip, lsmod, modprobe and
sudo (tests/sim/tools) that are the whole search path, a private
/sys/class/net, and once against the real `ip` inside a network namespace."""

import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

from tesvan_driver._lib import bus_setup
from sim.log_sink import LogRecorder, MessageOnlyRecorder
from sim.system_tools import FakeSystem, SysClassNet, real_tool

BAR50 = "=" * 50
BAR60 = "=" * 60


@pytest.fixture
def system(tmp_path, monkeypatch):
    """The fake tools alone on the search path, with only `lo` to begin with."""
    fake = FakeSystem(tmp_path / "system")
    for name, value in fake.environment().items():
        monkeypatch.setenv(name, value)
    return fake


@pytest.fixture
def sys_net(tmp_path, monkeypatch):
    """A private /sys/class/net (holding `lo`) in place of the machine's."""
    net = SysClassNet(tmp_path / "sys_class_net")
    net.add("lo")
    monkeypatch.setattr(bus_setup, "os", net)
    return net


@pytest.fixture
def setup(system, sys_net, use_clock):
    use_clock(bus_setup)
    return bus_setup


def add_links(system, *names, **state):
    for name in names:
        system.add_link(name, **state)


# ====================================================================== interface discovery


def test_all_interfaces_come_in_numeric_order_from_one_plain_listing(setup, system, sink):
    system.add_link("eth0", kind="ether", up=True)
    add_links(system, "can0", "can10", "can2")
    system.add_link("vcan0", kind="vcan", up=True)
    system.add_link("slcan0", kind="can")

    assert setup.get_all_can_interfaces(log=sink) == ["can0", "can2", "can10"]
    assert system.argvs() == [["ip", "link", "show"]]
    assert sink.calls == []


def test_available_interfaces_are_the_ones_up(setup, system):
    system.add_link("can0", up=True, bitrate=1000000)
    system.add_link("can1")
    system.add_link("can10", up=True, bitrate=500000)
    system.add_link("vcan0", kind="vcan", up=True)

    assert setup.get_available_can_interfaces() == ["can0", "can10"]
    assert setup.get_all_can_interfaces() == ["can0", "can1", "can10"]
    assert system.argvs() == [["ip", "link", "show"]] * 2


@pytest.mark.parametrize("listing, all_found, up_found", [
    # A real listing: flags and state UP, then a link that is down.
    ("3: can0: <NOARP,UP,LOWER_UP,ECHO> mtu 16 qdisc pfifo_fast state UP mode DEFAULT group default qlen 10\n"
     "    link/can \n"
     "4: can1: <NOARP,ECHO> mtu 16 qdisc noop state DOWN mode DEFAULT group default qlen 10\n"
     "    link/can \n", ["can0", "can1"], ["can0"]),
    # The last line without a line feed is judged on its own text.
    ("4: can1: <NOARP,ECHO> mtu 16 qdisc noop state DOWN", ["can1"], []),
    ("4: can1: <NOARP,UP,LOWER_UP,ECHO> mtu 16 qdisc noop state UP", ["can1"], ["can1"]),
    # A following line that holds UP makes the link count as up.
    ("4: can1: <NOARP,ECHO> mtu 16 state DOWN\n    UP\n", ["can1"], ["can1"]),
    # Names with something between their digits and the colon, and names of other links.
    ("5: can0@vcan1: <NOARP,UP> state UP\n6: vcan0: <NOARP,UP> state UP\n7: slcan0: <UP> state UP\n"
     "8: cana: <UP> state UP\n9: can: <UP> state UP\n", [], []),
    # Not an interface line: no index, no blank after the index colon, the name elsewhere.
    ("can0: <UP> state UP\n3:can0: <UP> state UP\n    alias 3: can4: UP\n", [], []),
    # Any white space after the index, including a tab.
    ("3:\tcan7: <NOARP,UP> state UP\n", ["can7"], ["can7"]),
    # Equal numbers keep their listing order (can1 and can01 are both channel 1).
    ("3: can01: <UP>\n4: can1: <UP>\n5: can001: <UP>\n2: can0: <UP>\n",
     ["can0", "can01", "can1", "can001"], ["can0", "can01", "can1", "can001"]),
    # Numbers beyond any machine integer still sort by value.
    ("3: can123456789012345678901234567890: <UP>\n4: can99999999999999999999: <UP>\n",
     ["can99999999999999999999", "can123456789012345678901234567890"],
     ["can99999999999999999999", "can123456789012345678901234567890"]),
])
def test_listing_lines(setup, system, listing, all_found, up_found):
    system.use_listing(listing)
    assert setup.get_available_can_interfaces() == up_found
    assert setup.get_all_can_interfaces() == all_found


def test_all_interfaces_fall_back_to_sys_class_net(setup, system, sys_net, sink):
    system.add_link("eth0", kind="ether", up=True)
    sys_net.add("can1", "eth0", "can0", "can10", "can2")
    assert setup.get_all_can_interfaces(log=sink) == ["can0", "can1", "can2", "can10"]
    assert sys_net.listings == 1
    assert sink.calls == []


def test_fallback_takes_only_can_and_a_decimal_number(setup, sys_net, sink):
    # can_fd and its like would break the numeric order of the whole result.
    sys_net.add("can1", "can_fd", "can0", "can1a", "canX", "can", "vcan0", "cancan3", "can 4", "xcan5")
    assert setup.get_all_can_interfaces(log=sink) == ["can0", "can1"]
    assert sink.calls == []


def test_no_interface_and_no_sys_class_net_is_a_silent_empty_list(setup, sys_net, sink, tmp_path):
    sys_net.directory = tmp_path / "missing"
    assert setup.get_all_can_interfaces(log=sink) == []
    assert setup.get_available_can_interfaces(log=sink) == []
    assert sink.calls == []


def test_available_interfaces_never_read_sys_class_net(setup, system, sys_net):
    system.add_link("can0")
    sys_net.add("can0", "can1")
    assert setup.get_available_can_interfaces() == []
    assert sys_net.listings == 0


def test_a_failed_listing_is_logged_and_gives_an_empty_list(setup, system, sys_net, sink):
    system.add_link("can0", up=True, bitrate=1000000)
    sys_net.add("can0")
    system.break_netlink()
    expected = ("⚠ Failed to detect CAN interfaces: "
                "Command '['ip', 'link', 'show']' returned non-zero exit status 1.", "ERROR")

    assert setup.get_all_can_interfaces(sink) == []
    assert setup.get_available_can_interfaces(log=sink) == []
    assert sink.calls == [expected, expected]
    assert sys_net.listings == 0


def test_a_missing_ip_is_logged_and_gives_an_empty_list(setup, system, sink):
    system.remove("ip")
    expected = ("⚠ Error while detecting CAN interfaces: [Errno 2] No such file or directory: 'ip'", "ERROR")
    assert setup.get_all_can_interfaces(log=sink) == []
    assert setup.get_available_can_interfaces(log=sink) == []
    assert sink.calls == [expected, expected]


def test_a_listing_failure_without_sink_goes_to_standard_output(setup, system, stdout_lines):
    system.remove("ip")
    assert setup.get_all_can_interfaces() == []
    assert stdout_lines() == ["[ERROR] ⚠ Error while detecting CAN interfaces: [Errno 2] No such file or "
                              "directory: 'ip'"]


def test_an_unreadable_sys_class_net_is_an_error_of_the_second_kind(setup, sys_net, sink, monkeypatch):
    def refuse(path="."):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(sys_net, "listdir", refuse)
    assert setup.get_all_can_interfaces(log=sink) == []
    assert sink.calls == [("⚠ Error while detecting CAN interfaces: [Errno 13] Permission denied: "
                           "'/sys/class/net'", "ERROR")]


def test_discovery_looks_subprocess_up_at_call_time(setup, system, monkeypatch, sink):
    class Listing:
        def run(self, command, **options):
            assert options == {"capture_output": True, "text": True, "check": True}
            return subprocess.CompletedProcess(command, 0, "7: can3: <UP>\n", "")

        CalledProcessError = subprocess.CalledProcessError

    monkeypatch.setattr(setup, "subprocess", Listing())
    assert setup.get_available_can_interfaces(log=sink) == ["can3"]
    assert system.calls() == []


@pytest.mark.parametrize("call", [
    lambda: bus_setup.get_all_can_interfaces(None, None),
    lambda: bus_setup.get_available_can_interfaces(sink=None),
])
def test_discovery_refuses_a_bad_call_before_running_anything(setup, system, call):
    with pytest.raises(TypeError):
        call()
    assert system.calls() == []


# ====================================================================== channel pairing


@pytest.mark.parametrize("channels, pairs, lines", [
    (["can0", "can1", "can2", "can3"], [("can0", "can1"), ("can2", "can3")],
     ["✓ Found valid pair: right_arm can0 - left_arm can1", "✓ Found valid pair: right_arm can2 - left_arm can3"]),
    (["can1", "can0"], [("can0", "can1")], ["✓ Found valid pair: right_arm can0 - left_arm can1"]),
    (["can0", "can1", "can2"], [("can0", "can1")],
     ["✓ Found valid pair: right_arm can0 - left_arm can1",
      "✗ Incomplete pair: right_arm can2 available, but left_arm can3 missing, excluded"]),
    (["can1"], [], ["✗ Incomplete pair: left_arm can1 available, but right_arm can0 missing, excluded"]),
    (["can0", "can3"], [],
     ["✗ Incomplete pair: right_arm can0 available, but left_arm can1 missing, excluded",
      "✗ Incomplete pair: left_arm can3 available, but right_arm can2 missing, excluded"]),
    (["can5", "can4"], [("can4", "can5")], ["✓ Found valid pair: right_arm can4 - left_arm can5"]),
    ([], [], []),
    (["eth0", "vcan0", "canX", "can_1a", "CAN0", "can"], [], []),
    (["can00", "can01"], [("can0", "can1")], ["✓ Found valid pair: right_arm can0 - left_arm can1"]),
    (["can0", "can1", "can0"], [("can0", "can1")], ["✓ Found valid pair: right_arm can0 - left_arm can1"]),
    # The host's integer conversion: white space and a sign around the number.
    (["can 2 ", "can+3"], [("can2", "can3")], ["✓ Found valid pair: right_arm can2 - left_arm can3"]),
    (["can-2", "can-1"], [], []),
    (["can-1", "can0", "can1"], [("can0", "can1")], ["✓ Found valid pair: right_arm can0 - left_arm can1"]),
    (["can10", "can11", "can9"], [("can10", "can11")],
     ["✗ Incomplete pair: left_arm can9 available, but right_arm can8 missing, excluded",
      "✓ Found valid pair: right_arm can10 - left_arm can11"]),
    # Large numbers cost no more than small ones.
    (["can1000000000000000000001", "can1000000000000000000000"],
     [("can1000000000000000000000", "can1000000000000000000001")],
     ["✓ Found valid pair: right_arm can1000000000000000000000 - left_arm can1000000000000000000001"]),
])
def test_pair_can_channels(channels, pairs, lines, stdout_lines):
    result = bus_setup.pair_can_channels(available_channels=iter(channels))
    assert result == pairs
    assert all(type(name) is str for pair in result for name in pair)
    assert stdout_lines() == lines


@pytest.mark.parametrize("channels, error", [
    (5, TypeError),
    (["can0", 1], AttributeError),
    ([b"can0"], TypeError),
])
def test_pair_can_channels_passes_the_hosts_errors(channels, error):
    with pytest.raises(error):
        bus_setup.pair_can_channels(channels)


def test_pair_can_channels_takes_one_argument():
    with pytest.raises(TypeError):
        bus_setup.pair_can_channels()
    with pytest.raises(TypeError):
        bus_setup.pair_can_channels(["can0"], ["can1"])


# ====================================================================== driver loading


def test_driver_constants():
    assert bus_setup.CAN_DRIVER_VOBRIX == "vobrix"
    assert bus_setup.CAN_DRIVER_PEAK_USB == "peak_usb"
    assert bus_setup.SUPPORTED_CAN_DRIVERS == ("vobrix", "peak_usb")


@pytest.mark.parametrize("name, loaded", [
    ("vobrix", True),
    ("can_dev", True),
    ("peak_usb", False),
    ("VOBRIX", False),
    ("vobri", False),
    ("32768", False),  # a later field of a line
    ("Used", False),
    ("Module", True),  # the heading line counts as well
    ("", False),
])
def test_is_driver_loaded(setup, system, name, loaded):
    system.add_driver("vobrix", loaded=True)
    assert setup._is_driver_loaded(name) is loaded
    assert system.argvs() == [["lsmod"]]


def test_is_driver_loaded_is_false_when_lsmod_fails_or_is_missing(setup, system):
    system.add_driver("vobrix", loaded=True)
    system.break_lsmod()
    assert setup._is_driver_loaded(driver="vobrix") is False
    system.remove("lsmod")
    assert setup._is_driver_loaded("vobrix") is False


@pytest.mark.parametrize("driver", ["socketcan", "VOBRIX", "vobrix ", 7])
@pytest.mark.parametrize("verbose", [True, False])
def test_load_can_driver_refuses_unsupported_names(setup, system, sink, driver, verbose):
    assert setup.load_can_driver(driver, verbose, sink) is False
    assert sink.calls == [(f"✗ Unsupported driver: '{driver}'. Supported: ('vobrix', 'peak_usb')", "ERROR")]
    assert system.calls() == []


def test_load_can_driver_loads_and_finds_the_interfaces(setup, system, sink, clock):
    system.add_driver("vobrix", links=["can0", "can1"])
    assert setup.load_can_driver(log=sink) is True
    assert sink.calls == [
        (BAR50, "INFO"),
        ("Loading CAN driver: vobrix", "INFO"),
        (BAR50, "INFO"),
        ("✓ modprobe vobrix executed, waiting for interfaces...", "INFO"),
        ("✓ Driver loaded, detected: can0, can1", "SUCCESS"),
    ]
    assert system.argvs() == [["sudo", "modprobe", "vobrix"], ["modprobe", "vobrix"], ["ip", "link", "show"]]
    assert system.calls("modprobe")[0]["root"]
    assert "vobrix" in system.load()["modules"]
    assert clock.sleeps == []


def test_load_can_driver_waits_for_interfaces_to_appear(setup, system, sink, clock):
    system.add_driver("peak_usb", links=["can0"], after_listings=2)
    assert setup.load_can_driver("peak_usb", False, sink, "pw") is True
    assert sink.calls == []
    assert clock.sleeps == [0.5, 0.5]
    assert system.argvs("ip") == [["ip", "link", "show"]] * 3


def test_load_can_driver_gives_up_after_six_polls(setup, system, sink, clock, stdout_lines):
    system.add_driver("vobrix", links=[])
    assert setup.load_can_driver(verbose=False, log=sink) is False
    assert sink.calls == [("✗ Driver loaded but no CAN interfaces detected after 3s", "WARNING")]
    assert clock.sleeps == [0.5] * 6
    assert len(system.argvs("ip")) == 6
    assert stdout_lines() == []


def test_interfaces_present_before_the_load_end_the_wait_at_once(setup, system, clock):
    system.add_link("can4")
    system.add_driver("vobrix")
    assert setup.load_can_driver(verbose=False) is True
    assert clock.sleeps == []
    assert len(system.argvs("ip")) == 1


def test_the_wait_runs_discovery_without_the_sink(setup, system, sink, monkeypatch):
    system.add_driver("vobrix", links=["can0"])
    seen = []

    def discovery(*args, **kwargs):
        seen.append((args, kwargs))
        return ["can0"]

    monkeypatch.setattr(setup, "get_all_can_interfaces", discovery)
    assert setup.load_can_driver(log=sink) is True
    assert seen == [((), {"log": None})]


@pytest.mark.parametrize("arrange, stderr", [
    (lambda system: None,
     f"modprobe: FATAL: Module vobrix not found in directory /lib/modules/{os.uname().release}"),
    (lambda system: (system.add_driver("vobrix"), system.require_password("right")),
     "[sudo] password for robot: Sorry, try again.\n[sudo] password for robot: \n"
     "sudo: no password was provided\nsudo: 1 incorrect password attempt"),
    (lambda system: (system.add_driver("vobrix"), system.remove("sudo")),
     "[Errno 2] No such file or directory: 'sudo'"),
])
@pytest.mark.parametrize("verbose", [True, False])
def test_a_failed_loader_run_is_logged_without_polling(setup, system, sink, clock, arrange, stderr, verbose):
    arrange(system)
    assert setup.load_can_driver(verbose=verbose, log=sink, password="wrong") is False
    assert sink.calls[-1] == (f"✗ modprobe vobrix failed: {stderr}", "ERROR")
    assert len(sink.calls) == (4 if verbose else 1)
    assert system.argvs("ip") == []
    assert clock.sleeps == []


@pytest.mark.parametrize("password, argv, stdin", [
    (None, ["sudo", "modprobe", "vobrix"], None),
    ("", ["sudo", "-S", "modprobe", "vobrix"], "\n"),
    ("s3cret", ["sudo", "-S", "modprobe", "vobrix"], "s3cret\n"),
])
def test_load_can_driver_hands_the_password_to_sudo(setup, system, password, argv, stdin):
    system.add_driver("vobrix", links=["can0"])
    system.require_password(password)
    assert setup.load_can_driver(verbose=False, password=password) is True
    assert system.argvs("sudo") == [argv]
    assert system.calls("sudo")[0]["stdin"] == stdin


# ====================================================================== driver guard


def guarded_spies(monkeypatch, loaded=False, loads=True):
    calls = []

    def is_loaded(driver):
        calls.append(("is_loaded", driver))
        return loaded

    def load(**options):
        calls.append(("load", options))
        return loads

    monkeypatch.setattr(bus_setup, "_is_driver_loaded", is_loaded)
    monkeypatch.setattr(bus_setup, "load_can_driver", load)
    return calls


def batch_operation(bitrate=1000000, loopback=False, driver="vobrix", verbose=True, log=None, password=None):
    """Bring every interface up."""
    return ("ran", bitrate, loopback, driver, verbose, log, password)


def test_guard_loads_a_missing_driver_with_the_calls_options(monkeypatch):
    calls = guarded_spies(monkeypatch)
    sink = LogRecorder()
    guarded = bus_setup.require_can_driver(batch_operation)
    assert guarded(500000, driver="peak_usb", verbose=False, log=sink, password="pw") == (
        "ran", 500000, False, "peak_usb", False, sink, "pw")
    assert calls == [("is_loaded", "peak_usb"),
                     ("load", {"driver": "peak_usb", "verbose": False, "log": sink, "password": "pw"})]


def test_guard_uses_options_given_by_position(monkeypatch):
    # The operation binds them by position, so the guard must check the same driver.
    calls = guarded_spies(monkeypatch)
    sink = LogRecorder()
    guarded = bus_setup.require_can_driver(batch_operation)
    assert guarded(500000, False, "peak_usb", False, sink, "pw") == (
        "ran", 500000, False, "peak_usb", False, sink, "pw")
    assert calls == [("is_loaded", "peak_usb"),
                     ("load", {"driver": "peak_usb", "verbose": False, "log": sink, "password": "pw"})]


def test_guard_defaults(monkeypatch):
    calls = guarded_spies(monkeypatch)
    monkeypatch.setattr(bus_setup, "CAN_DRIVER_VOBRIX", "vobrix2")
    assert bus_setup.require_can_driver(batch_operation)()[0] == "ran"
    assert calls == [("is_loaded", "vobrix2"),
                     ("load", {"driver": "vobrix2", "verbose": True, "log": None, "password": None})]


def test_guard_skips_the_operation_when_the_driver_cannot_be_loaded(monkeypatch):
    guarded_spies(monkeypatch, loads=False)
    ran = []
    guarded = bus_setup.require_can_driver(lambda *args, **kwargs: ran.append(args))
    assert guarded(1, 2, 3, 4, 5, 6, 7, nonsense=True) is False
    assert ran == []


@pytest.mark.parametrize("verbose, lines", [
    (True, [("✓ CAN driver 'socketcan' already loaded, skipping modprobe", "INFO")]),
    (False, []),
])
def test_guard_with_the_driver_loaded_logs_and_runs(monkeypatch, verbose, lines):
    calls = guarded_spies(monkeypatch, loaded=True)
    sink = LogRecorder()
    guarded = bus_setup.require_can_driver(batch_operation)
    # Any name the kernel lists is fine here; no supported-name check on this path.
    result = guarded(driver="socketcan", verbose=verbose, log=sink)
    assert result == ("ran", 1000000, False, "socketcan", verbose, sink, None)
    assert sink.calls == lines
    assert calls == [("is_loaded", "socketcan")]


def test_guard_hands_a_copy_of_the_keywords_and_passes_errors(monkeypatch):
    guarded_spies(monkeypatch, loaded=True)
    seen = []

    def operation(*args, **kwargs):
        kwargs["added"] = True
        seen.append(kwargs)
        raise KeyError("inner")

    keywords = {"verbose": False}
    with pytest.raises(KeyError, match="inner"):
        bus_setup.require_can_driver(operation)(**keywords)
    assert keywords == {"verbose": False}
    assert seen == [{"verbose": False, "added": True}]


def test_guard_refuses_a_bad_call_only_after_the_guard(monkeypatch):
    calls = guarded_spies(monkeypatch, loaded=True)
    with pytest.raises(TypeError):
        bus_setup.require_can_driver(batch_operation)(1, 2, 3, 4, 5, 6, 7)
    assert calls == [("is_loaded", 3)]


def test_guarded_operation_looks_like_the_operation(monkeypatch):
    calls = guarded_spies(monkeypatch, loaded=True)
    batch_operation.tag = "kept"
    guarded = bus_setup.require_can_driver(batch_operation)
    assert guarded.__name__ == "batch_operation"
    assert guarded.__qualname__ == "batch_operation"
    assert guarded.__module__ == __name__
    assert guarded.__doc__ == "Bring every interface up."
    assert guarded.__wrapped__ is batch_operation
    assert guarded.tag == "kept"
    assert inspect.signature(guarded) == inspect.signature(batch_operation)
    assert repr(guarded).startswith("<function batch_operation at 0x")

    class Holder:
        run = guarded

    holder = Holder()
    # Bound as a method: the instance comes first, so the driver is the third argument after it.
    assert holder.run(1, 2, verbose=False)[1:4] == (holder, 1, 2)
    assert calls[-1] == ("is_loaded", 2)


@pytest.mark.parametrize("call, message", [
    (lambda: bus_setup.require_can_driver(), "missing 1 required positional argument: 'func'"),
    (lambda: bus_setup.require_can_driver(len, len), "takes 1 positional argument but 2 were given"),
    (lambda: bus_setup.require_can_driver(function=len), "unexpected keyword argument 'function'"),
])
def test_require_can_driver_refuses_a_bad_call_as_python_does(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_guard_of_an_object_without_names_keeps_the_wrappers_own(monkeypatch):
    guarded_spies(monkeypatch, loads=False)
    guarded = bus_setup.require_can_driver(None)
    assert guarded.__name__ == "wrapper"
    assert guarded.__qualname__ == "require_can_driver.<locals>.wrapper"
    assert repr(guarded).startswith("<function require_can_driver.<locals>.wrapper at 0x")
    assert guarded() is False


def test_module_operations_and_their_signatures():
    def parameters(function):
        return [(p.name, p.default) for p in inspect.signature(function).parameters.values()]

    empty = inspect.Parameter.empty
    assert parameters(bus_setup.get_all_can_interfaces) == [("log", None)]
    assert parameters(bus_setup.get_available_can_interfaces) == [("log", None)]
    assert parameters(bus_setup.pair_can_channels) == [("available_channels", empty)]
    assert parameters(bus_setup._is_driver_loaded) == [("driver", empty)]
    assert parameters(bus_setup.load_can_driver) == [
        ("driver", "vobrix"), ("verbose", True), ("log", None), ("password", None)]
    assert parameters(bus_setup._run_privileged_command) == [("command", empty), ("password", empty)]
    assert parameters(bus_setup.require_can_driver) == [("func", empty)]
    assert parameters(bus_setup.enable_can_interface) == [
        ("interface", empty), ("bitrate", 1000000), ("loopback", False), ("driver", "vobrix"), ("verbose", True),
        ("log", None), ("password", None)]
    assert parameters(bus_setup.disable_can_interface) == [
        ("interface", empty), ("verbose", True), ("log", None), ("password", None)]
    assert parameters(bus_setup.check_can_interface_type) == [("interface", empty), ("log", None)]
    assert parameters(bus_setup.verify_can_interface) == [("interface", empty), ("log", None)]
    assert parameters(bus_setup.enable_all_can_interfaces) == [
        ("bitrate", 1000000), ("loopback", False), ("driver", "vobrix"), ("verbose", True), ("log", None),
        ("password", None)]
    assert parameters(bus_setup.disable_all_can_interfaces) == [("verbose", True), ("log", None), ("password", None)]
    guarded = bus_setup.enable_all_can_interfaces
    assert guarded.__name__ == guarded.__qualname__ == "enable_all_can_interfaces"
    assert guarded.__module__ == "tesvan_driver._lib.bus_setup"
    assert guarded.__wrapped__.__name__ == "enable_all_can_interfaces"


# ====================================================================== privileged runs


@pytest.mark.parametrize("password, argv, stdin", [
    (None, ["sudo", "ip", "link", "set", "down", "can0"], None),
    ("", ["sudo", "-S", "ip", "link", "set", "down", "can0"], "\n"),
    ("it's a \"pass\" \\ word ", ["sudo", "-S", "ip", "link", "set", "down", "can0"], "it's a \"pass\" \\ word \n"),
    (1234, ["sudo", "-S", "ip", "link", "set", "down", "can0"], "1234\n"),
])
def test_run_privileged_command(setup, system, password, argv, stdin):
    system.add_link("can0", up=True, bitrate=1000000)
    system.require_password(None if password is None else str(password))
    assert setup._run_privileged_command(["ip", "link", "set", "down", "can0"], password) is None
    assert system.argvs() == [argv, ["ip", "link", "set", "down", "can0"]]
    assert system.calls("sudo")[0]["stdin"] == stdin
    assert system.calls("ip")[0]["root"]
    assert system.link("can0")["up"] is False


def test_a_failed_privileged_run_raises_with_the_tools_texts(setup, system):
    system.require_password("pw")
    with pytest.raises(subprocess.CalledProcessError) as caught:
        setup._run_privileged_command(["ip", "link", "set", "down", "can9"], "pw")
    error = caught.value
    assert error.returncode == 1
    assert error.cmd == ["sudo", "-S", "ip", "link", "set", "down", "can9"]
    assert error.stdout == ""
    assert error.stderr == '[sudo] password for robot: Cannot find device "can9"\n'


def test_without_password_sudo_asks_on_the_hosts_own_terminal(setup, system):
    system.add_link("can0")
    system.require_password("pw")
    with pytest.raises(subprocess.CalledProcessError) as caught:
        setup._run_privileged_command(["ip", "link", "set", "down", "can0"], None)
    assert caught.value.cmd == ["sudo", "ip", "link", "set", "down", "can0"]
    assert caught.value.stderr.startswith("sudo: a terminal is required to read the password")
    assert system.argvs("ip") == []


@pytest.fixture
def own_stdin():
    """A pipe as this process's standard input (file descriptor 0) for the test;
    gives its identity as the fake tools record it."""
    read_end, write_end = os.pipe()
    saved = os.dup(0)
    os.dup2(read_end, 0)
    status = os.fstat(0)
    try:
        yield f"{status.st_dev}:{status.st_ino}"
    finally:
        os.dup2(saved, 0)
        for descriptor in (saved, read_end, write_end):
            os.close(descriptor)


@pytest.mark.parametrize("password", [None, "pw"])
def test_sudo_reads_the_hosts_own_standard_input_only_without_a_password(setup, system, own_stdin, password):
    system.add_link("can0", up=True, bitrate=1000000)
    setup._run_privileged_command(["ip", "link", "set", "down", "can0"], password)
    (sudo,) = system.calls("sudo")
    assert (sudo["stdin_id"] == own_stdin) is (password is None)


@pytest.mark.parametrize("command", ["ip link set down can0", b"modprobe vobrix"])
def test_a_command_given_as_one_text_is_refused(setup, system, command):
    with pytest.raises(TypeError, match="list of arguments"):
        setup._run_privileged_command(command, None)
    assert system.calls() == []


def test_a_missing_sudo_is_a_failed_run(setup, system):
    system.remove("sudo")
    with pytest.raises(subprocess.CalledProcessError) as caught:
        setup._run_privileged_command(["modprobe", "vobrix"], "pw")
    assert caught.value.cmd == ["sudo", "-S", "modprobe", "vobrix"]
    assert caught.value.stderr == "[Errno 2] No such file or directory: 'sudo'"
    assert system.calls() == []


def test_the_tool_runs_unprivileged_without_sudo(setup, system):
    # What the fake ip does for a caller who is not root (sudo left out on purpose).
    system.add_link("can0")
    result = subprocess.run(["ip", "link", "set", "down", "can0"], capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (2, "RTNETLINK answers: Operation not permitted\n")


def reachable_texts(error):
    """The texts of every error reachable from `error` through __context__ and
    __cause__ (their arguments and attributes included) and of the local values
    of the frames in their tracebacks, this module's own frames left out."""
    texts, pending, seen = [], [error], set()
    while pending:
        error = pending.pop()
        if error is None or id(error) in seen:
            continue
        seen.add(id(error))
        texts += [str(error), repr(error), repr(error.args), repr(vars(error))]
        trace = error.__traceback__
        while trace is not None:
            if trace.tb_frame.f_globals.get("__name__") != __name__:
                texts += [repr(value) for value in trace.tb_frame.f_locals.values()]
            trace = trace.tb_next
        pending += [error.__context__, error.__cause__]
    return texts


@pytest.mark.parametrize("password, arrange, error", [
    ("pa\udcffss-7731", lambda system: None, ValueError),  # the encoding error would carry it
    ("secret-7731", lambda system: system.remove("sudo"), subprocess.CalledProcessError),
    ("secret-7731", lambda system: system.require_password("other"), subprocess.CalledProcessError),
], ids=["unencodable", "sudo-missing", "sudo-refuses"])
def test_the_password_is_reachable_from_no_error_of_a_privileged_run(setup, system, password, arrange, error):
    arrange(system)
    with pytest.raises(error) as caught:
        setup._run_privileged_command(["modprobe", "vobrix"], password)
    texts = reachable_texts(caught.value)
    assert texts and not [text for text in texts if "7731" in text]


# ====================================================================== single interface


def enable_lines(name, steps, outcome):
    lines = [("\n" + BAR50, "INFO"), (f"Configuring: {name}", "INFO"), (BAR50, "INFO")]
    for step in steps:
        lines.append((f"  Executing: sudo {' '.join(step)}", "INFO"))
        lines.append(("  ✓ Success", "SUCCESS"))
    return lines + outcome


def enable_steps(name, bitrate=1000000, loopback="off"):
    return [["ip", "link", "set", "down", name],
            ["ip", "link", "set", name, "type", "can", "bitrate", str(bitrate), "loopback", loopback],
            ["ip", "link", "set", "up", name]]


def test_enable_can_interface_brings_it_up(setup, system, sink):
    system.add_link("can0")
    assert setup.enable_can_interface("can0", log=sink) is True
    assert sink.calls == enable_lines("can0", enable_steps("can0"), [
        ("  Waiting for can0 to be fully ready...", "INFO"),
        ("✓ can0 enabled successfully!", "SUCCESS"),
    ])
    assert system.argvs("sudo") == [["sudo", *step] for step in enable_steps("can0")]
    link = system.link("can0")
    assert (link["up"], link["bitrate"], link["loopback"]) == (True, 1000000, False)


def test_enable_can_interface_takes_an_up_interface_down_first(setup, system):
    system.add_link("can2", up=True, bitrate=1000000)
    assert setup.enable_can_interface("can2", 250000, True, verbose=False) is True
    link = system.link("can2")
    assert (link["up"], link["bitrate"], link["loopback"]) == (True, 250000, True)


@pytest.mark.parametrize("loopback, word", [(1, "on"), ("yes", "on"), (0, "off"), (None, "off"), ("", "off")])
def test_enable_can_interface_loopback_and_bitrate(setup, monkeypatch, loopback, word):
    runs = []
    monkeypatch.setattr(setup, "_run_privileged_command", lambda command, password: runs.append((command, password)))
    assert setup.enable_can_interface("can1", bitrate=500000, loopback=loopback, verbose=False, password="pw") is True
    assert runs == [(step, "pw") for step in enable_steps("can1", 500000, word)]


def test_enable_can_interface_quietly_runs_the_same_commands(setup, system, sink, stdout_lines):
    system.add_link("can0")
    assert setup.enable_can_interface("can0", verbose=False, log=sink) is True
    assert sink.calls == []
    assert stdout_lines() == []
    assert system.argvs("sudo") == [["sudo", *step] for step in enable_steps("can0")]


def test_enable_can_interface_stops_at_the_first_failed_step(setup, system, sink):
    assert setup.enable_can_interface("can9", log=sink, password=None) is False
    assert sink.calls == [
        ("\n" + BAR50, "INFO"), ("Configuring: can9", "INFO"), (BAR50, "INFO"),
        ("  Executing: sudo ip link set down can9", "INFO"),
        ('  ✗ Failed: Cannot find device "can9"', "ERROR"),
    ]
    assert system.argvs("sudo") == [["sudo", "ip", "link", "set", "down", "can9"]]


def test_a_failed_bit_rate_step_leaves_the_interface_down(setup, system, sink):
    system.add_link("vcan0", kind="vcan", up=True)
    assert setup.enable_can_interface("vcan0", log=sink) is False
    assert sink.calls[-1] == ("  ✗ Failed: RTNETLINK answers: Operation not supported", "ERROR")
    assert len(system.argvs("sudo")) == 2
    assert system.link("vcan0")["up"] is False


def test_enable_can_interface_failure_lines_carry_what_sudo_wrote(setup, system, sink):
    system.add_link("can0")
    system.require_password("pw")
    assert setup.enable_can_interface("can0", "fast", log=sink, password="pw") is False
    assert sink.calls[-1] == ('  ✗ Failed: [sudo] password for robot: Error: argument "fast" is wrong: '
                              'invalid "bitrate" value', "ERROR")


# Bit rates as the kernel takes them: it calculates a bit timing for the
# controller (at 8 MHz it reaches 2 Mbit/s) and refuses a rate that no timing
# comes within 5 % of with EDOM; rate 0 sends no timing, so the link keeps its own.
@pytest.mark.parametrize("bitrate, result, failure", [
    (2000000, True, None),
    (5000000, False, "RTNETLINK answers: Numerical argument out of domain"),
    (3000, False, "RTNETLINK answers: Numerical argument out of domain"),
])
def test_enable_can_interface_gets_the_kernels_answer_to_a_bit_rate(setup, system, sink, bitrate, result, failure):
    system.add_link("can0")
    assert setup.enable_can_interface("can0", bitrate, log=sink) is result
    if failure:
        assert sink.calls[-1] == (f"  ✗ Failed: {failure}", "ERROR")
    else:
        assert (system.link("can0")["up"], system.link("can0")["bitrate"]) == (True, bitrate)


def test_enable_can_interface_at_rate_zero_keeps_the_links_rate(setup, system):
    system.add_link("can0", bitrate=250000)
    system.add_link("can1")
    assert setup.enable_can_interface("can0", 0, verbose=False) is True
    assert system.link("can0")["bitrate"] == 250000
    assert setup.enable_can_interface("can1", 0, verbose=False) is False  # no bit timing: cannot come up


def test_enable_can_interface_hands_names_over_as_single_arguments(setup, system, sink):
    assert setup.enable_can_interface("can 0; reboot", verbose=False) is False
    assert system.argvs("ip") == [["ip", "link", "set", "down", "can 0; reboot"]]


def test_single_operations_keep_a_name_with_undecodable_bytes(setup, system, sink):
    # os.listdir and the command line give such a name with lone surrogates.
    name = "can\udcff0"
    system.add_link(name)
    assert setup.enable_can_interface(name, log=sink) is True
    assert setup.disable_can_interface(name, log=sink) is True
    assert (f"Configuring: {name}", "INFO") in sink.calls
    assert (f"  Executing: sudo ip link set down {name}", "INFO") in sink.calls
    assert sink.calls[-1] == (f"✓ {name} disabled successfully", "SUCCESS")
    assert [argv[-1] for argv in system.argvs("ip")] == [name, "off", name, name]


def test_enable_can_interface_does_not_touch_the_driver(setup, system):
    system.add_link("can0")
    assert setup.enable_can_interface("can0", driver="peak_usb", verbose=False) is True
    assert system.argvs("lsmod") == system.argvs("modprobe") == []


def test_enable_can_interface_without_sink_prints(setup, system, stdout_lines):
    system.add_link("can0")
    assert setup.enable_can_interface("can0") is True
    assert stdout_lines() == [
        "", BAR50, "Configuring: can0", BAR50,
        "  Executing: sudo ip link set down can0", "[SUCCESS]   ✓ Success",
        "  Executing: sudo ip link set can0 type can bitrate 1000000 loopback off", "[SUCCESS]   ✓ Success",
        "  Executing: sudo ip link set up can0", "[SUCCESS]   ✓ Success",
        "  Waiting for can0 to be fully ready...", "[SUCCESS] ✓ can0 enabled successfully!",
    ]


def test_disable_can_interface(setup, system, sink):
    system.add_link("can1", up=True, bitrate=1000000)
    assert setup.disable_can_interface("can1", log=sink) is True
    assert sink.calls == [("\n" + BAR50, "INFO"), ("Disabling: can1", "INFO"), (BAR50, "INFO"),
                          ("✓ can1 disabled successfully", "SUCCESS")]
    assert system.argvs("sudo") == [["sudo", "ip", "link", "set", "down", "can1"]]
    assert system.link("can1")["up"] is False


@pytest.mark.parametrize("verbose", [True, False])
def test_disable_can_interface_failure(setup, system, sink, verbose):
    system.require_password("pw")
    assert setup.disable_can_interface("can7", verbose, sink, "wrong") is False
    expected = ("✗ Failed to disable can7: [sudo] password for robot: Sorry, try again.\n"
                "[sudo] password for robot: \nsudo: no password was provided\nsudo: 1 incorrect password attempt",
                "ERROR")
    assert sink.calls == ([("\n" + BAR50, "INFO"), ("Disabling: can7", "INFO"), (BAR50, "INFO"), expected]
                          if verbose else [])


def test_single_operations_pass_other_errors(setup, system, monkeypatch):
    def broken(command, password):
        raise RuntimeError("broken pipe to the helper")

    monkeypatch.setattr(setup, "_run_privileged_command", broken)
    with pytest.raises(RuntimeError):
        setup.enable_can_interface("can0", verbose=False)
    with pytest.raises(RuntimeError):
        setup.disable_can_interface("can0", verbose=False)


@pytest.mark.parametrize("call", [
    lambda: bus_setup.enable_can_interface(),
    lambda: bus_setup.enable_can_interface("can0", 1, 2, 3, 4, 5, 6, 7),
    lambda: bus_setup.enable_can_interface("can0", speed=1),
    lambda: bus_setup.disable_can_interface("can0", 1, 2, 3, 4),
])
def test_single_operations_refuse_bad_calls(setup, system, call):
    with pytest.raises(TypeError):
        call()
    assert system.calls() == []


# ====================================================================== type and state checks


@pytest.mark.parametrize("arrange, interface, real", [
    (lambda s: s.add_link("can0"), "can0", True),
    (lambda s: s.add_link("vcan0", kind="vcan", up=True), "vcan0", False),
    (lambda s: s.add_link("VCan3", kind="can"), "VCan3", False),  # the name is part of the details
    (lambda s: None, "can5", True),  # non-zero exit status, nothing on standard output
    (lambda s: s.remove("ip"), "can0", True),
    (lambda s: s.add_link("can0"), 17, True),  # not a text: the run cannot be made
])
def test_check_can_interface_type(setup, system, sink, arrange, interface, real):
    arrange(system)
    assert setup.check_can_interface_type(interface, sink) is real
    assert setup.check_can_interface_type(interface) is real
    assert sink.calls == []
    assert all(argv == ["ip", "-details", "link", "show", interface] for argv in system.argvs())


def test_check_can_interface_type_reads_the_output_of_a_failed_run(setup, monkeypatch):
    # ip may well print the details it has and still end with a non-zero status.
    class FailedDetails:
        CalledProcessError = subprocess.CalledProcessError

        def run(self, command, *, capture_output, text, check):
            details = subprocess.CompletedProcess(command, 1, "5: can0: <NOARP>\n    vcan numtxqueues 1 \n", "")
            if check:
                details.check_returncode()
            return details

    monkeypatch.setattr(setup, "subprocess", FailedDetails())
    assert setup.check_can_interface_type("can0") is False


@pytest.mark.parametrize("arrange, up", [
    (lambda s: s.add_link("can0", up=True, bitrate=1000000), True),
    (lambda s: s.add_link("can0"), False),
    (lambda s: None, False),
])
def test_verify_can_interface(setup, system, sink, arrange, up):
    arrange(system)
    assert setup.verify_can_interface("can0", log=sink) is up
    assert sink.calls == []
    assert system.argvs() == [["ip", "link", "show", "can0"]]


def test_verify_can_interface_passes_a_failed_start(setup, system):
    with pytest.raises(TypeError):
        setup.verify_can_interface(17)
    system.remove("ip")
    with pytest.raises(FileNotFoundError):
        setup.verify_can_interface("can0")


# ====================================================================== batch runs


def test_enable_all_with_no_interface(setup, system, sink):
    system.add_driver("vobrix", loaded=True)
    assert setup.enable_all_can_interfaces(log=sink) == {}
    assert sink.calls == [
        ("✓ CAN driver 'vobrix' already loaded, skipping modprobe", "INFO"),
        (BAR60, "INFO"), ("      Enabling CAN Interfaces in Batch", "INFO"), (BAR60, "INFO"),
        ("✗ No CAN interfaces detected", "WARNING"),
    ]
    assert system.argvs() == [["lsmod"], ["ip", "link", "show"]]


def test_disable_all_with_no_interface_up(setup, system, sink):
    system.add_link("can0")
    assert setup.disable_all_can_interfaces(log=sink) == {}
    assert sink.calls == [
        (BAR60, "INFO"), ("      Disabling CAN Interfaces in Batch", "INFO"), (BAR60, "INFO"),
        ("✗ No active CAN interfaces detected", "WARNING"),
        ("Hint: All CAN interfaces may already be in DOWN state", "INFO"),
    ]
    # No driver check, no type check, nothing taken down.
    assert system.argvs() == [["ip", "link", "show"]]


@pytest.mark.parametrize("operation", ["enable_all_can_interfaces", "disable_all_can_interfaces"])
def test_batch_with_only_virtual_interfaces(setup, system, sink, operation):
    system.add_driver("vobrix", loaded=True)
    # Virtual CAN links may carry any name; only their details tell.
    system.add_link("can0", kind="vcan", up=True)
    system.add_link("can1", kind="vcan", up=True)
    assert getattr(setup, operation)(log=sink) == {}
    assert sink.calls[-1] == ("✗ No real CAN interfaces found (only virtual interfaces)", "WARNING")
    assert system.argvs("ip")[1:] == [["ip", "-details", "link", "show", "can0"],
                                      ["ip", "-details", "link", "show", "can1"]]
    assert system.argvs("sudo") == []


def test_enable_all_brings_every_real_interface_up(setup, system, sink):
    system.add_driver("vobrix", loaded=True)
    system.add_link("can10")
    system.add_link("can0", up=True, bitrate=500000)
    system.add_link("vcan0", kind="vcan", up=True)
    system.add_link("can2")
    system.add_link("can5", kind="vcan")

    results = setup.enable_all_can_interfaces(bitrate=250000, log=sink)
    assert results == {"can0": True, "can2": True, "can10": True}
    assert list(results) == ["can0", "can2", "can10"]
    assert sink.calls[:6] == [
        ("✓ CAN driver 'vobrix' already loaded, skipping modprobe", "INFO"),
        (BAR60, "INFO"), ("      Enabling CAN Interfaces in Batch", "INFO"), (BAR60, "INFO"),
        ("Detected 3 real CAN interface(s): can0, can2, can10", "INFO"),
        ("", "INFO"),
    ]
    assert sink.calls[-3:] == [("\n" + BAR60, "INFO"), ("Enable result: 3/3 succeeded", "SUCCESS"), (BAR60, "INFO")]
    # Every name is checked before any interface is touched.
    assert system.argvs("ip")[:5] == [["ip", "link", "show"]] + [
        ["ip", "-details", "link", "show", name] for name in ("can0", "can2", "can5", "can10")]
    assert [argv[1:] for argv in system.argvs("sudo")] == (
        enable_steps("can0", 250000) + enable_steps("can2", 250000) + enable_steps("can10", 250000))
    for name in ("can0", "can2", "can10"):
        assert (system.link(name)["up"], system.link(name)["bitrate"]) == (True, 250000)
    assert system.link("vcan0")["up"] is True
    assert system.link("can5")["up"] is False


@pytest.mark.parametrize("outcomes, level", [
    ([True, True], "SUCCESS"),
    ([False, True], "WARNING"),
    ([False, False], "ERROR"),
])
@pytest.mark.parametrize("operation, single, summary", [
    ("enable_all_can_interfaces", "enable_can_interface", "Enable result: "),
    ("disable_all_can_interfaces", "disable_can_interface", "Disable result: "),
])
def test_batch_summary_level(setup, system, sink, monkeypatch, outcomes, level, operation, single, summary):
    system.add_driver("vobrix", loaded=True)
    system.add_link("can0", up=True, bitrate=1000000)
    system.add_link("can1", up=True, bitrate=1000000)
    answers = iter(outcomes)
    monkeypatch.setattr(setup, single, lambda name, **options: next(answers))
    results = getattr(setup, operation)(log=sink)
    assert results == {"can0": outcomes[0], "can1": outcomes[1]}
    assert sink.calls[-2] == (f"{summary}{sum(outcomes)}/2 succeeded", level)


def test_batch_hands_its_options_to_every_single_operation(setup, system, sink, monkeypatch):
    system.add_driver("vobrix", loaded=True)
    add_links(system, "can0", "can1", up=True, bitrate=1000000)
    calls = []

    def record(name, *args, **options):
        calls.append((name, args, options))
        return True

    monkeypatch.setattr(setup, "enable_can_interface", record)
    monkeypatch.setattr(setup, "disable_can_interface", record)
    setup.enable_all_can_interfaces(500000, True, "vobrix", False, sink, "pw")
    setup.disable_all_can_interfaces(0, sink, "pw")
    enable_options = {"bitrate": 500000, "loopback": True, "driver": "vobrix", "verbose": False, "log": sink,
                      "password": "pw"}
    disable_options = {"verbose": 0, "log": sink, "password": "pw"}
    assert calls == [("can0", (), enable_options), ("can1", (), enable_options),
                     ("can0", (), disable_options), ("can1", (), disable_options)]
    # Quiet: the batch logs nothing of its own.
    assert sink.calls == []


def test_quiet_batch_still_shows_what_discovery_reports(setup, system, sink):
    system.add_driver("vobrix", loaded=True)
    system.remove("ip")
    assert setup.enable_all_can_interfaces(verbose=False, log=sink) == {}
    assert setup.disable_all_can_interfaces(verbose=False, log=sink) == {}
    error = ("⚠ Error while detecting CAN interfaces: [Errno 2] No such file or directory: 'ip'", "ERROR")
    assert sink.calls == [error, error]


def test_batch_without_sink_prints_its_blank_lines(setup, system, stdout_lines):
    system.add_driver("vobrix", loaded=True)
    system.add_link("can0", up=True, bitrate=1000000)
    assert setup.disable_all_can_interfaces() == {"can0": True}
    assert stdout_lines() == [
        BAR60, "      Disabling CAN Interfaces in Batch", BAR60,
        "Detected 1 active real CAN interface(s): can0", "",
        "", BAR50, "Disabling: can0", BAR50, "[SUCCESS] ✓ can0 disabled successfully",
        "", BAR60, "[SUCCESS] Disable result: 1/1 succeeded", BAR60,
    ]


@pytest.mark.parametrize("log", [None, print])
def test_every_line_goes_through_the_modules_log_output_by_position(setup, system, monkeypatch, log):
    system.add_driver("vobrix", links=["can0"])
    system.add_link("can1")
    system.remove("lsmod")  # the driver counts as not loaded, so it is loaded
    calls = []
    monkeypatch.setattr(setup, "log_output", lambda *args, **kwargs: calls.append((args, kwargs)))
    assert setup.enable_all_can_interfaces(log=log) == {"can0": True, "can1": True}
    assert setup.disable_all_can_interfaces(log=log) == {"can0": True, "can1": True}
    assert setup.enable_can_interface("can7", log=log) is False
    setup.get_all_can_interfaces(log)
    system.remove("ip")
    setup.get_all_can_interfaces(log)
    assert len(calls) > 40
    assert all(len(args) == 3 and kwargs == {} and args[1] in ("INFO", "SUCCESS", "WARNING", "ERROR")
               and args[2] is log for args, kwargs in calls)


def test_batch_stops_at_an_error_it_does_not_expect(setup, system, monkeypatch):
    system.add_driver("vobrix", loaded=True)
    add_links(system, "can0", "can1")
    done = []

    def enable(name, **options):
        done.append(name)
        raise OSError("device vanished")

    monkeypatch.setattr(setup, "enable_can_interface", enable)
    with pytest.raises(OSError, match="device vanished"):
        setup.enable_all_can_interfaces(verbose=False)
    assert done == ["can0"]


def test_enable_all_is_skipped_when_the_driver_cannot_be_loaded(setup, system, sink):
    system.add_link("can0")
    assert setup.enable_all_can_interfaces(log=sink, verbose=False) is False
    assert sink.calls == [("✗ modprobe vobrix failed: modprobe: FATAL: Module vobrix not found in directory "
                           f"/lib/modules/{os.uname().release}", "ERROR")]
    assert system.argvs() == [["lsmod"], ["sudo", "modprobe", "vobrix"], ["modprobe", "vobrix"]]


def test_enable_all_driver_by_position_is_the_one_checked(setup, system, sink):
    system.add_driver("peak_usb", loaded=True)
    system.add_driver("vobrix")
    system.add_link("can0")
    assert setup.enable_all_can_interfaces(500000, False, "peak_usb", log=sink) == {"can0": True}
    assert sink.calls[0] == ("✓ CAN driver 'peak_usb' already loaded, skipping modprobe", "INFO")
    assert system.argvs("modprobe") == []


def test_disable_all_takes_every_real_interface_down(setup, system, sink):
    add_links(system, "can0", "can1", "can3", up=True, bitrate=1000000)
    system.add_link("can2")
    system.add_link("vcan0", kind="vcan", up=True)
    assert setup.disable_all_can_interfaces(password=None, log=sink) == {"can0": True, "can1": True, "can3": True}
    assert ("Detected 3 active real CAN interface(s): can0, can1, can3", "INFO") in sink.calls
    assert all(not system.link(name)["up"] for name in ("can0", "can1", "can2", "can3"))
    assert system.link("vcan0")["up"] is True
    assert system.argvs("lsmod") == []


def test_bring_up_and_pair_a_robot(setup, system, sink, clock):
    """From a machine without the driver to paired arm buses and back."""
    system.require_password("robot-pw")
    system.add_driver("vobrix", links=["can0", "can1", "can2"], after_listings=1)

    assert setup.enable_all_can_interfaces(password="robot-pw", log=sink) == {
        "can0": True, "can1": True, "can2": True}
    assert clock.sleeps == [0.5]
    assert setup.get_available_can_interfaces(sink) == ["can0", "can1", "can2"]
    assert setup.pair_can_channels(setup.get_available_can_interfaces()) == [("can0", "can1")]
    assert setup.verify_can_interface("can2") is True
    assert setup.disable_all_can_interfaces(True, sink, "robot-pw") == {"can0": True, "can1": True, "can2": True}
    assert setup.get_available_can_interfaces() == []
    assert all(entry["stdin"] == "robot-pw\n" for entry in system.calls("sudo"))


# ====================================================================== the password stays secret


def test_the_password_appears_nowhere_but_on_sudos_standard_input(setup, system, capsys, monkeypatch):
    secret = "Tr0ub4dor&3 'x' \"y\""
    wrong = "w0rong-guess-8812"
    sink = LogRecorder()
    system.require_password(secret)
    system.add_driver("vobrix", links=["can0", "can1"])
    system.add_link("vcan0", kind="vcan", up=True)
    errors = []

    setup.enable_all_can_interfaces(password=secret, log=sink)
    setup.enable_all_can_interfaces(password=secret)  # printed
    setup.enable_can_interface("can9", password=secret)  # fails after sudo let it through
    setup.disable_all_can_interfaces(password=secret, log=MessageOnlyRecorder())
    setup.enable_all_can_interfaces(password=wrong, log=sink)  # refused by sudo
    setup.disable_can_interface("can0", password=wrong)
    system.remove("modprobe")
    setup.load_can_driver(password=secret, log=sink)
    for password in (secret, wrong):
        for command in (["ip", "link", "set", "down", "can42"], ["modprobe", "vobrix"]):
            try:
                setup._run_privileged_command(command, password)
            except subprocess.CalledProcessError as error:
                errors.append(error)
    system.remove("sudo")
    try:
        setup._run_privileged_command(["modprobe", "vobrix"], secret)
    except subprocess.CalledProcessError as error:
        errors.append(error)

    assert len(errors) == 5
    printed = capsys.readouterr()
    texts = [printed.out, printed.err, repr(sink.calls)]
    for error in errors:
        texts += [str(error), repr(error), repr(error.args), repr(error.cmd), repr(error.stdout),
                  repr(error.stderr), repr(error.__context__), repr(error.__cause__)]
    texts += [json.dumps(entry["argv"]) for entry in system.calls()]
    assert any("[sudo] password for robot" in text for text in texts)  # the failures did show
    for text in texts:
        assert secret not in text and wrong not in text and "Tr0ub4dor" not in text
    stdin_seen = {entry["stdin"] for entry in system.calls("sudo")}
    assert f"{secret}\n" in stdin_seen and f"{wrong}\n" in stdin_seen


# ====================================================================== the real ip, in a private network namespace


NAMESPACE_SCRIPT = textwrap.dedent("""
    import json, subprocess, sys
    from tesvan_driver._lib import bus_setup

    def ip(*args):
        return subprocess.run(["ip", *args], capture_output=True, text=True)

    for kind in ("dummy", "bridge", "ifb"):
        if ip("link", "add", "can0", "type", kind).returncode == 0:
            break
    else:
        print(json.dumps({"skip": "no link type to create in the namespace"}))
        sys.exit(0)
    for name in ("can10", "can2", "vcan0", "eth7"):
        ip("link", "add", name, "type", kind)
    ip("link", "set", "can2", "up")
    ip("link", "set", "vcan0", "up")
    lines = []
    sink = lambda message, level: lines.append([message, level])
    report = {
        "all": bus_setup.get_all_can_interfaces(),
        "up": bus_setup.get_available_can_interfaces(),
        "real": [bus_setup.check_can_interface_type(n) for n in ("can0", "vcan0")],
        "verify": [bus_setup.verify_can_interface(n) for n in ("can2", "can0", "can77")],
        "disable": bus_setup.disable_can_interface("can2", log=sink),
        "verify_after": bus_setup.verify_can_interface("can2"),
        "enable": bus_setup.enable_can_interface("can10", 500000, log=sink),
        "can10_up": bus_setup.verify_can_interface("can10"),
        "lines": lines,
    }
    print(json.dumps(report))
""")


def namespace_tools():
    """unshare and the real ip, or skips where a user and network namespace cannot be made."""
    unshare, ip = real_tool("unshare"), real_tool("ip")
    if not unshare or not ip:
        pytest.skip("needs unshare and ip")
    if subprocess.run([unshare, "-rn", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot create a user and network namespace here")
    return unshare, ip


def test_against_the_real_ip_in_a_network_namespace(tmp_path):
    unshare, ip = namespace_tools()
    # The fake sudo (no password needed) in front of the real ip: inside the
    # namespace the test is root of its own, empty network.
    fake = FakeSystem(tmp_path / "system", tools=("sudo",))
    environment = dict(os.environ, **fake.environment(extra_path=[os.path.dirname(ip)]))
    result = subprocess.run([unshare, "-rn", sys.executable, "-c", NAMESPACE_SCRIPT], capture_output=True,
                            text=True, env=environment, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    if "skip" in report:
        pytest.skip(report["skip"])
    assert report["all"] == ["can0", "can2", "can10"]
    assert report["up"] == ["can2"]
    assert report["real"] == [True, False]
    assert report["verify"] == [True, False, False]
    assert report["disable"] is True and report["verify_after"] is False
    # Not a CAN device: the bit-rate step fails with the kernel's answer and the link stays down.
    assert report["enable"] is False and report["can10_up"] is False
    assert report["lines"][-2:] == [
        ["  Executing: sudo ip link set can10 type can bitrate 500000 loopback off", "INFO"],
        ["  ✗ Failed: RTNETLINK answers: Operation not supported", "ERROR"],
    ]
    assert [argv[1:] for argv in fake.argvs("sudo")] == [
        ["ip", "link", "set", "down", "can2"],
        ["ip", "link", "set", "down", "can10"],
        ["ip", "link", "set", "can10", "type", "can", "bitrate", "500000", "loopback", "off"],
    ]


# What the driver may meet: a missing device, a name ip refuses, bad CAN options,
# a link that is no CAN device, bad command lines; then listings of `lo`.
IP_ANSWERS = [
    ["link", "show", "can77"],
    ["-details", "link", "show", "can77"],
    ["link", "set", "down", "can9"],
    ["link", "set", "down", "can 0; reboot"],
    ["link", "set", "dev", "a/b", "up"],
    ["link", "set", "", "up"],
    ["link", "set", "can9", "type", "can", "bitrate", "fast", "loopback", "off"],
    ["link", "set", "lo", "type", "can", "bitrate", "fast", "loopback", "off"],
    ["link", "set", "lo", "type", "can", "bitrate", "99999999999", "loopback", "off"],
    ["link", "set", "lo", "type", "can", "bitrate", "500000", "loopback", "maybe"],
    ["link", "set", "lo", "type", "can", "bitrate", "500000", "loopback", "off"],
    ["link", "set", "lo", "type", "can", "bitrate", "500000", "frob", "1"],
    ["link", "set", "lo", "type", "can", "bitrate"],
    ["link", "set", "down"],
    ["link", "frob"],
    ["-x", "link", "show"],
    ["link", "show"],
    ["link", "show", "lo"],
]

ANSWERS_SCRIPT = textwrap.dedent("""
    import json, subprocess, sys
    commands = json.loads(sys.argv[1])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    answers = [subprocess.run(["ip", *command], capture_output=True, text=True) for command in commands]
    print(json.dumps([[answer.returncode, answer.stdout, answer.stderr] for answer in answers]))
""")


def test_the_fake_ip_answers_as_the_real_ip(tmp_path):
    unshare, ip = namespace_tools()
    real = subprocess.run([unshare, "-rn", sys.executable, "-c", ANSWERS_SCRIPT, json.dumps(IP_ANSWERS)],
                          capture_output=True, text=True, env=dict(os.environ, PATH=os.path.dirname(ip)))
    assert real.returncode == 0, real.stderr
    fake = FakeSystem(tmp_path / "system", tools=("ip",))
    environment = dict(os.environ, **fake.environment(), FAKE_SYSTEM_UID="0")  # root, as in the namespace
    for command, (status, out, err) in zip(IP_ANSWERS, json.loads(real.stdout)):
        answer = subprocess.run(["ip", *command], capture_output=True, text=True, env=environment)
        assert (answer.returncode, answer.stdout, answer.stderr) == (status, out, err), command
