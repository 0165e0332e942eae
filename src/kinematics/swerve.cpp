#include "kinematics/swerve.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace tesvan::kinematics {

namespace {

using int128 = __int128;
using uint128 = unsigned __int128;

constexpr double kScale55 = 0x1p55;

bool last_bit_odd(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 1u) != 0;
}

// Sign of (a*a + b*b) - (h + d)^2, exactly, for a in [0.5, 1), b in [2^-28, a],
// h in [0.5, 2) and d = +-half an ulp of h. Works on integers: every value is a
// multiple of 2^-55, and m^2 - a^2 = (m - a)(m + a) keeps the products in 128 bits.
int midpoint_residual_sign(double a, double b, double h, double d) {
    const std::int64_t ia = static_cast<std::int64_t>(a * kScale55);
    const std::int64_t ih = static_cast<std::int64_t>(h * kScale55);
    const std::int64_t id = static_cast<std::int64_t>(d * kScale55);
    const int128 diff = ih + id - ia;  // (m - a) * 2^55
    const int128 sum = ih + id + ia;   // (m + a) * 2^55, below 2^57
    const int128 rhs = diff * sum;     // (m^2 - a^2) * 2^110

    int exponent;
    const double fraction = std::frexp(b, &exponent);  // b = fraction * 2^exponent
    const std::uint64_t ib = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const uint128 b_squared = static_cast<uint128>(ib) * ib;  // b^2 = ib^2 * 2^(2 exponent - 106)
    const int shift = 2 * exponent + 4;                      // to the 2^-110 grid
    if (shift >= 0) {
        const int128 lhs = static_cast<int128>(b_squared << shift);
        return lhs > rhs ? 1 : (lhs < rhs ? -1 : 0);
    }
    if (rhs < 0) return 1;
    const uint128 whole = b_squared >> -shift;
    const uint128 rest = b_squared & ((static_cast<uint128>(1) << -shift) - 1);
    const uint128 target = static_cast<uint128>(rhs);
    if (whole != target) return whole > target ? 1 : -1;
    return rest != 0 ? 1 : 0;
}

// Both values subnormal: integers on the 2^-1074 grid, rounded square root of
// the integer sum (never a tie: k^2 + k + 1/4 is no integer).
double subnormal_hypotenuse(double a, double b) {
    const std::uint64_t ia = static_cast<std::uint64_t>(std::ldexp(a, 1074));
    const std::uint64_t ib = static_cast<std::uint64_t>(std::ldexp(b, 1074));
    const uint128 n = static_cast<uint128>(ia) * ia + static_cast<uint128>(ib) * ib;
    std::uint64_t root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (static_cast<uint128>(root) * root > n) --root;
    while (static_cast<uint128>(root + 1) * (root + 1) <= n) ++root;
    if (n - static_cast<uint128>(root) * root > root) ++root;
    return std::ldexp(static_cast<double>(root), -1074);
}

}  // namespace

double normalize_angle(double angle) {
    if (std::isinf(angle)) throw InfiniteAngle();
    const double sine = std::sin(angle);
    const double cosine = std::cos(angle);
    return std::atan2(sine, cosine);
}

double hypotenuse(double x, double y) {
    if (std::isinf(x) || std::isinf(y)) return std::numeric_limits<double>::infinity();
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    double a = std::fabs(x);
    double b = std::fabs(y);
    if (a < b) std::swap(a, b);
    if (b == 0.0) return a;
    if (a < DBL_MIN) return subnormal_hypotenuse(a, b);

    int exponent;
    const double as = std::frexp(a, &exponent);  // [0.5, 1), exact
    const double bs = std::ldexp(b, -exponent);
    // b/a below 2^-27 moves a by less than half an ulp.
    if (bs < 0x1p-28) return a;

    double h = std::sqrt(as * as + bs * bs);  // within a couple of ulps
    for (int step = 0; step < 8; ++step) {
        const double up = std::nextafter(h, 2.0);
        const int above = midpoint_residual_sign(as, bs, h, (up - h) * 0.5);
        if (above > 0 || (above == 0 && last_bit_odd(h))) {
            h = up;
            continue;
        }
        const double down = std::nextafter(h, 0.0);
        const int below = midpoint_residual_sign(as, bs, h, (down - h) * 0.5);
        if (below < 0 || (below == 0 && last_bit_odd(h))) {
            h = down;
            continue;
        }
        break;
    }
    return std::ldexp(h, exponent);
}

Steering choose_direction(double current, double fwd_delta, double rev_delta, double lo, double hi) {
    const double fwd_angle = current + fwd_delta;
    const double rev_angle = current + rev_delta;
    const double fwd_clamped = clamp_steering(fwd_angle, lo, hi);
    const double rev_clamped = clamp_steering(rev_angle, lo, hi);
    const double fwd_error = std::fabs(fwd_angle - fwd_clamped);
    const double rev_error = std::fabs(rev_angle - rev_clamped);
    const double fwd_cost = std::fabs(fwd_delta) + fwd_error * kLimitErrorWeight;
    const double rev_cost = std::fabs(rev_delta) + rev_error * kLimitErrorWeight;
    if (fwd_cost <= rev_cost) return {fwd_clamped, false};
    return {rev_clamped, true};
}

}  // namespace tesvan::kinematics
