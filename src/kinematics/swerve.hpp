// Swerve-chassis kinematics: chassis velocity to per-module wheel speed and
// steering angle, in plain double arithmetic.
//
// Every step keeps the operand order and rounding of the same solver written in
// the host language (sums from 0.0 term by term, matrix element on the left,
// strict comparisons): callers compare results bit for bit, signed zeros included.
#pragma once

#include <array>
#include <stdexcept>

namespace tesvan::kinematics {

constexpr double kPi = 3.141592653589793;
// Below this contact-point speed a module is treated as standing still.
constexpr double kStoppedSpeed = 1e-4;
// A radian cut off by a steering limit weighs twice a radian of travel.
constexpr double kLimitErrorWeight = 2.0;

// The sine of an infinite angle has no value; callers report it as a domain error.
class InfiniteAngle : public std::domain_error {
public:
    InfiniteAngle() : std::domain_error("infinite angle") {}
};

// atan2(sin(a), cos(a)): the angle wrapped into [-pi, pi], both ends included.
// Throws InfiniteAngle for +-inf; NaN gives NaN.
double normalize_angle(double angle);

// The correctly rounded hypotenuse sqrt(x*x + y*y) (the platform's hypot can be
// one ulp off). inf wins over NaN, as with the IEEE hypot.
double hypotenuse(double x, double y);

// Module contact points in the chassis frame, in module order FL, FR, BL, BR.
struct ModuleXY {
    double x;
    double y;
};

// Modules at +-wheelbase/2 along x and +-track_width/2 along y. The minus is a
// plain sign flip, so a zero half-width gives -0.0 in the negated places.
inline std::array<ModuleXY, 4> default_layout(double wheelbase, double track_width) {
    const double hx = wheelbase * 0.5;
    const double hy = track_width * 0.5;
    return {{{hx, hy}, {hx, -hy}, {-hx, hy}, {-hx, -hy}}};
}

// Steering limits applied with two strict comparisons: first the upper limit,
// then the lower one, so lo wins when lo > hi and NaN ends on a limit.
inline double clamp_steering(double angle, double lo, double hi) {
    const double below_hi = angle < hi ? angle : hi;
    return below_hi > lo ? below_hi : lo;
}

// Velocity of one module's contact point: the module's two matrix rows times
// the chassis vector (vx, vy, omega), each sum built from 0.0 column by column.
struct ContactVelocity {
    double vx;
    double vy;
};

inline ContactVelocity contact_velocity(const double (&row_x)[3], const double (&row_y)[3],
                                        const double (&chassis)[3]) {
    double vx = 0.0;
    double vy = 0.0;
    for (int j = 0; j < 3; ++j) {
        vx = vx + row_x[j] * chassis[j];
        vy = vy + row_y[j] * chassis[j];
    }
    return {vx, vy};
}

// The steering choice of one moving module: the clamped angle of the chosen
// candidate, and whether it drives the wheel backwards (speed negated).
struct Steering {
    double angle;
    bool reversed;
};

// Picks between the forward candidate (current + fwd_delta) and the reversed
// one (current + rev_delta); each delta is already wrapped into [-pi, pi].
// Cost: |delta| + clamping error * 2; a tie goes forward.
Steering choose_direction(double current, double fwd_delta, double rev_delta, double lo, double hi);

// The whole choice for a target angle `theta`. `normalize` wraps an angle; it
// is a parameter so a host-supplied normaliser can stand in for normalize_angle.
template <class Normalize>
Steering optimize_steering(double theta, double current, double lo, double hi, Normalize &&normalize) {
    const double fwd_delta = normalize(theta - current);
    const double rev_target = normalize(theta + kPi);
    const double rev_delta = normalize(rev_target - current);
    return choose_direction(current, fwd_delta, rev_delta, lo, hi);
}

// True when wheel speeds must be scaled by max_speed / highest: highest above
// a positive maximum (both comparisons strict, in this order).
inline bool needs_desaturation(double highest, double max_speed) {
    return highest > max_speed && max_speed > 0.0;
}

}  // namespace tesvan::kinematics
