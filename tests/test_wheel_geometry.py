"""wheel_geometry: swerve records, angle wrapping, module layout and the module-state solver."""
import dataclasses
import decimal
import importlib.util
import math
import random
from fractions import Fraction
from pathlib import Path
from types import SimpleNamespace

import pytest

from tesvan_driver._lib import wheel_geometry as wg

PI = math.pi
HALF_PI = math.pi / 2
LENGTH_TEXT = "positions 长度须为 4"


def swerve_reference():
    """The same solver written in plain Python, shared with bench/swerve.py."""
    path = Path(__file__).resolve().parents[1] / "bench" / "swerve.py"
    spec = importlib.util.spec_from_file_location("swerve_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def plain_solver_class():
    # With the correctly rounded hypotenuse: CPython 3.9's math.hypot can be an ulp off.
    return swerve_reference().ExactSwerve


def solver(lo=-HALF_PI, hi=HALF_PI, wheelbase=0.6, track_width=0.5):
    positions = wg.default_module_positions(wheelbase, track_width)
    return wg.SwerveDriveKinematics(positions, [lo] * 4, [hi] * 4)


def pairs(states):
    return [(state.speed, state.angle) for state in states]


def same_float(first, second):
    return first == second and math.copysign(1.0, first) == math.copysign(1.0, second)


# ---------------------------------------------------------------- records


@pytest.mark.parametrize(
    "record, fields",
    [
        (wg.ChassisSpeeds, ("vx", "vy", "omega")),
        (wg.SwerveModuleState, ("speed", "angle")),
        (wg.ModulePosition, ("x", "y")),
    ],
)
def test_record_fields_defaults_and_repr(record, fields):
    assert [f.name for f in dataclasses.fields(record)] == list(fields)
    assert all(f.type is float for f in dataclasses.fields(record))
    empty = record()
    assert empty == record(*[0.0] * len(fields))
    assert repr(empty) == f"{record.__name__}(" + ", ".join(f"{name}=0.0" for name in fields) + ")"
    by_name = record(**{fields[-1]: 2.5})
    assert getattr(by_name, fields[-1]) == 2.5 and getattr(by_name, fields[0]) == 0.0
    with pytest.raises(TypeError):
        hash(empty)
    with pytest.raises(TypeError):
        {empty: 1}
    with pytest.raises(TypeError):
        record(*[0.0] * (len(fields) + 1))
    with pytest.raises(TypeError):
        record(bogus=1.0)
    with pytest.raises(TypeError):
        record(1.0, **{fields[0]: 1.0})
    assert record.__module__ == "tesvan_driver._lib.wheel_geometry"


def test_records_store_values_as_given_and_compare_by_class():
    speeds = wg.ChassisSpeeds(1, 2, 3)
    assert [type(v) for v in (speeds.vx, speeds.vy, speeds.omega)] == [int, int, int]
    assert repr(wg.ChassisSpeeds(vx=1.0)) == "ChassisSpeeds(vx=1.0, vy=0.0, omega=0.0)"
    assert wg.SwerveModuleState("fast", None).speed == "fast"
    assert wg.SwerveModuleState(1.0, 0.5) != wg.ModulePosition(1.0, 0.5)
    assert wg.SwerveModuleState(1.0, 0.5) != (1.0, 0.5)
    state = wg.SwerveModuleState(1.0, 0.5)
    state.speed = -2.0
    assert state == wg.SwerveModuleState(-2.0, 0.5)


# ---------------------------------------------------------------- normalize_angle


@pytest.mark.parametrize(
    "angle, expected",
    [
        (PI, 3.141592653589793),
        (-PI, -3.141592653589793),
        (2 * PI, -2.4492935982947064e-16),
        (3 * PI, 3.1415926535897927),
        (1, 1.0),
        (True, 1.0),
        (-0.0, -0.0),
        (Fraction(1, 2), 0.5),
    ],
)
def test_normalize_angle(angle, expected):
    result = wg.normalize_angle(angle)
    assert type(result) is float and same_float(result, expected)


def test_normalize_angle_by_keyword_and_nan():
    assert wg.normalize_angle(angle=0.25) == 0.25
    assert math.isnan(wg.normalize_angle(math.nan))


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((math.inf,), {}, ValueError, "math domain error"),
        ((-math.inf,), {}, ValueError, "math domain error"),
        (("1.0",), {}, TypeError, "'angle'"),
        ((None,), {}, TypeError, "'angle'"),
        ((), {}, TypeError, None),
        ((1.0, 2.0), {}, TypeError, None),
        ((), {"radians": 1.0}, TypeError, None),
        ((1.0,), {"angle": 1.0}, TypeError, None),
    ],
)
def test_normalize_angle_errors(args, kwargs, error, text):
    with pytest.raises(error) as raised:
        wg.normalize_angle(*args, **kwargs)
    if text:
        assert text in str(raised.value)


