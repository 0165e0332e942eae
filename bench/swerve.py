"""Swerve solver: native to_module_states against the same algorithm in plain Python.

Both solvers get the same chassis speeds and steering angles in one run; their
results are checked equal bit for bit (against the reference with a correctly
rounded hypotenuse) before timing. Prints the time per call of each and the ratio.

    .venv/bin/python bench/swerve.py [calls]
"""
import math
import random
import sys
import time
from fractions import Fraction

from tesvan_driver._lib import wheel_geometry as wg


def normalize_angle(angle):
    return math.atan2(math.sin(angle), math.cos(angle))


def correctly_rounded_hypot(x, y):
    """sqrt(x*x + y*y) rounded once to the nearest float, ties to even.

    What the native solver computes. math.hypot agrees from CPython 3.10 on
    (for these inputs); 3.9's can be one ulp off.
    """
    if math.isinf(x) or math.isinf(y):
        return math.inf
    if math.isnan(x) or math.isnan(y):
        return math.nan
    square = Fraction(x) ** 2 + Fraction(y) ** 2
    if not square:
        return 0.0
    # Scale by 4**k so the integer root has well over 53 bits; a set sticky
    # bit below it stands for any remainder, so the one rounding to float
    # (exact int division in Fraction.__float__) lands where the true root does.
    k = max(0, (160 - square.numerator.bit_length() + square.denominator.bit_length()) // 2)
    scaled, remainder = divmod(square.numerator << (2 * k), square.denominator)
    root = math.isqrt(scaled)
    inexact = bool(remainder) or root * root != scaled
    return float(Fraction(2 * root + inexact, 1 << (k + 1)))


def clamp(angle, lo, hi):
    angle = angle if angle < hi else hi
    return angle if angle > lo else lo


class PlainSwerve:
    """The module-state solver written in plain Python (reference arithmetic)."""

    NUM_MODULES = 4
    hypot = staticmethod(math.hypot)

    def __init__(self, positions, steering_min, steering_max):
        self.steering_min = steering_min
        self.steering_max = steering_max
        self._ik_matrix = []
        for position in positions:
            self._ik_matrix.append([1.0, 0.0, -position.y])
            self._ik_matrix.append([0.0, 1.0, position.x])

    def to_module_states(self, speeds, current_angles):
        chassis = [speeds.vx, speeds.vy, speeds.omega]
        states = []
        for i in range(self.NUM_MODULES):
            vx_i = 0.0
            vy_i = 0.0
            for j in range(3):
                vx_i = vx_i + self._ik_matrix[2 * i][j] * chassis[j]
                vy_i = vy_i + self._ik_matrix[2 * i + 1][j] * chassis[j]
            speed = self.hypot(vx_i, vy_i)
            if speed < 1e-4:
                states.append(wg.SwerveModuleState(0.0, current_angles[i]))
                continue
            desired = wg.SwerveModuleState(speed, math.atan2(vy_i, vx_i))
            states.append(self._optimize(desired, current_angles[i], self.steering_min[i], self.steering_max[i]))
        return states

    def _optimize(self, desired, current_angle, min_angle, max_angle):
        current_angle, min_angle, max_angle = float(current_angle), float(min_angle), float(max_angle)
        fwd_delta = normalize_angle(desired.angle - current_angle)
        fwd_angle = current_angle + fwd_delta
        fwd_speed = desired.speed
        rev_delta = normalize_angle(normalize_angle(desired.angle + math.pi) - current_angle)
        rev_angle = current_angle + rev_delta
        rev_speed = -desired.speed
        fwd_clamped = clamp(fwd_angle, min_angle, max_angle)
        rev_clamped = clamp(rev_angle, min_angle, max_angle)
        fwd_cost = abs(fwd_delta) + abs(fwd_angle - fwd_clamped) * 2.0
        rev_cost = abs(rev_delta) + abs(rev_angle - rev_clamped) * 2.0
        if fwd_cost <= rev_cost:
            return wg.SwerveModuleState(fwd_speed, fwd_clamped)
        return wg.SwerveModuleState(rev_speed, rev_clamped)


class ExactSwerve(PlainSwerve):
    """The plain solver with the correctly rounded hypotenuse: the bit-for-bit reference."""

    hypot = staticmethod(correctly_rounded_hypot)


def random_commands(count, seed=7):
    """Chassis speeds and measured angles as a control loop sees them."""
    rng = random.Random(seed)
    commands = []
    for _ in range(count):
        speeds = wg.ChassisSpeeds(rng.uniform(-1.5, 1.5), rng.uniform(-1.5, 1.5), rng.uniform(-2.0, 2.0))
        commands.append((speeds, [rng.uniform(-3.0, 3.0) for _ in range(4)]))
    return commands


def same_bits(first, second):
    return [(s.speed, s.angle) for s in first] == [(s.speed, s.angle) for s in second] and all(
        math.copysign(1.0, a.speed) == math.copysign(1.0, b.speed) for a, b in zip(first, second)
    )


def seconds_per_call(solver, commands, repeats=5):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        for speeds, angles in commands:
            solver.to_module_states(speeds, angles)
        best = min(best, time.perf_counter() - start)
    return best / len(commands)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    args = (wg.default_module_positions(0.6, 0.5), [-2.5] * 4, [2.5] * 4)
    native, plain, exact = wg.SwerveDriveKinematics(*args), PlainSwerve(*args), ExactSwerve(*args)
    commands = random_commands(calls)
    for speeds, angles in commands:
        if not same_bits(native.to_module_states(speeds, angles), exact.to_module_states(speeds, angles)):
            sys.exit(f"results differ for {speeds} {angles}")
    native_time = seconds_per_call(native, commands)
    plain_time = seconds_per_call(plain, commands)
    print(f"to_module_states, {calls} calls, best of 5")
    print(f"  native       {native_time * 1e6:8.3f} us/call")
    print(f"  plain Python {plain_time * 1e6:8.3f} us/call")
    print(f"  ratio        {plain_time / native_time:8.2f}x faster")


if __name__ == "__main__":
    main()
