"""tesvan_driver.__version__: the installed package's own version, read on first use."""
import subprocess
import sys
from importlib import metadata

import pytest

import tesvan_driver


def test_version_is_the_installed_distributions():
    assert tesvan_driver.__version__ == metadata.version("tesvan_driver")
    assert "__version__" in tesvan_driver.__all__


def test_importing_the_package_reads_no_metadata():
    # The version is looked up only when asked for, so an import stays free of file reads.
    script = (
        "import sys, importlib.metadata as m\n"
        "calls = []\n"
        "m.version = lambda name: calls.append(name) or '9.9'\n"
        "import tesvan_driver\n"
        "assert calls == [], calls\n"
        "print(tesvan_driver.__version__, calls)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["9.9", "['tesvan_driver']"]


def test_other_missing_attributes_are_attribute_errors():
    with pytest.raises(AttributeError, match="has no attribute 'nothing_here'"):
        tesvan_driver.nothing_here  # noqa: B018


def test_without_installed_metadata_the_version_is_missing(monkeypatch):
    def not_installed(name):
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(metadata, "version", not_installed)
    monkeypatch.delitem(vars(tesvan_driver), "__version__", raising=False)
    assert not hasattr(tesvan_driver, "__version__")