# ---------------------------------------------------------------- default_module_positions


def coordinates(positions):
    return [(p.x, p.y) for p in positions]


def test_default_module_positions_layout():
    positions = wg.default_module_positions(0.6, 0.5)
    assert all(type(p) is wg.ModulePosition for p in positions)
    assert coordinates(positions) == [(0.3, 0.25), (0.3, -0.25), (-0.3, 0.25), (-0.3, -0.25)]
    assert wg.default_module_positions(wheelbase=0.6, track_width=0.5) == positions
    assert wg.default_module_positions(0.6, 0.5) is not positions


def test_default_module_positions_signed_zeros_and_unchecked_values():
    signs = [(math.copysign(1, p.x), math.copysign(1, p.y)) for p in wg.default_module_positions(0.0, 0.0)]
    assert signs == [(1, 1), (1, -1), (-1, 1), (-1, -1)]
    assert wg.default_module_positions(-0.6, 0.5)[0] == wg.ModulePosition(-0.3, 0.25)
    assert wg.default_module_positions(2, 1)[3] == wg.ModulePosition(-1.0, -0.5)
    odd = wg.default_module_positions(math.inf, math.nan)
    assert odd[2].x == -math.inf and math.isnan(odd[0].y)


@pytest.mark.parametrize("args", [("0.6", 0.5), (0.6, None), (0.6,), (0.6, 0.5, 1.0)])
def test_default_module_positions_refuses(args):
    with pytest.raises(TypeError):
        wg.default_module_positions(*args)


# ---------------------------------------------------------------- construction


def test_constructor_keeps_the_callers_lists_and_builds_the_matrix():
    positions = [wg.ModulePosition(0.3, 0.25), wg.ModulePosition(0.3, -0.25), wg.ModulePosition(-1, 0), wg.ModulePosition(-0.3, -0.0)]
    lo, hi = [-1.0] * 4, [1.0] * 4
    kinematics = wg.SwerveDriveKinematics(positions, lo, hi)
    assert kinematics.positions is positions and kinematics.steering_min is lo and kinematics.steering_max is hi
    matrix = kinematics._ik_matrix
    assert matrix == [
        [1.0, 0.0, -0.25], [0.0, 1.0, 0.3],
        [1.0, 0.0, 0.25], [0.0, 1.0, 0.3],
        [1.0, 0.0, 0], [0.0, 1.0, -1],
        [1.0, 0.0, 0.0], [0.0, 1.0, -0.3],
    ]
    assert type(matrix[4][2]) is int and type(matrix[5][2]) is int  # values as read, negated as read
    assert math.copysign(1, matrix[6][2]) == 1.0  # -(-0.0)
    positions[0].y = 9.0
    positions.append(wg.ModulePosition())
    assert kinematics._ik_matrix[0][2] == -0.25
    assert wg.SwerveDriveKinematics.NUM_MODULES == 4 and kinematics.NUM_MODULES == 4
    assert wg.SwerveDriveKinematics.__doc__ == "四舵轮底盘运动学：vx/vy/omega → 各模块轮速与转向角。"
    assert wg.SwerveDriveKinematics.__bases__ == (object,)


