"""Every module takes the package's error types relative to its own package:
loaded outside it, it falls back to a top-level `exceptions` module in the
package directory, even where `tesvan_driver` itself could be imported."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import tesvan_driver
from tesvan_driver._lib import frame_link, joint_limits, servo_admin, servo_motion

MODULES = {
    frame_link: "CANTransmissionError",
    joint_limits: "ConfigFileError",
    servo_admin: "InvalidModeError",
    servo_motion: "VelocityLimitError",
}


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_loaded_as_a_top_level_module_it_falls_back(module):
    lib = os.path.dirname(module.__file__)
    name = module.__name__.rsplit(".", 1)[1]
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {lib!r})
        import {name} as loaded
        import tesvan_driver.exceptions  # importable all along
        package = {os.path.dirname(lib)!r}
        assert loaded.__name__ == {name!r}
        assert loaded.parent_dir == package, loaded.parent_dir
        assert sys.path[0] == package, sys.path[:2]
        import exceptions
        error = loaded.{MODULES[module]}
        assert error is exceptions.{MODULES[module]}
        assert error is not tesvan_driver.exceptions.{MODULES[module]}
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], cwd="/", capture_output=True, text=True, timeout=60)
    assert result.stdout.splitlines()[-1:] == ["ok"], result.stderr


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_inside_the_package_there_is_no_fallback(module):
    assert not hasattr(module, "parent_dir")
    assert getattr(module, MODULES[module]) is getattr(tesvan_driver.exceptions, MODULES[module])


def run(script, cwd="/"):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=cwd, capture_output=True, text=True,
                            timeout=60)
    return result.stdout.splitlines()[-1:], result.stderr


@pytest.mark.parametrize("module", [frame_link, servo_motion], ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_fallback_directory_is_taken_from_the_path_the_module_was_loaded_by(tmp_path, module):
    """Reached through a symbolic link, the package directory is two levels
    above the module's file as loaded, not above the link's target."""
    package = tmp_path / "linked"
    os.symlink(os.path.dirname(tesvan_driver.__file__), package)
    name = module.__name__.rsplit(".", 1)[1]
    lines, stderr = run(f"""
        import sys
        sys.path.insert(0, {str(package / "_lib")!r})
        import {name} as loaded
        assert loaded.__file__.startswith({str(package)!r}), loaded.__file__
        assert loaded.parent_dir == {str(package)!r}, loaded.parent_dir
        assert sys.path[0] == loaded.parent_dir, sys.path[:2]
        import exceptions
        assert exceptions.__file__.startswith({str(package)!r}), exceptions.__file__
        print("ok")
    """)
    assert lines == ["ok"], stderr


@pytest.fixture
def package_copy(tmp_path):
    shutil.copytree(os.path.dirname(tesvan_driver.__file__), tmp_path / "tesvan_driver",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path


def load_frame_link_from(package_copy):
    return run(f"""
        import sys
        import tesvan_driver
        assert tesvan_driver.__file__.startswith({str(package_copy)!r})
        try:
            from tesvan_driver._lib import frame_link
        except Exception as error:
            print(type(error).__name__, error, sys.path[0] == {str(package_copy / "tesvan_driver")!r},
                  "tesvan_driver._lib.frame_link" in sys.modules)
    """, cwd=package_copy)


def test_other_errors_of_the_exceptions_module_fail_the_load_without_fallback(package_copy):
    with open(package_copy / "tesvan_driver" / "exceptions.py", "a", encoding="utf-8") as file:
        file.write("\nraise AttributeError('broken exceptions module')\n")
    lines, stderr = load_frame_link_from(package_copy)
    assert lines == ["AttributeError broken exceptions module False False"], stderr


def test_a_name_missing_from_both_exceptions_modules_is_an_import_error(package_copy):
    with open(package_copy / "tesvan_driver" / "exceptions.py", "a", encoding="utf-8") as file:
        file.write("\ndel CANTimeoutError\n")
    lines, stderr = load_frame_link_from(package_copy)
    path = package_copy / "tesvan_driver" / "exceptions.py"
    assert lines == [f"ImportError cannot import name 'CANTimeoutError' from 'exceptions' ({path}) True False"], stderr
