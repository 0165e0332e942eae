"""Docstrings a user reads with help(): the modules' own, and those of their public callables."""

import importlib

import pytest

# The modules documented so far; the rest of the eleven join as they get theirs.
DOCUMENTED = ["console_echo", "frame_link", "mast_drive", "sdo_drive", "vr_follow", "wheel_geometry"]


def module(name):
    return importlib.import_module("tesvan_driver._lib." + name)


def public_callables(mod, with_init=False):
    """(name, object) of the module's own public functions and classes and their public methods
    (and each class's own __init__ with `with_init`)."""
    for name, value in vars(mod).items():
        # Imported modules, classes and functions (np, time, sdo_drive's client) are documented where they live.
        if name.startswith("_") or not callable(value) or getattr(value, "__module__", None) != mod.__name__:
            continue
        yield name, value
        if isinstance(value, type):
            for attribute in vars(value):
                if attribute.startswith("_") and not (with_init and attribute == "__init__"):
                    continue
                method = getattr(value, attribute)
                if callable(method):  # not the records' field defaults
                    yield name + "." + attribute, method


@pytest.mark.parametrize("name", DOCUMENTED)
def test_module_has_a_docstring(name):
    assert (module(name).__doc__ or "").strip()


@pytest.mark.parametrize("name", DOCUMENTED)
def test_every_public_callable_has_a_docstring(name):
    callables = dict(public_callables(module(name)))
    assert callables
    undocumented = [qualname for qualname, value in callables.items() if not (value.__doc__ or "").strip()]
    assert undocumented == []


@pytest.mark.parametrize(
    "name, seams",
    [
        ("frame_link", ["`can`", "`time`", "send_extended_frame_main"]),
        ("console_echo", ["LOG_LEVEL_", "log_output"]),
        ("wheel_geometry", ["normalize_angle", "SwerveModuleState", "ModulePosition", "_optimize"]),
    ],
)
def test_module_docstring_names_what_is_looked_up_at_call_time(name, seams):
    text = module(name).__doc__
    late_bound = text[text.index("Late-bound"):]
    assert [seam for seam in seams if seam not in late_bound] == []
