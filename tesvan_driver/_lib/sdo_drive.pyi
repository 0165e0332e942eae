"""The UM wheel drives over CANopen: expedited SDO, CiA 402 enabling, velocity commands, TPDO1, bus scan."""

import socket as socket
import time as time

from tesvan_driver._lib._types import (
    SdoIds,
    UmMotorIdentity,
    UmMotorPdoFeedback,
    UmMotorStatus,
    UmMotorTemperatures,
    UmMotorVelocity,
)

SDO_CMD_READ: int
SDO_CMD_WRITE_1BYTE: int
SDO_CMD_WRITE_2BYTE: int
SDO_CMD_WRITE_4BYTE: int
SDO_RESP_WRITE_OK: int
SDO_TIMEOUT: float
SAVE_WRITE_DELAY_S: float

# Object-dictionary entries as (index, subindex).
OD_CONTROL_WORD: tuple[int, int]
OD_STATUS_WORD: tuple[int, int]
OD_ERROR_CODE: tuple[int, int]
OD_MODE_OF_OPERATION: tuple[int, int]
OD_MODE_DISPLAY: tuple[int, int]
OD_TARGET_VELOCITY: tuple[int, int]
OD_PROFILE_ACCEL: tuple[int, int]
OD_PROFILE_DECEL: tuple[int, int]
OD_POSITION_ACTUAL: tuple[int, int]
OD_VELOCITY_SENSOR: tuple[int, int]
OD_CURRENT_ACTUAL: tuple[int, int]
OD_FN_CONTROL_MODE: tuple[int, int]
OD_PN_CAN_NODE_ID: tuple[int, int]
OD_PN_WRITE_PROTECT: tuple[int, int]
OD_PN_CAN_WATCHDOG_MS: tuple[int, int]
OD_PN_CAN_WATCHDOG_ACT: tuple[int, int]
OD_PN_ALARM_CLEAR: tuple[int, int]
OD_PN_REBOOT: tuple[int, int]
OD_DN_ALARM_CODE: tuple[int, int]
OD_DN_MOTOR_TEMP: tuple[int, int]
OD_DN_DRIVER_TEMP: tuple[int, int]

# TPDO1 records (plain indices) and mapping entries.
OD_TPDO1_COMM: int
OD_TPDO1_MAPPING: int
MAP_I32_VELOCITY_SENSOR: int
MAP_I32_POSITION_ACTUAL: int

CW_SHUTDOWN: int
CW_SWITCH_ON: int
CW_ENABLE_OPERATION: int
CW_DISABLE_OPERATION: int
CW_CLEAR_FAULT: int
CONTROL_MODE_CANOPEN: int
MODE_PROFILE_VELOCITY: int

def _pack_can_frame(can_id: int, data: bytes | bytearray = b"\x00\x00\x00\x00\x00\x00\x00\x00") -> bytes: ...
def _get_sdo_ids(node_id: int) -> SdoIds: ...
def _decode_signed(raw: int, bits: int) -> int: ...
def _flush_can_rx(sock: socket.socket, timeout: float = 0.02, max_frames: int = 500) -> None: ...
def sdo_read_um(can_interface: str, node_id: int, index: int, subindex: int, timeout: float = 0.15) -> int | None: ...
def sdo_write_um(
    can_interface: str, node_id: int, index: int, subindex: int, value: int, size: int, timeout: float = 0.15
) -> bool: ...
def read_um_motor_position(can_interface: str, node_id: int, timeout: float = 0.15) -> int | None: ...
def read_um_motor_velocity(can_interface: str, node_id: int, timeout: float = 0.15) -> UmMotorVelocity | None: ...
def read_um_motor_status(can_interface: str, node_id: int, timeout: float = 0.15) -> UmMotorStatus: ...
def enable_um_motor(
    can_interface: str,
    node_id: int,
    profile_accel_ms: int = 1000,
    profile_decel_ms: int = 1000,
    can_watchdog_timeout_ms: int = 100,
    can_watchdog_action: int = 2,
    timeout: float = 0.2,
) -> bool: ...
def set_um_motor_speed_rpm(
    can_interface: str, node_id: int, speed_rpm: float, max_speed_rpm: float = 330, timeout: float = 0.08
) -> bool: ...
def set_um_motor_speed_rads(
    can_interface: str, node_id: int, speed_rads: float, max_speed_rpm: float = 330, timeout: float = 0.08
) -> bool: ...
def stop_um_motor(can_interface: str, node_id: int, timeout: float = 0.08) -> bool: ...
def disable_um_motor(can_interface: str, node_id: int, timeout: float = 0.2) -> bool: ...
def clear_um_motor_alarm(can_interface: str, node_id: int, timeout: float = 0.2) -> bool: ...
def set_um_motor_profile_params(
    can_interface: str, node_id: int, accel_ms: int = 1000, decel_ms: int = 1000, timeout: float = 0.2
) -> bool: ...
def configure_um_motor_tpdo(can_interface: str, node_id: int, period_ms: float = 20) -> bool: ...
def read_um_motor_pdo(can_interface: str, node_id: int, timeout: float = 0.1) -> bytes | None: ...
def parse_um_motor_pdo(
    pdo_data: bytes | bytearray, direction: float = 1, position_resolution: float = 2097152
) -> UmMotorPdoFeedback: ...
def read_um_motor_temperature(can_interface: str, node_id: int, timeout: float = 0.15) -> UmMotorTemperatures | None: ...
def verify_um_motor(can_interface: str, node_id: int, timeout: float = 0.2) -> UmMotorIdentity | None: ...
def scan_um_motors(
    can_interface: str, id_start: int = 1, id_end: int = 127, timeout: float = 0.18, quick_scan: bool = True
) -> list[int]: ...
def set_um_motor_id(can_interface: str, current_id: int, new_id: int, timeout: float = 0.2) -> bool: ...
