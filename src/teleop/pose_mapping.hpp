// Pose mapping of VR teleoperation: quaternion and rotation conversions, the
// absolute-mode calibration and the absolute- and relative-mode end-effector
// targets.
//
// Plain C++ with no Python. Each formula keeps the operation order of the
// array code the host would write for it (NumPy), so results agree with such
// code to rounding. Callers hand in finite values only: every function here
// assumes them.
#pragma once

#include <array>

#include "kinematics/dual_arm_ik.hpp"

namespace tesvan::teleop {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row by row
using Quaternion = std::array<double, 4>;  // x, y, z, w
using kinematics::Transform;

// Hamilton quaternion (x, y, z, w) to a rotation matrix, unnormalised: a
// quaternion that is not of unit length gives a matrix that is not a rotation.
Mat3 quaternion_to_rotation(const Quaternion &q);

// The proper rotation nearest to `m` (Frobenius norm): U * V^T of its singular
// value decomposition, with the last column of U negated when that product is
// a reflection.
Mat3 normalize_rotation(const Mat3 &m);

// The rotation about +Y that carries the heading of the quaternion's rotated
// +Z axis (measured from +Z towards +X); roll and pitch are dropped.
Mat3 yaw_rotation(const Quaternion &q);

struct Pose {
    Vec3 position{};
    Quaternion orientation{};
};

// What the absolute calibration fixes from one head pose and both hand poses
// (the end-effector transforms at the zero configuration come from the model).
struct Calibration {
    Mat3 user_frame_rot{};  // yaw of the head: the user frame in the pose stream's frame
    Vec3 body_anchor{};     // head + offset, moved along the user frame's first axis to the hands' mean
    Vec3 left_reference_rel_user{};
    Vec3 right_reference_rel_user{};
    Mat3 left_reference_rot{};
    Mat3 right_reference_rot{};
};

Calibration calibrate(const Pose &head, const Pose &left, const Pose &right, const Vec3 &body_anchor_offset);

// The end-effector target of one hand in absolute mode: the hand's
// displacement from its calibration position in the user frame, mapped onto
// the robot's axes by `axis_matrix` and scaled per robot axis, is added to the
// calibration translation; its rotation from the calibration rotation,
// conjugated by `orientation_matrix` and re-orthonormalised, is applied in the
// end effector's own frame.
struct AbsoluteMapping {
    Vec3 body_anchor{};
    Mat3 user_frame_rot{};
    Vec3 position_scale{};
};

Transform absolute_target(const Pose &hand, const AbsoluteMapping &mapping, const Vec3 &reference_rel_user,
                          const Mat3 &reference_rot, const Transform &ee_calib, const Mat3 &axis_matrix,
                          const Mat3 &orientation_matrix);

// The end-effector target of one hand in relative mode: the hand's delta pose
// composed on the right of the reference captured when the arm engaged.
Transform relative_target(const Pose &delta, const Vec3 &reference_position, const Mat3 &reference_rotation);

}  // namespace tesvan::teleop
