"""An error raised because another was caught keeps the caught one as its
__context__ (and as __cause__ where the code says `raise ... from`), exactly
as a raise inside an `except` clause of Python code does: the very object the
callee raised, with its attributes and its traceback. The texts of the new
errors stay as they were."""

import builtins
import functools
import subprocess
import sys
import traceback

import can
import pytest
import yaml

from tesvan_driver import exceptions
from tesvan_driver._lib import bus_setup, console_echo, joint_limits, sdo_drive
from sim.canopen_fixtures import can4, can_net, no_socket_left_open  # noqa: F401 (fixtures)
from sim.canopen_net import SimSocket
from test_bus_setup import setup, sys_net, system  # noqa: F401 (fixtures)
from test_frame_link import link  # noqa: F401 (fixture)
from test_joint_limits import MISSING_LIMIT_TEXTS, config_dir, loaded, motor_document, write  # noqa: F401 (fixtures)
from test_package_errors import package_copy, run  # noqa: F401 (fixture)
from test_sdo_drive import BIND_ERROR
from test_zero_finder import ARM, InterruptingClock, joint, procedure, zf  # noqa: F401 (fixtures)


def spy_on(monkeypatch, owner, name):
    """Puts a wrapper of owner.name in its place; gives the list of the errors it raised."""
    raised = []
    original = getattr(owner, name)

    @functools.wraps(original)
    def spy(*args, **kwargs):
        try:
            return original(*args, **kwargs)
        except BaseException as error:
            raised.append(error)
            raise

    monkeypatch.setattr(owner, name, spy)
    return raised


def innermost_function(error):
    """The name of the function in which `error` was raised, from its own traceback."""
    return traceback.extract_tb(error.__traceback__)[-1].name


def assert_raised_while_handling(error, caught):
    """What `raise error` inside `except ... as caught:` gives."""
    assert error.__context__ is caught
    assert error.__cause__ is None
    assert error.__suppress_context__ is False


def inside_a_hosts_except(call):
    """Runs call() from within an `except` clause of the host's own; gives the error it raised."""
    try:
        raise LookupError("the host's own")
    except LookupError:
        with pytest.raises(BaseException) as raised:
            call()
    return raised.value


def as_called(call, inside_except):
    if inside_except:
        return inside_a_hosts_except(call)
    with pytest.raises(BaseException) as raised:
        call()
    return raised.value


# ---------------------------------------------------------------- the bus refuses a frame


@pytest.mark.parametrize("exchange", ["send_extended_frame_main", "send_extended_frame_no_wait",
                                      "send_extended_frame_with_retry"])
@pytest.mark.parametrize("inside_except", [False, True])
def test_transmission_error_keeps_the_bus_error(link, bus, exchange, inside_except):
    refused = can.CanOperationError("Transmit buffer full", error_code=105)
    bus.send_error = refused
    error = as_called(lambda: getattr(link, exchange)(bus, 0x0300FD01, [0] * 8), inside_except)
    assert type(error) is exceptions.CANTransmissionError
    assert error.args == ("CAN message send failed (ID: 0x0300FD01): Transmit buffer full [Error Code 105]",)
    assert_raised_while_handling(error, refused)
    assert refused.error_code == 105
    assert innermost_function(refused) == "send"


# ---------------------------------------------------------------- sockets of the CANopen drives


@pytest.mark.parametrize("call", [
    lambda: sdo_drive.sdo_read_um("can9", 1, 0x6063, 0),
    lambda: sdo_drive.sdo_write_um("can9", 1, 0x6040, 0, 6, 2),
    lambda: sdo_drive.read_um_motor_pdo("can9", 1),
], ids=["read", "write", "pdo"])
def test_a_refused_bind_is_the_cause_of_the_runtime_error(can_net, monkeypatch, call):
    refusals = spy_on(monkeypatch, SimSocket, "bind")
    with pytest.raises(RuntimeError) as raised:
        call()
    (refused,) = refusals
    error = raised.value
    assert str(error) == BIND_ERROR + "can9: [Errno 19] No such device"
    # raise RuntimeError(...) from refused, inside the except that caught it
    assert error.__cause__ is refused and error.__context__ is refused
    assert error.__suppress_context__ is True
    assert refused.errno == 19 and innermost_function(refused) == "bind"


@pytest.mark.parametrize("interface, failing", [("can4", "send"), ("can9", "bind")])
def test_a_failing_close_comes_with_the_error_that_ended_the_exchange(can_net, can4, monkeypatch, interface,
                                                                      failing):
    can4.tx_full = True
    failures = spy_on(monkeypatch, SimSocket, failing)
    close_error = OSError(9, "Bad file descriptor")
    close = SimSocket.close

    def failing_close(sock):
        close(sock)
        raise close_error

    monkeypatch.setattr(SimSocket, "close", failing_close)
    with pytest.raises(OSError) as raised:
        sdo_drive.sdo_write_um(interface, 1, 0x6040, 0, 6, 2)
    assert raised.value is close_error
    (failure,) = failures
    assert_raised_while_handling(close_error, failure)
    assert innermost_function(failure) == failing


