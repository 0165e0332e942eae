"""Every module takes the package's error types relative to its own package:
loaded outside it, it falls back to a top-level `exceptions` module in the
package directory, even where `tesvan_driver` itself could be imported."""

import os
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