@pytest.mark.parametrize(
    "positions, steering_min, steering_max, error, text",
    [
        (tuple(wg.default_module_positions(1, 1)), [], [], TypeError, "'positions'"),
        (None, None, [], TypeError, "'positions'"),
        (wg.default_module_positions(1, 1), None, [], TypeError, "'steering_min'"),
        (wg.default_module_positions(1, 1), [], (), TypeError, "'steering_max'"),
        (wg.default_module_positions(1, 1)[:3], [], [], ValueError, LENGTH_TEXT),
        (wg.default_module_positions(1, 1) + [wg.ModulePosition()], [], [], ValueError, LENGTH_TEXT),
        ([wg.ModulePosition()] * 3 + [SimpleNamespace(x=1.0)], [], [], AttributeError, "y"),
    ],
)
def test_constructor_refuses(positions, steering_min, steering_max, error, text):
    with pytest.raises(error) as raised:
        wg.SwerveDriveKinematics(positions, steering_min, steering_max)
    assert text in str(raised.value)


def test_constructor_list_check_names_the_types():
    class Positions(list):
        pass

    with pytest.raises(TypeError) as raised:
        wg.SwerveDriveKinematics(Positions(wg.default_module_positions(1, 1)), [], [])
    assert str(raised.value) == "Argument 'positions' has incorrect type (expected list, got Positions)"


def test_build_ik_matrix_is_static_and_takes_any_length():
    assert wg.SwerveDriveKinematics._build_ik_matrix([]) == []
    rows = solver()._build_ik_matrix([SimpleNamespace(x=2.0, y=-1.5)])
    assert rows == [[1.0, 0.0, 1.5], [0.0, 1.0, 2.0]]
    with pytest.raises(TypeError, match="'positions'"):
        wg.SwerveDriveKinematics._build_ik_matrix((wg.ModulePosition(),))


# ---------------------------------------------------------------- to_module_states


def test_worked_example_turning_on_the_spot():
    states = solver().to_module_states(wg.ChassisSpeeds(0.0, 0.0, 1.0), [0.0] * 4)
    rounded = [(round(s.speed, 6), round(s.angle, 6)) for s in states]
    assert rounded == [(-0.390512, -0.876058), (0.390512, 0.876058), (-0.390512, 0.876058), (0.390512, -0.876058)]
    assert all(type(s) is wg.SwerveModuleState for s in states)


@pytest.mark.parametrize(
    "limits, speeds, angles, expected",
    [
        # straight ahead
        ((-HALF_PI, HALF_PI), (1.0, 0.0, 0.0), [0.0] * 4, [(1.0, 0.0)] * 4),
        # backwards: reversing beats turning to pi
        ((-PI, PI), (-1.0, 0.0, 0.0), [0.0] * 4, [(-1.0, -2.4492935982947064e-16)] * 4),
        # exactly 1e-4 moves (the stopped test is strict)
        ((-HALF_PI, HALF_PI), (1e-4, 0.0, 0.0), [0.0] * 4, [(1e-4, 0.0)] * 4),
        # sideways beyond the limits from a steering angle near the upper one
        ((-1.0, 1.0), (0.0, 1.0, 0.0), [0.9] * 4, [(1.0, 1.0)] * 4),
    ],
)
def test_module_states(limits, speeds, angles, expected):
    assert pairs(solver(*limits).to_module_states(wg.ChassisSpeeds(*speeds), angles)) == expected


def test_stopped_modules_keep_the_callers_angle_objects():
    angles = [0.1, 0.2, 0.3, 0.4]
    states = solver().to_module_states(wg.ChassisSpeeds(5e-5, 0.0, 0.0), angles)
    assert [s.speed for s in states] == [0.0] * 4
    assert all(state.angle is angle for state, angle in zip(states, angles))
    outside = [7, "not read", 0.0, -9.5]  # outside the limits, an int, a string: all kept unchanged
    states = solver().to_module_states(wg.ChassisSpeeds(), outside)
    assert all(state.angle is angle for state, angle in zip(states, outside))
    # a stopped module reads no limits, so short limit lists pass
    bare = wg.SwerveDriveKinematics(wg.default_module_positions(0.6, 0.5), [], [])
    assert len(bare.to_module_states(wg.ChassisSpeeds(), [0.0] * 4)) == 4


