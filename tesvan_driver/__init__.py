"""Low-level driver library of a dual-arm mobile robot.

The drivers are the native modules of ``tesvan_driver._lib`` (import them by
name, e.g. ``from tesvan_driver._lib import servo_motion``); their error types
are in ``tesvan_driver.exceptions``. Importing this package reads no file: the
version comes from the installed package's metadata when it is first asked for.
"""

__all__ = ["__version__"]


def __getattr__(name: str) -> str:
    if name == "__version__":
        from importlib import metadata

        try:
            version = metadata.version(__name__)
        except metadata.PackageNotFoundError:
            raise AttributeError(
                f"module {__name__!r} has no attribute '__version__': the package is not installed"
            ) from None
        globals()["__version__"] = version
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