# ---------------------------------------------------------------- configuration files


@pytest.mark.parametrize("arrange, catcher, message", [
    (lambda d: None, (builtins, "open"), "配置文件未找到。请确保文件存在于: {config_dir}"),
    (lambda d: write(d, "motor_config.yaml", "motors: [RS00\n"), (yaml, "safe_load"), "YAML 解析错误: {caught}"),
    (lambda d: (d / "motor_config.yaml").mkdir(), (builtins, "open"), "加载配置文件时发生未知错误: {caught}"),
    (lambda d: (d / "motor_config.yaml").write_bytes(b"motors: \xff\n"), (yaml, "safe_load"),
     "加载配置文件时发生未知错误: {caught}"),
], ids=["missing", "unparsable", "directory", "not-utf8"])
@pytest.mark.parametrize("inside_except", [False, True])
def test_config_file_error_keeps_the_read_error(config_dir, monkeypatch, arrange, catcher, message, inside_except):
    arrange(config_dir)
    failures = spy_on(monkeypatch, *catcher)
    error = as_called(joint_limits.JointLimits, inside_except)
    path = str(config_dir / "motor_config.yaml")
    (caught,) = [e for e in failures if getattr(e, "filename", path) == path]
    assert type(error) is exceptions.ConfigFileError
    assert error.args == (path, message.format(config_dir=config_dir, caught=caught))
    assert_raised_while_handling(error, caught)
    if catcher[0] is yaml:  # raised inside PyYAML, as its traceback still shows
        assert any(f.filename.startswith(yaml.__path__[0]) for f in traceback.extract_tb(caught.__traceback__))


def test_a_failing_close_of_the_configuration_file_comes_with_the_parse_error(config_dir, monkeypatch):
    write(config_dir, "motor_config.yaml", "motors: [RS00\n")
    parse_errors = spy_on(monkeypatch, yaml, "safe_load")
    close_error = OSError(5, "Input/output error")
    open_file = builtins.open

    class ClosingFails:
        def __init__(self, file):
            self.file = file

        def read(self, *args):
            return self.file.read(*args)

        def close(self):
            self.file.close()
            raise close_error

    def opening(*args, **kwargs):
        file = open_file(*args, **kwargs)
        return ClosingFails(file) if args[0] == str(config_dir / "motor_config.yaml") else file

    monkeypatch.setattr(builtins, "open", opening)
    with pytest.raises(exceptions.ConfigFileError) as raised:
        joint_limits.JointLimits()
    # The close's error ends the read (as in a `with` block), and the loader reports it.
    assert raised.value.args[1] == "加载配置文件时发生未知错误: [Errno 5] Input/output error"
    assert_raised_while_handling(raised.value, close_error)
    (parse_error,) = parse_errors
    assert_raised_while_handling(close_error, parse_error)


def test_a_failing_warning_comes_with_the_direction_files_read_error(config_dir, monkeypatch):
    write(config_dir, "motor_config.yaml", motor_document())
    failures = spy_on(monkeypatch, builtins, "open")
    broken = OSError(32, "Broken pipe")

    class BrokenStdout:
        def write(self, text):
            raise broken

    monkeypatch.setattr(sys, "stdout", BrokenStdout())
    with pytest.raises(OSError) as raised:
        joint_limits.JointLimits()
    assert raised.value is broken
    (missing,) = [e for e in failures if e.filename == str(config_dir / "direction_config.yaml")]
    assert_raised_while_handling(broken, missing)


@pytest.mark.parametrize("method, prefix", MISSING_LIMIT_TEXTS)
@pytest.mark.parametrize("inside_except", [False, True])
def test_a_missing_limit_keeps_the_key_error(loaded, method, prefix, inside_except):
    missing = KeyError("position")

    class Entries(dict):
        def __getitem__(self, key):
            raise missing

    loaded.config["motors"]["RS03"] = Entries()
    error = as_called(lambda: getattr(loaded, method)("arm:left:4"), inside_except)
    assert type(error) is exceptions.ConfigFileError
    assert error.args == ("motor_config.yaml", f"{prefix}'position'")
    assert_raised_while_handling(error, missing)
    assert innermost_function(missing) == "__getitem__"


def test_a_key_missing_from_a_plain_mapping_is_the_interpreters_key_error(loaded):
    del loaded.config["motors"]["RS03"]["kd"]["max"]
    with pytest.raises(exceptions.ConfigFileError) as raised:
        loaded.get_kd_limits("arm:left:4")
    assert type(raised.value.__context__) is KeyError and raised.value.__context__.args == ("max",)
    assert raised.value.__suppress_context__ is False


# ---------------------------------------------------------------- child processes