def test_limits_are_read_at_every_call():
    kinematics = solver(-PI, PI)
    speeds = wg.ChassisSpeeds(0.0, 1.0, 0.0)
    assert pairs(kinematics.to_module_states(speeds, [0.0] * 4)) == [(1.0, HALF_PI)] * 4
    kinematics.steering_max[:] = [1.0] * 4  # forward now clamps: reversing is cheaper
    assert pairs(kinematics.to_module_states(speeds, [0.0] * 4)) == [(-1.0, -1.5707963267948968)] * 4


def test_speeds_may_be_any_object_and_num_modules_is_read_through_the_object():
    kinematics = solver()
    kinematics.NUM_MODULES = 2
    states = kinematics.to_module_states(SimpleNamespace(vx=1.0, vy=0.0, omega=0.0), [0.0, 0.0])
    assert pairs(states) == [(1.0, 0.0)] * 2


@pytest.mark.parametrize(
    "speeds, angles, limits, error, text",
    [
        (object(), (0.0,) * 4, None, TypeError, "'current_angles'"),  # checked before speeds are read
        (SimpleNamespace(vx=1.0, vy=0.0), [0.0] * 4, None, AttributeError, "omega"),
        (wg.ChassisSpeeds(), [0.0] * 3, None, IndexError, "list index out of range"),
        (wg.ChassisSpeeds(1.0), [0.0] * 4, ([-1.0] * 3, [1.0] * 4), IndexError, "list index out of range"),
        (wg.ChassisSpeeds(1.0), [0.0, "0.1", 0.0, 0.0], None, TypeError, "'current_angle'"),
        (wg.ChassisSpeeds(1.0), [0.0] * 4, ([-1.0] * 4, [1.0, None, 1.0, 1.0]), TypeError, "'max_angle'"),
        (wg.ChassisSpeeds(1.0), [0.0, 0.0, math.inf, 0.0], None, ValueError, "math domain error"),
        (wg.ChassisSpeeds(1.0, "x"), [0.0] * 4, None, TypeError, None),
    ],
)
def test_to_module_states_errors(speeds, angles, limits, error, text):
    positions = wg.default_module_positions(0.6, 0.5)
    lo, hi = limits or ([-1.0] * 4, [1.0] * 4)
    with pytest.raises(error) as raised:
        wg.SwerveDriveKinematics(positions, lo, hi).to_module_states(speeds, angles)
    if text:
        assert text in str(raised.value)


def test_module_speed_is_the_correctly_rounded_hypotenuse():
    # The platform's hypot (and CPython 3.9's math.hypot) gives ...421 here, one ulp below.
    vx, vy = -3.0599665526486763, -8.163597922782717
    states = solver(-10.0, 10.0).to_module_states(wg.ChassisSpeeds(vx, vy, 0.0), [0.0] * 4)
    exact = swerve_reference().correctly_rounded_hypot(vx, vy)
    assert {abs(s.speed) for s in states} == {8.718241012279423} == {exact}


@pytest.mark.parametrize(
    "x, y",
    [(3.0, 4.0), (-3.0599665526486763, -8.163597922782717), (1e-310, 3e-310), (1e300, 1e300), (0.1, 0.0),
     (5e-324, 5e-324), (1.0, 1e-17), (float("inf"), float("nan")), (float("nan"), 1.0)],
)
def test_hypotenuse_reference_is_correctly_rounded(x, y):
    # The reference itself: the float nearest the exact root, compared by its neighbours.
    got = swerve_reference().correctly_rounded_hypot(x, y)
    if math.isinf(x) or math.isinf(y) or math.isnan(x) or math.isnan(y):
        assert math.isinf(got) if (math.isinf(x) or math.isinf(y)) else math.isnan(got)
        return
    with decimal.localcontext() as context:
        context.prec = 800  # exact squares of any double; the root to far below an ulp
        root = (decimal.Decimal(x) ** 2 + decimal.Decimal(y) ** 2).sqrt()
        for neighbour in (math.nextafter(got, 0.0), math.nextafter(got, math.inf)):
            assert abs(decimal.Decimal(got) - root) <= abs(decimal.Decimal(neighbour) - root)


