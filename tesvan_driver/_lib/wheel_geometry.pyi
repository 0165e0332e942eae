"""Swerve kinematics: chassis speeds to the four modules' wheel speeds and steering angles."""

from dataclasses import dataclass
from typing import ClassVar

@dataclass
class ChassisSpeeds:
    vx: float = 0.0
    vy: float = 0.0
    omega: float = 0.0

@dataclass
class SwerveModuleState:
    speed: float = 0.0
    angle: float = 0.0

@dataclass
class ModulePosition:
    x: float = 0.0
    y: float = 0.0

def normalize_angle(angle: float) -> float: ...
def default_module_positions(wheelbase: float, track_width: float) -> list[ModulePosition]: ...

class SwerveDriveKinematics:
    NUM_MODULES: ClassVar[int]
    positions: list[ModulePosition]
    steering_min: list[float]
    steering_max: list[float]
    _ik_matrix: list[list[float]]
    def __init__(self, positions: list[ModulePosition], steering_min: list[float], steering_max: list[float]) -> None: ...
    def to_module_states(self, speeds: ChassisSpeeds, current_angles: list[float]) -> list[SwerveModuleState]: ...
    @staticmethod
    def desaturate_wheel_speeds(states: list[SwerveModuleState], max_speed: float) -> None: ...
    def _optimize(
        self, desired: SwerveModuleState, current_angle: float, min_angle: float, max_angle: float
    ) -> SwerveModuleState: ...
    @staticmethod
    def _build_ik_matrix(positions: list[ModulePosition]) -> list[list[float]]: ...
