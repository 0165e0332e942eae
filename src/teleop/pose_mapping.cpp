/*
 * Turns headset and controller poses into end-effector targets, working on row-major 3x3 arrays
 * with small local helpers and using Eigen only for the SVD. calibrate captures, once, a
 * heading-only user frame from the head, a body anchor centred between the hands along that
 * frame's first axis, and each hand's reference position and rotation. absolute_target measures a
 * later hand pose against those references and lays the result onto the end effector's calibration
 * transform. relative_target instead composes a delta pose onto a reference taken when the arm
 * engaged. No function keeps state between calls.
 */
#include "teleop/pose_mapping.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <cmath>

namespace tesvan::teleop {

namespace {

// a * b, each entry summed over k in ascending order.
Mat3 multiply(const Mat3 &a, const Mat3 &b) {
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The k = 0 product seeds the sum rather than being added to zero, so each entry is
            // (a_i0·b_0j + a_i1·b_1j) + a_i2·b_2j in that order.
            double sum = a[3 * i] * b[j];
            for (int k = 1; k < 3; ++k) sum = sum + a[3 * i + k] * b[3 * k + j];
            c[3 * i + j] = sum;
        }
    return c;
}

// Entry 3*i+j moves to 3*j+i; the diagonal entries 0, 4 and 8 stay in place.
Mat3 transposed(const Mat3 &a) {
    return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

// Row i of a dotted with v, summed left to right in the same order as multiply.
Vec3 rotate(const Mat3 &a, const Vec3 &v) {
    Vec3 r{};
    for (int i = 0; i < 3; ++i) {
        double sum = a[3 * i] * v[0];
        sum = sum + a[3 * i + 1] * v[1];
        r[i] = sum + a[3 * i + 2] * v[2];
    }
    return r;
}

// a^T * v without forming the transpose.
Vec3 rotate_transposed(const Mat3 &a, const Vec3 &v) { return rotate(transposed(a), v); }

Vec3 minus(const Vec3 &a, const Vec3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 plus(const Vec3 &a, const Vec3 &b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

}  // namespace

// Example: q = (0, 0, 1, 0), a half turn about Z, gives diag(-1, -1, 1); q = (0, 0, 0, 1) gives
// the identity.
Mat3 quaternion_to_rotation(const Quaternion &q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
            2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
            2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

// Eigen's (i, j) indexing is used when copying in and out, so the row-major layout of Mat3 holds
// whatever Eigen's own storage order is.
Mat3 normalize_rotation(const Mat3 &m) {
    Eigen::Matrix3d input;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) input(i, j) = m[3 * i + j];
    // Singular values come out in descending order: the last column of U
    // belongs to the smallest one.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(input, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    const Eigen::Matrix3d v = svd.matrixV();
    Eigen::Matrix3d r = u * v.transpose();
    // A negative determinant means U·V^T is a reflection; flipping the column paired with the
    // smallest singular value changes its sign at the least cost in distance.
    if (r.determinant() < 0.0) {
        u.col(2) *= -1.0;
        r = u * v.transpose();
    }
    Mat3 result{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) result[3 * i + j] = r(i, j);
    return result;
}

Mat3 yaw_rotation(const Quaternion &q) {
    const Mat3 r = quaternion_to_rotation(q);
    // r[2] and r[8] are the x and z components of the rotated +Z axis. Example: a quarter turn
    // about +Y maps +Z to (1, 0, 0), so psi = atan2(1, 0) = pi/2, c = 0, s = 1, and the result
    // again maps +Z to (1, 0, 0). With the head looking straight up or down both components are
    // near zero and the heading is ill-conditioned.
    const double psi = std::atan2(r[2], r[8]);
    const double c = std::cos(psi);
    const double s = std::sin(psi);
    return {c, 0.0, s, 0.0, 1.0, 0.0, -s, 0.0, c};
}

Calibration calibrate(const Pose &head, const Pose &left, const Pose &right, const Vec3 &body_anchor_offset) {
    Calibration c;
    c.user_frame_rot = yaw_rotation(head.orientation);
    const Mat3 &ru = c.user_frame_rot;
    // The offset is given in the user frame and is rotated into the stream frame before being
    // added to the head position.
    const Vec3 first_anchor = plus(head.position, rotate(ru, body_anchor_offset));
    const Vec3 left_first = rotate_transposed(ru, minus(left.position, first_anchor));
    const Vec3 right_first = rotate_transposed(ru, minus(right.position, first_anchor));
    // Example: hands at user x = -0.3 and +0.1 give a mean of -0.1; moving the anchor by -0.1
    // along the first axis leaves the references at -0.2 and +0.2, symmetric about it. Only x is
    // averaged; the anchor's other user-frame components stay head plus offset.
    const double mean = 0.5 * (left_first[0] + right_first[0]);
    // Along the user frame's first axis (the first column of ru).
    const Vec3 shift = {ru[0] * mean, ru[3] * mean, ru[6] * mean};
    c.body_anchor = plus(first_anchor, shift);
    // Measured from the shifted anchor, so absolute_target yields zero displacement when a hand
    // returns to its calibration position.
    c.left_reference_rel_user = rotate_transposed(ru, minus(left.position, c.body_anchor));
    c.right_reference_rel_user = rotate_transposed(ru, minus(right.position, c.body_anchor));
    c.left_reference_rot = quaternion_to_rotation(left.orientation);
    c.right_reference_rot = quaternion_to_rotation(right.orientation);
    return c;
}

Transform absolute_target(const Pose &hand, const AbsoluteMapping &mapping, const Vec3 &reference_rel_user,
                          const Mat3 &reference_rot, const Transform &ee_calib, const Mat3 &axis_matrix,
                          const Mat3 &orientation_matrix) {
    // Same chain as calibrate: relative to the anchor, rotated into the user frame, then minus the
    // reference, so the calibration position maps to zero.
    const Vec3 user = minus(rotate_transposed(mapping.user_frame_rot, minus(hand.position, mapping.body_anchor)),
                            reference_rel_user);
    const Vec3 mapped = rotate(axis_matrix, user);
    Transform target = ee_calib;
    // Scaling comes after the axis remap, so it is per robot axis. Example: scale (2, 1, 1) and
    // mapped (0.1, 0.05, 0) add (0.2, 0.05, 0) to the calibration translation.
    for (int i = 0; i < 3; ++i) target.translation[i] = ee_calib.translation[i] + mapping.position_scale[i] * mapped[i];

    const Mat3 hand_rot = quaternion_to_rotation(hand.orientation);
    // R_ref^T · R_hand is the hand's rotation since calibration, in the reference's own frame; for
    // unit quaternions it is the identity at the calibration pose, leaving the target equal to
    // ee_calib.
    const Mat3 delta = multiply(transposed(reference_rot), hand_rot);
    const Mat3 conjugated = multiply(multiply(orientation_matrix, delta), transposed(orientation_matrix));
    target.rotation = multiply(ee_calib.rotation, normalize_rotation(conjugated));
    return target;
}

// Example: a reference rotation of a quarter turn about Z and a delta position (1, 0, 0) give a
// translation of reference + (0, 1, 0), because the delta is read in the reference's frame.
Transform relative_target(const Pose &delta, const Vec3 &reference_position, const Mat3 &reference_rotation) {
    Transform target;
    target.rotation = multiply(reference_rotation, quaternion_to_rotation(delta.orientation));
    target.translation = plus(reference_position, rotate(reference_rotation, delta.position));
    return target;
}

}  // namespace tesvan::teleop