def test_module_speeds_and_angles_reproduce_the_chassis_motion():
    rng = random.Random(2024)
    checked = 0
    for _ in range(400):
        wheelbase, track_width = rng.uniform(0.2, 2.0), rng.uniform(0.2, 2.0)
        positions = wg.default_module_positions(wheelbase, track_width)
        lo = [rng.uniform(-7.0, -1.0) for _ in range(4)]
        hi = [rng.uniform(1.0, 7.0) for _ in range(4)]
        vx, vy, omega = rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-3, 3)
        states = wg.SwerveDriveKinematics(positions, lo, hi).to_module_states(
            wg.ChassisSpeeds(vx, vy, omega), [rng.uniform(-PI, PI) for _ in range(4)]
        )
        if any(s.angle in (lo[i], hi[i]) for i, s in enumerate(states)):
            continue  # a clamped module no longer points along its velocity
        checked += 1
        wheel = [(s.speed * math.cos(s.angle), s.speed * math.sin(s.angle)) for s in states]
        # The modules sit symmetrically about the turning point, so the mean is
        # the chassis velocity and the moment gives the yaw rate.
        spin = sum(p.x * w[1] - p.y * w[0] for p, w in zip(positions, wheel))
        lever = sum(p.x * p.x + p.y * p.y for p in positions)
        assert sum(w[0] for w in wheel) / 4 == pytest.approx(vx, abs=1e-12)
        assert sum(w[1] for w in wheel) / 4 == pytest.approx(vy, abs=1e-12)
        assert spin / lever == pytest.approx(omega, abs=1e-12)
    assert checked > 200


@pytest.mark.parametrize(
    "number",
    [float, int, Fraction, lambda v: bool(v > 0), lambda v: int(v * 2**60)],
    ids=["float", "int", "Fraction", "bool", "huge-int"],
)
def test_results_match_the_plain_python_solver_bit_for_bit(number):
    plain_solver = plain_solver_class()
    rng = random.Random(7)
    for _ in range(300):
        positions = [wg.ModulePosition(number(rng.uniform(-1, 1)), number(rng.uniform(-1, 1))) for _ in range(4)]
        lo = [rng.choice([-HALF_PI, -PI, -1.0, 1.0, rng.uniform(-4, 0)]) for _ in range(4)]
        hi = [rng.choice([HALF_PI, PI, 1.0, -1.0, rng.uniform(0, 4)]) for _ in range(4)]
        scale = rng.choice([1.0, 1e-4, 1e-5, 1e3])
        speeds = wg.ChassisSpeeds(*(number(rng.uniform(-1, 1) * scale) for _ in range(3)))
        angles = [rng.choice([0.0, HALF_PI, PI, rng.uniform(-10, 10)]) for _ in range(4)]
        native = wg.SwerveDriveKinematics(positions, lo, hi).to_module_states(speeds, angles)
        plain = plain_solver(positions, lo, hi).to_module_states(speeds, angles)
        for got, want in zip(native, plain):
            assert same_float(got.speed, want.speed) and same_float(got.angle, want.angle)


# ---------------------------------------------------------------- _optimize


@pytest.mark.parametrize(
    "desired, current, lo, hi, expected",
    [
        # tie (both costs pi/2) goes forward
        ((1.0, 0.0), HALF_PI, -PI, PI, (1.0, 0.0)),
        # forward would be clamped hard, reversed fits
        ((1.0, 3.0), 0.0, -HALF_PI, HALF_PI, (-1.0, -0.14159265358979337)),
        # a clamped forward result keeps the full speed
        ((2.0, HALF_PI), 0.0, -1.0, 1.0, (2.0, 1.0)),
        # inverted limits: every candidate ends on the lower limit
        ((1.0, 0.5), 0.0, 1.0, -1.0, (1.0, 1.0)),
        # the equivalent of the target within pi of the current angle
        ((1.0, -3.0), 3.0, -10.0, 10.0, (1.0, 3.2831853071795862)),
        # speed as read: an int stays an int, reversed it is negated
        ((3, 0.0), 0, -1, 1, (3, 0.0)),
        ((3, PI), 0, -1, 1, (-3, -2.4492935982947064e-16)),
    ],
)
def test_optimize(desired, current, lo, hi, expected):
    target = wg.SwerveModuleState(*desired)
    result = solver()._optimize(target, current, lo, hi)
    assert type(result) is wg.SwerveModuleState and result is not target
    assert (result.speed, result.angle) == expected and type(result.speed) is type(expected[0])
    assert target == wg.SwerveModuleState(*desired)


