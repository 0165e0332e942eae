// Damped least-squares inverse kinematics of the two 7-joint arms together,
// on a Pinocchio model that may hold more joints than the 14 it solves for.
//
// Plain C++: this header names Pinocchio's model and data types without
// pulling in Pinocchio's headers, so the binding file stays light.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace pinocchio {
template <typename Scalar, int Options>
struct JointCollectionDefaultTpl;
template <typename Scalar, int Options, template <typename, int> class JointCollectionTpl>
struct ModelTpl;
template <typename Scalar, int Options, template <typename, int> class JointCollectionTpl>
struct DataTpl;
}  // namespace pinocchio

namespace tesvan::kinematics {

using PinocchioModel = pinocchio::ModelTpl<double, 0, pinocchio::JointCollectionDefaultTpl>;
using PinocchioData = pinocchio::DataTpl<double, 0, pinocchio::JointCollectionDefaultTpl>;

inline constexpr std::size_t kArmJoints = 14;  // left joints 1-7, then right joints 1-7
inline constexpr std::size_t kPoseRows = 12;   // left linear, left angular, right linear, right angular

using ArmVector = std::array<double, kArmJoints>;

// A rigid transform: rotation row by row, then translation.
struct Transform {
    std::array<double, 9> rotation{};
    std::array<double, 3> translation{};
};

// Where the 14 arm joints and the two end-effector frames sit in a model.
// The caller tests every index against model_sizes before a call, so that no
// Pinocchio call reads out of bounds.
struct ArmLayout {
    std::array<std::size_t, kArmJoints> q_indices{};
    std::array<std::size_t, kArmJoints> v_indices{};
    std::size_t left_frame = 0;
    std::size_t right_frame = 0;
    std::vector<double> neutral_q;  // whole-model configuration; the arm entries are overwritten
};

struct ModelSizes {
    std::size_t nq = 0;       // configuration entries
    std::size_t nv = 0;       // velocity entries
    std::size_t nframes = 0;  // frames
};

ModelSizes model_sizes(const PinocchioModel &model);

// Whether `data` was made for `model` (and the model was not changed since).
bool data_fits(const PinocchioModel &model, const PinocchioData &data);

// The sizes of a model and its data that any change of their shape changes:
// equal fingerprints of the same two objects need no second data_fits.
using ShapeFingerprint = std::array<std::size_t, 20>;
ShapeFingerprint shape_fingerprint(const PinocchioModel &model, const PinocchioData &data);

// The whole-model configuration: the layout's neutral configuration with the
// arm entries replaced by `q_arm`.
std::vector<double> full_configuration(const ArmLayout &layout, const ArmVector &q_arm);

// Forward kinematics of every frame at `q_full`; the placements of the two
// end-effector frames, (left, right).
std::array<Transform, 2> end_effector_transforms(const PinocchioModel &model, PinocchioData &data,
                                                 const ArmLayout &layout, const std::vector<double> &q_full);

struct RowWeights {
    double position = 0.0;
    double rotation = 0.0;
};

// Pose error of both end effectors against their targets and the Jacobian of
// that error, each row multiplied by its weight. Row order: left linear 3,
// left angular 3, right linear 3, right angular 3; columns in arm order.
struct WeightedPose {
    std::array<double, kPoseRows> error{};
    std::array<double, kPoseRows * kArmJoints> jacobian{};  // row by row
};

WeightedPose weighted_error_and_jacobian(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout,
                                         const std::vector<double> &q_full, const std::array<Transform, 2> &targets,
                                         RowWeights weights);

struct SolveSettings {
    long long max_iterations = 0;
    RowWeights weights;
    double damping = 0.0;
    double step_size = 0.0;
    double error_tolerance = 0.0;
    ArmVector lower{};
    ArmVector upper{};
};

struct SolveOutcome {
    ArmVector q{};
    int steps = 0;
    bool finite = true;  // false: an iterate held a NaN or an infinity (q is then that iterate)
};

// At most `max_iterations` damped least-squares steps from `start`, each
// clipped to [lower, upper]; the stop test on the weighted error norm comes
// before each step. The 14 x 14 system is solved by LU with partial pivoting;
// only an exactly zero pivot switches that step to the minimum-norm
// least-squares solution. Of `data` only what the iteration reads is brought
// up to date: the placements of the joints that carry the two end-effector
// frames, those two frames and the arm columns of the world Jacobian.
SolveOutcome solve(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout,
                   const SolveSettings &settings, const ArmVector &start, const std::array<Transform, 2> &targets);

// Inverse dynamics (recursive Newton-Euler) at zero acceleration: gravity plus
// velocity-product torques of the whole model, picked at the arm velocity
// entries. Only the joints those entries depend on are visited (the arm joints,
// the joints above and below them), with the whole model's values.
ArmVector arm_torques(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout,
                      const std::vector<double> &q_full, const std::vector<double> &v_full);

// Solution of a * x = b (14 x 14, row by row, finite values) by LU with
// partial pivoting. Returns false, leaving x unspecified, when a pivot is
// exactly zero.
bool lu_solve(const double *a, const double *b, double *x);

// Minimum-norm least-squares solution of a * x = b (14 x 14, row by row);
// singular values below machine epsilon * 14 * the largest count as zero.
void least_squares_solve(const double *a, const double *b, double *x);

}  // namespace tesvan::kinematics
