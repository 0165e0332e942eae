"""The type stubs of the extension modules: shipped with the package, in step
with the built modules (mypy's stubtest compares names, parameters, defaults and
keyword-only markers), and usable by a type checker on a host's code, as is the
annotated Python module of the package's error types."""

import importlib.machinery
import importlib.metadata
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tesvan_driver

pytest.importorskip("mypy", reason="mypy (requirements-dev.txt) checks the type stubs")

MODULES = [
    "frame_link",
    "console_echo",
    "joint_limits",
    "servo_admin",
    "servo_motion",
    "zero_finder",
    "vr_follow",
    "sdo_drive",
    "wheel_geometry",
    "mast_drive",
    "bus_setup",
]
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


def run_mypy(*args, cwd):
    # Run from a directory that holds no package, so the installed package,
    # stubs beside its extension modules, is the one that is checked.
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True)


def test_the_wheel_ships_the_stubs_and_the_typed_marker():
    installed = {file.as_posix() for file in importlib.metadata.files("tesvan_driver") or ()}
    wanted = {"tesvan_driver/py.typed", "tesvan_driver/_lib/_types.pyi"}
    wanted.update(f"tesvan_driver/_lib/{name}.pyi" for name in MODULES)
    assert wanted <= installed, sorted(wanted - installed)

    # A stub beside every built module, and a built module behind every stub.
    lib = Path(tesvan_driver.__file__).parent / "_lib"
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    built = {path.name.split(".")[0] for path in lib.iterdir() if path.name.endswith(suffixes)}
    stubbed = {path.stem for path in lib.glob("*.pyi")} - {"_types"}
    assert built == stubbed == set(MODULES)


def test_stubtest_finds_the_stubs_in_step_with_the_built_modules(tmp_path):
    result = run_mypy(
        "mypy.stubtest",
        "--allowlist",
        str(ALLOWLIST),
        *(f"tesvan_driver._lib.{name}" for name in MODULES),
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_allowlist_entry_says_why():
    lines = ALLOWLIST.read_text(encoding="utf-8").splitlines()
    for number, line in enumerate(lines):
        if line.strip() and not line.startswith("#"):
            reason = lines[number - 1] if number else ""
            assert re.match(r"#\s*\S", reason), f"{ALLOWLIST.name}:{number + 1}: {line!r} has no reason above it"


def run_strict_mypy(folder, *targets):
    # An empty configuration of its own, so no configuration found above `folder` applies.
    (folder / "mypy.ini").write_text("[mypy]\n", encoding="utf-8")
    return run_mypy("mypy", "--config-file", "mypy.ini", "--cache-dir", str(folder / "cache"), "--strict", *targets,
                    cwd=folder)


def test_the_python_modules_pass_strict_checking(tmp_path):
    result = run_strict_mypy(tmp_path, "-m", "tesvan_driver", "-m", "tesvan_driver.exceptions")
    assert result.returncode == 0, result.stdout + result.stderr


HOST_CODE = """
    from pathlib import Path
    from typing import Optional, Union

    import can
    from tesvan_driver import exceptions
    from tesvan_driver._lib import servo_admin, servo_motion, vr_follow, wheel_geometry

    bus = can.Bus(interface="virtual", channel="typing")
"""

# A host's code, and the one error a type checker must report in it (None: none at all).
USES = {
    "correct_calls": (
        """
        state, data, reply_id = servo_motion.mit_motion_control(bus, 1, 0.1, component_type="arm", side="left")
        status, info = servo_admin.get_motor_status_readonly(bus, 1, "arm", "left", timeout=0.5)
        angle: float = info["angle"] if status == 0 and info is not None else 0.0
        switched: int = servo_admin.set_control_mode(bus, 1, "csp", if_disable_motor=False)
        kinematics = wheel_geometry.SwerveDriveKinematics(
            wheel_geometry.default_module_positions(0.5, 0.4), [-3.14] * 4, [3.14] * 4
        )
        speeds: list[float] = [s.speed for s in kinematics.to_module_states(wheel_geometry.ChassisSpeeds(vx=1.0), [0.0] * 4)]
        result = vr_follow.VrFollowStepResult(active_mode="relative")
        """,
        None,
    ),
    "errors_raised_by_the_host": (
        """
        config = exceptions.ConfigFileError(Path("motor_config.yaml"), "配置文件为空或格式错误")
        missing = exceptions.ConfigFileError("motor_config.yaml")
        motor = exceptions.InvalidMotorIDError("arm:left:9", valid_range=range(1, 8))
        mode = servo_admin.InvalidModeError(4, ["mit", "pp", "speed", "current", "csp"])
        parameter = exceptions.InvalidParameterError("主机ID 300 超出有效范围 (0-255)")
        message: Optional[str] = config.message
        motor_id: Union[int, str, None] = motor.motor_id
        texts: list[str] = [str(config), str(missing), str(motor), str(mode), str(parameter), str(mode.valid_modes)]
        """,
        None,
    ),
    "misspelt_keyword": (
        'servo_motion.mit_motion_control(bus, 1, postion=0.1, component_type="arm", side="left")',
        'Unexpected keyword argument "postion" for "mit_motion_control"',
    ),
    "keyword_only_option_by_position": (
        'servo_motion.csp_motion_control(bus, 1, 0.5, "arm")',
        'Too many positional arguments for "csp_motion_control"',
    ),
    "tuple_for_a_list_parameter": (
        "wheel_geometry.SwerveDriveKinematics(wheel_geometry.default_module_positions(0.5, 0.4), (-3.14,) * 4, [3.14] * 4)",
        'Argument 2 to "SwerveDriveKinematics" has incompatible type',
    ),
    "misspelt_record_field": (
        "vr_follow.VrFollowStepResult().target_qq",
        '"VrFollowStepResult" has no attribute "target_qq"',
    ),
    "misspelt_error_keyword": (
        'exceptions.InvalidMotorIDError(9, valid_ranges="arm 部件的有效ID")',
        'Unexpected keyword argument "valid_ranges" for "InvalidMotorIDError"',
    ),
}


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """Checks every use in one mypy run; gives each use's error lines."""
    folder = tmp_path_factory.mktemp("uses")
    for name, (code, _) in USES.items():
        (folder / f"{name}.py").write_text(textwrap.dedent(HOST_CODE) + textwrap.dedent(code), encoding="utf-8")
    result = run_strict_mypy(folder, "--no-error-summary", *(f"{name}.py" for name in USES))
    errors = {name: [] for name in USES}
    for line in result.stdout.splitlines():
        file, _, message = line.partition(":")
        if ": error: " in message:
            errors.setdefault(Path(file).stem, []).append(message)
    assert result.returncode in (0, 1) and set(errors) == set(USES), result.stdout + result.stderr
    return errors


@pytest.mark.parametrize("use", USES)
def test_a_type_checker_reads_the_stubs(mypy_errors, use):
    expected = USES[use][1]
    if expected is None:
        assert mypy_errors[use] == []
    else:
        assert len(mypy_errors[use]) == 1 and expected in mypy_errors[use][0], mypy_errors[use]