@pytest.mark.parametrize(
    "desired, current, error, text",
    [
        (wg.SwerveModuleState(1.0, 0.0), "0", TypeError, "'current_angle'"),
        (SimpleNamespace(speed=1.0), 0.0, AttributeError, "angle"),
        (wg.SwerveModuleState(1.0, 0.0), math.inf, ValueError, "math domain error"),
    ],
)
def test_optimize_errors(desired, current, error, text):
    with pytest.raises(error, match=text):
        solver()._optimize(desired, current, -1.0, 1.0)


def test_module_functions_are_looked_up_at_call_time(monkeypatch):
    calls = []

    def counting(angle):
        calls.append(angle)
        return math.atan2(math.sin(angle), math.cos(angle))

    monkeypatch.setattr(wg, "normalize_angle", counting)
    solver().to_module_states(wg.ChassisSpeeds(1.0), [0.0] * 4)
    assert len(calls) == 12

    class Forward(wg.SwerveDriveKinematics):
        def _optimize(self, desired, current_angle, min_angle, max_angle):
            return desired

    forward = Forward(wg.default_module_positions(0.6, 0.5), [-1.0] * 4, [1.0] * 4)
    assert pairs(forward.to_module_states(wg.ChassisSpeeds(-1.0), [0.0] * 4)) == [(1.0, PI)] * 4


# ---------------------------------------------------------------- desaturate_wheel_speeds


def states_of(*speeds):
    return [wg.SwerveModuleState(speed, 0.0) for speed in speeds]


@pytest.mark.parametrize(
    "speeds, max_speed, expected",
    [
        ((2.0, -4.0, 1.0, 0.5), 2.0, [1.0, -2.0, 0.5, 0.25]),
        ((2, -4), 2, [1.0, -2.0]),
        ((), 1.0, []),
        ((2.0, -4.0), 0.0, [2.0, -4.0]),
        ((2.0, -4.0), -1.0, [2.0, -4.0]),
        ((2.0, -4.0), 4.0, [2.0, -4.0]),  # highest equal to the maximum
        ((2.0, -4.0), math.nan, [2.0, -4.0]),
    ],
)
@pytest.mark.parametrize("owner", ["class", "object"])
def test_desaturate_wheel_speeds(speeds, max_speed, expected, owner):
    states = states_of(*speeds)
    target = wg.SwerveDriveKinematics if owner == "class" else solver()
    assert target.desaturate_wheel_speeds(states, max_speed) is None
    assert [s.speed for s in states] == expected
    assert all(type(s.speed) is type(e) for s, e in zip(states, expected))


def test_desaturate_errors():
    with pytest.raises(TypeError, match="'max_speed'"):
        wg.SwerveDriveKinematics.desaturate_wheel_speeds((), "2")  # max_speed is checked first
    with pytest.raises(TypeError, match="'states'"):
        wg.SwerveDriveKinematics.desaturate_wheel_speeds(tuple(states_of(1.0)), 0.5)

    states = states_of(4.0) + [SimpleNamespace()]
    with pytest.raises(AttributeError):
        wg.SwerveDriveKinematics.desaturate_wheel_speeds(states, 2.0)
    assert states[0].speed == 4.0  # found while looking for the highest speed: nothing changed

    @dataclasses.dataclass(frozen=True)
    class Frozen:
        speed: float

    states = states_of(4.0) + [Frozen(2.0)] + states_of(1.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        wg.SwerveDriveKinematics.desaturate_wheel_speeds(states, 2.0)
    assert [states[0].speed, states[2].speed] == [2.0, 1.0]
