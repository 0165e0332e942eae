"""Administration of the machine's CAN interfaces: discovery, driver loading, bring-up, pairing."""

import os as os
import subprocess as subprocess
import time as time
from collections.abc import Callable, Iterable
from typing import Literal, TypeVar

from tesvan_driver._lib._types import LogSink
from tesvan_driver._lib.console_echo import log_output as log_output
from typing_extensions import ParamSpec

_P = ParamSpec("_P")
_R = TypeVar("_R")

CAN_DRIVER_VOBRIX: str
CAN_DRIVER_PEAK_USB: str
SUPPORTED_CAN_DRIVERS: tuple[str, str]

def get_all_can_interfaces(log: LogSink | None = None) -> list[str]: ...
def get_available_can_interfaces(log: LogSink | None = None) -> list[str]: ...
def pair_can_channels(available_channels: Iterable[str]) -> list[tuple[str, str]]: ...
def _is_driver_loaded(driver: str) -> bool: ...
def _run_privileged_command(command: list[str], password: str | None) -> None: ...
def load_can_driver(
    driver: str = "vobrix", verbose: object = True, log: LogSink | None = None, password: str | None = None
) -> bool: ...

# The guarded operation takes the driver options from its keyword arguments and
# gives False without running the operation when the driver cannot be loaded.
def require_can_driver(func: Callable[_P, _R]) -> Callable[_P, _R | Literal[False]]: ...
def enable_can_interface(
    interface: str,
    bitrate: int = 1000000,
    loopback: object = False,
    driver: str = "vobrix",
    verbose: object = True,
    log: LogSink | None = None,
    password: str | None = None,
) -> bool: ...
def disable_can_interface(
    interface: str, verbose: object = True, log: LogSink | None = None, password: str | None = None
) -> bool: ...
def check_can_interface_type(interface: str, log: LogSink | None = None) -> bool: ...
def verify_can_interface(interface: str, log: LogSink | None = None) -> bool: ...

# Guarded by require_can_driver: False, not a dictionary, when the driver could not be loaded.
def enable_all_can_interfaces(
    bitrate: int = 1000000,
    loopback: object = False,
    driver: str = "vobrix",
    verbose: object = True,
    log: LogSink | None = None,
    password: str | None = None,
) -> dict[str, bool] | Literal[False]: ...
def disable_all_can_interfaces(
    verbose: object = True, log: LogSink | None = None, password: str | None = None
) -> dict[str, bool]: ...
