"""Names that exist for type checkers only: the shapes of the buses, log sinks,
tuples and dictionaries that the modules of ``tesvan_driver._lib`` take and
return. Nothing here exists at run time; import it under ``TYPE_CHECKING``."""

from typing import Any, Callable, Protocol

from typing_extensions import NotRequired, TypeAlias, TypedDict

class CanBus(Protocol):
    """What the joint-motor modules use of a python-can bus (``can.BusABC``)."""

    def send(self, msg: Any, /) -> object: ...
    def recv(self, timeout: float) -> Any: ...

# Called as ``log(message, level)``, or as ``log(message)`` when that raises TypeError.
LogSink: TypeAlias = Callable[..., object]

# (minimum, maximum) of one quantity of one motor, as stored in motor_config.yaml.
LimitPair: TypeAlias = tuple[float, float]

# (state, reply data bytes, reply arbitration id); (1, None, None) on a time-out.
FrameExchangeResult: TypeAlias = tuple[int, list[int] | None, int | None]

class MotorFeedback(TypedDict):
    angle: float
    velocity: float
    torque: float
    temperature: float

class ModeFaultStatus(TypedDict):
    mode_status: str
    fault_status: str
    fault_code: int

class RawReply(TypedDict):
    rx_data: list[int]
    rx_id: int

class MotorStatusInfo(TypedDict):
    # The decoded entries are present only when the reply had 8 data bytes.
    angle: NotRequired[float]
    velocity: NotRequired[float]
    torque: NotRequired[float]
    temperature: NotRequired[float]
    mode_status: NotRequired[str]
    fault_status: NotRequired[str]
    fault_code: NotRequired[int]
    raw: RawReply

# (0, info) after a reply, (state, None) otherwise.
StatusQueryResult: TypeAlias = tuple[int, MotorStatusInfo | None]

# Motor id -> state of its command.
MotorResultMap: TypeAlias = dict[int, int]

# (state, value); the value is None unless state is 0.
ParameterReadResult: TypeAlias = tuple[int, float | None]

class BasicTelemetry(TypedDict, total=False):
    mech_pos: float
    mech_vel: float
    iqf: float
    vbus: float

BasicTelemetryResult: TypeAlias = tuple[int, BasicTelemetry | None]

# (success, zero_position, pos_limit, neg_limit), angles in rad.
CalibrationResult: TypeAlias = tuple[bool, float | None, float | None, float | None]

class SdoIds(TypedDict):
    tx: int
    rx: int
    pdo1: int

class UmMotorVelocity(TypedDict):
    rpm: float
    rads: float

class UmMotorStatus(TypedDict):
    # A measured entry stays None when its read got no answer.
    node_id: int
    position_raw: int | None
    velocity_rpm: float | None
    velocity_rads: float | None
    current_a: float | None
    motor_temp_c: float | None
    driver_temp_c: float | None
    alarm_code: int | None
    status_word: int | None
    mode: int | None
    online: bool

class UmMotorPdoFeedback(TypedDict):
    velocity_rpm: float
    velocity_rads: float
    position_raw: int
    position_rad: float

class UmMotorTemperatures(TypedDict, total=False):
    motor_temp_c: float
    driver_temp_c: float

class UmMotorIdentity(TypedDict):
    node_id: int
    position: int
    online: bool
    stored_node_id: NotRequired[int]
    control_mode: NotRequired[int]
    alarm_code: NotRequired[int]
