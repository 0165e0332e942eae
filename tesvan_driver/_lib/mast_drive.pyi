"""The lift drive: CiA 402 objects and state, digital inputs, signed 32-bit SDO access."""

from dataclasses import dataclass

from tesvan_driver._lib.sdo_drive import sdo_read_um as sdo_read_um
from tesvan_driver._lib.sdo_drive import sdo_write_um as sdo_write_um
from typing_extensions import Self

OD_CONTROL_WORD: int
OD_STATUS_WORD: int
OD_MODE_OF_OPERATION: int
OD_MODE_OF_OPERATION_DISPLAY: int
OD_POSITION_ACTUAL: int
OD_VELOCITY_ACTUAL: int
OD_TARGET_VELOCITY: int
OD_DIGITAL_INPUTS: int
OD_TARGET_POSITION: int
OD_PROFILE_VELOCITY: int
OD_PROFILE_ACCELERATION: int
OD_PROFILE_DECELERATION: int
# Digital-input channel (1 to 6) -> index of its configuration object.
DI_CONFIG_INDICES: dict[int, int]
MODE_POSITION: int
MODE_VELOCITY: int
CW_NEW_SETPOINT: int
CW_CHANGE_IMMEDIATELY: int
CW_PP_ONLINE_UPDATE: int
CW_HALT: int
CMD_DISABLE_VOLTAGE: int
CMD_SHUTDOWN: int
CMD_SWITCH_ON: int
CMD_ENABLE_OPERATION: int
CMD_FAULT_RESET: int
CW_POSITION_MOVE: int
SW_OPERATION_ENABLED: int
SW_FAULT: int
SW_TARGET_REACHED: int

def parse_cia402_state(statusword: int) -> str: ...
@dataclass
class DigitalInputState:
    raw: int = 0
    cia_not: bool = False
    cia_pot: bool = False
    cia_home: bool = False
    si_levels: tuple[bool, bool, bool, bool, bool, bool] = ...
    @classmethod
    def from_raw(cls, raw: int, di_active_low: object = True) -> Self: ...
    def physical_di_level_high(self, channel: int) -> bool: ...
    def physical_di_channel_active(self, channel: int, di_active_low: object = True) -> bool: ...
    def channel_active(self, channel: int) -> bool: ...

def to_i32(raw: int | None) -> int | None: ...
def sdo_read_i32(can_interface: str, node_id: int, index: int, subindex: int = 0, timeout: float = 0.15) -> int | None: ...
def sdo_write_i32(
    can_interface: str, node_id: int, index: int, subindex: int, value: int, size: int, timeout: float = 0.15
) -> bool: ...
