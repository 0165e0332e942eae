"""Exchange of 29-bit extended frames with the joint motors, and their value encodings."""

import os as os
import struct as struct
import sys as sys
import time as time
from collections.abc import Sequence

import can as can
from tesvan_driver._lib._types import CanBus, FrameExchangeResult
from tesvan_driver.exceptions import CANTimeoutError as CANTimeoutError
from tesvan_driver.exceptions import CANTransmissionError as CANTransmissionError

def send_extended_frame_main(
    bus: CanBus,
    arbitration_id: int,
    data: Sequence[int],
    block_receive: float = 1,
    timeout: float = 1.0,
    verbose: object = False,
    expected_motor_id: int | None = None,
) -> FrameExchangeResult: ...
def send_extended_frame_no_wait(bus: CanBus, arbitration_id: int, data: Sequence[int], verbose: object = False) -> int: ...
def send_extended_frame_with_retry(
    bus: CanBus,
    arbitration_id: int,
    data: Sequence[int],
    max_retries: int = 3,
    timeout: float = 1.0,
    verbose: object = False,
) -> FrameExchangeResult: ...
def float_to_uint16(float_data: float, float_data_min: float, float_data_max: float) -> int: ...
def uint16_to_float(uint16_data: int, float_data_min: float, float_data_max: float) -> float: ...
def float_to_P4hex(float_data: float) -> bytes: ...
def P4hex_to_float(P4hex_data: int) -> float: ...
