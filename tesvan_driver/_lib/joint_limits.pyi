"""Motor configuration: limits, component tables and direction multipliers of the joint motors."""

import os as os
import sys as sys
from collections.abc import Iterable
from types import ModuleType
from typing import Any, ClassVar

from tesvan_driver._lib._types import LimitPair
from tesvan_driver.exceptions import ConfigFileError as ConfigFileError
from tesvan_driver.exceptions import InvalidMotorIDError as InvalidMotorIDError

# PyYAML, looked up at each load (it ships no type information of its own).
yaml: ModuleType

class JointLimits:
    COMPONENT_ARM: ClassVar[str]
    COMPONENT_HEAD: ClassVar[str]
    COMPONENT_CHASSIS: ClassVar[str]
    config_file_path: str
    direction_config_file_path: str
    config: dict[str, Any]
    direction_config: dict[str, Any]
    motor_dict: dict[str, Any]
    def __init__(
        self, config_file_path: str = "motor_config.yaml", direction_config_file_path: str = "direction_config.yaml"
    ) -> None: ...
    def _load_config(self) -> Any: ...
    def _load_direction_config(self) -> Any: ...
    def _get_default_direction_config(self) -> dict[str, Any]: ...
    def _parse_motor_id(
        self, motor_id: int | str, component_type: str | None = None, side: str | None = None
    ) -> tuple[str, str, str | None]: ...
    def get_motor_config(
        self,
        motor_id: int | str | None = None,
        component_type: str | None = None,
        side: str | None = None,
        motor_model: str | None = None,
    ) -> dict[str, Any]: ...
    def get_position_limits(
        self,
        motor_id: int | str | None = None,
        component_type: str | None = None,
        side: str | None = None,
        motor_model: str | None = None,
    ) -> LimitPair: ...
    def get_torque_limits(
        self,
        motor_id: int | str | None = None,
        component_type: str | None = None,
        side: str | None = None,
        motor_model: str | None = None,
    ) -> LimitPair: ...
    def get_velocity_limits(
        self,
        motor_id: int | str | None = None,
        component_type: str | None = None,
        side: str | None = None,
        motor_model: str | None = None,
    ) -> LimitPair: ...
    def get_kp_limits(
        self,
        motor_id: int | str | None = None,
        component_type: str | None = None,
        side: str | None = None,
        motor_model: str | None = None,
    ) -> LimitPair: ...
    def get_kd_limits(
        self,
        motor_id: int | str | None = None,
        component_type: str | None = None,
        side: str | None = None,
        motor_model: str | None = None,
    ) -> LimitPair: ...
    def get_all_limits(
        self,
        motor_id: int | str | None = None,
        component_type: str | None = None,
        side: str | None = None,
        motor_model: str | None = None,
    ) -> dict[str, float]: ...
    def get_direction_multipliers(
        self, component_type: str, side: str | None = None, motor_ids: Iterable[int | str] | None = None
    ) -> dict[Any, float]: ...
    def _get_default_multipliers(
        self, component_type: str, side: str | None, motor_ids: Iterable[int | str]
    ) -> dict[Any, float]: ...
    def get_component_motor_ids(self, component_type: str, side: str | None = None) -> list[str]: ...
    def get_chassis_wheel_motors(self, wheel_position: str) -> dict[str, str]: ...