@pytest.mark.parametrize("password", [None, "pw"])
def test_a_missing_sudo_keeps_the_os_error(setup, system, monkeypatch, password):
    system.remove("sudo")
    failures = spy_on(monkeypatch, bus_setup.subprocess, "run")
    with pytest.raises(subprocess.CalledProcessError) as raised:
        setup._run_privileged_command(["modprobe", "vobrix"], password)
    (not_started,) = failures
    error = raised.value
    assert (error.returncode, error.stdout) == (127, "")
    assert error.stderr == "[Errno 2] No such file or directory: 'sudo'"
    assert_raised_while_handling(error, not_started)
    assert type(not_started) is FileNotFoundError and not_started.filename == "sudo"
    if password is None:
        assert innermost_function(not_started) == "_execute_child"
    else:
        # The traceback's subprocess.run frame holds the password as its input.
        assert not_started.__traceback__ is None


def refusing_errors(message, level):
    if level == "ERROR":
        raise RuntimeError("sink down")


@pytest.mark.parametrize("arrange, call, catcher", [
    (lambda system: system.remove("ip"),
     lambda: bus_setup.get_all_can_interfaces(log=refusing_errors), "subprocess"),
    (lambda system: None,
     lambda: bus_setup.load_can_driver(log=refusing_errors), "_run_privileged_command"),
    (lambda system: None,
     lambda: bus_setup.enable_can_interface("can9", log=refusing_errors), "_run_privileged_command"),
    (lambda system: system.require_password("pw"),
     lambda: bus_setup.disable_can_interface("can7", log=refusing_errors, password="wrong"),
     "_run_privileged_command"),
], ids=["discovery", "driver", "enable", "disable"])
def test_a_sink_failing_on_a_reported_failure_comes_with_that_failure(setup, system, monkeypatch, arrange, call,
                                                                      catcher):
    arrange(system)
    failures = (spy_on(monkeypatch, bus_setup.subprocess, "run") if catcher == "subprocess"
                else spy_on(monkeypatch, bus_setup, catcher))
    with pytest.raises(RuntimeError, match="sink down") as raised:
        call()
    (failure,) = failures
    assert_raised_while_handling(raised.value, failure)


# ---------------------------------------------------------------- log sinks


def test_a_sink_failing_on_its_second_call_comes_with_the_first_calls_type_error():
    refused = TypeError("takes 1 positional argument but 2 were given")
    broken = RuntimeError("sink down")

    def sink(*args):
        raise refused if len(args) == 2 else broken

    with pytest.raises(RuntimeError) as raised:
        console_echo.log_output("message", "INFO", sink)
    assert raised.value is broken
    assert_raised_while_handling(broken, refused)


def test_a_sink_failing_on_the_interrupt_line_comes_with_the_interrupt(zf, bus, joint, clock, monkeypatch):
    interrupting = InterruptingClock(clock, 3)
    interrupts = spy_on(monkeypatch, interrupting, "sleep")
    monkeypatch.setattr(zf, "time", interrupting)
    broken = RuntimeError("sink down")

    def sink(message, level):
        if message == "  用户中断":
            raise broken

    with pytest.raises(RuntimeError) as raised:
        zf.move_to_limit(bus, 3, 1, verbose=True, log=sink, **ARM)
    assert raised.value is broken
    (interrupt,) = interrupts
    assert_raised_while_handling(broken, interrupt)
    assert type(interrupt) is KeyboardInterrupt


@pytest.mark.parametrize("late", ["sink", "stop"])
def test_an_error_while_a_calibration_failure_is_handled_comes_with_that_failure(zf, procedure, bus, late):
    failure = exceptions.CANTransmissionError("refused")
    procedure["enable_motor"].results = [failure]
    later = RuntimeError("sink down") if late == "sink" else KeyboardInterrupt()

    def sink(message, level):
        if late == "sink" and level == "ERROR":
            raise later

    if late == "stop":
        procedure["disable_motor"].results = [later]
    with pytest.raises(type(later)) as raised:
        zf.auto_calibrate_zero(bus, 3, verbose=True, log=sink)
    assert raised.value is later
    assert_raised_while_handling(later, failure)


# ---------------------------------------------------------------- the package's error types


def test_a_failing_fallback_import_comes_with_the_first_import_error(package_copy):
    with open(package_copy / "tesvan_driver" / "exceptions.py", "a", encoding="utf-8") as file:
        file.write("\ndel CANTimeoutError\n")
    lines, stderr = run("""
        try:
            from tesvan_driver._lib import frame_link
        except ImportError as error:
            first = error.__context__
            print(error.name, "|", type(first).__name__, first.name, "|", first, "|",
                  error.__cause__, error.__suppress_context__, first.__context__)
    """, cwd=package_copy)
    path = package_copy / "tesvan_driver" / "exceptions.py"
    assert lines == [f"exceptions | ImportError tesvan_driver.exceptions | cannot import name 'CANTimeoutError' "
                     f"from 'tesvan_driver.exceptions' ({path}) | None False None"], stderr
