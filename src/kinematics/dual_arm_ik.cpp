// The one unit that includes Pinocchio's algorithm headers. With
// PINOCCHIO_ENABLE_TEMPLATE_INSTANTIATION (from the exported target) the calls
// below on Eigen::VectorXd resolve to the instances compiled into
// libpinocchio_default, which keeps this unit's compile time down.
#include "kinematics/dual_arm_ik.hpp"

#include <pinocchio/algorithm/check-data.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/explog.hpp>

#include <Eigen/SVD>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace tesvan::kinematics {

namespace {

using Matrix3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using Vector3 = Eigen::Matrix<double, 3, 1>;
using PoseMatrix = Eigen::Matrix<double, kPoseRows, kArmJoints, Eigen::RowMajor>;
using PoseVector = Eigen::Matrix<double, kPoseRows, 1>;
using ArmMatrix = Eigen::Matrix<double, kArmJoints, kArmJoints, Eigen::RowMajor>;
using ArmEigen = Eigen::Matrix<double, kArmJoints, 1>;

pinocchio::SE3 to_se3(const Transform &transform) {
    return pinocchio::SE3(Eigen::Map<const Matrix3>(transform.rotation.data()),
                          Eigen::Map<const Vector3>(transform.translation.data()));
}

Transform from_se3(const pinocchio::SE3 &placement) {
    Transform transform;
    Eigen::Map<Matrix3>(transform.rotation.data()) = placement.rotation();
    Eigen::Map<Vector3>(transform.translation.data()) = placement.translation();
    return transform;
}

Eigen::VectorXd as_vector(const std::vector<double> &values) {
    return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// np.clip(value, low, high) as NumPy computes it: minimum(maximum(value, low), high),
// where a NaN on either side of maximum or minimum wins.
double clip(double value, double low, double high) {
    double raised =
        (std::isnan(value) || std::isnan(low)) ? std::numeric_limits<double>::quiet_NaN() : (value < low ? low : value);
    if (std::isnan(raised) || std::isnan(high)) return std::numeric_limits<double>::quiet_NaN();
    return raised > high ? high : raised;
}

// Where each arm column's world Jacobian sits in data.J, and which end effector
// it moves (the columns of joints outside a frame's support are zero there).
struct ArmColumns {
    bool direct = false;  // false: the model has mimic joints; read frames through getFrameJacobian
    std::array<Eigen::Index, kArmJoints> world_column{};
    std::array<std::array<bool, kArmJoints>, 2> moves{};
};

ArmColumns arm_columns(const PinocchioModel &model, const ArmLayout &layout) {
    ArmColumns columns;
    if (model.nvExtended != model.nv) return columns;
    columns.direct = true;
    std::vector<pinocchio::JointIndex> joint_of_velocity(static_cast<std::size_t>(model.nv), 0);
    for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints); ++joint)
        for (int k = 0; k < model.nvs[joint]; ++k)
            joint_of_velocity[static_cast<std::size_t>(model.idx_vs[joint] + k)] = joint;
    const std::size_t frames[2] = {layout.left_frame, layout.right_frame};
    for (int arm = 0; arm < 2; ++arm) {
        std::vector<bool> supports(static_cast<std::size_t>(model.njoints), false);
        for (pinocchio::JointIndex joint : model.supports[model.frames[frames[arm]].parentJoint])
            supports[joint] = true;
        for (std::size_t c = 0; c < kArmJoints; ++c)
            columns.moves[arm][c] = supports[joint_of_velocity[layout.v_indices[c]]];
    }
    for (std::size_t c = 0; c < kArmJoints; ++c) {
        const pinocchio::JointIndex joint = joint_of_velocity[layout.v_indices[c]];
        columns.world_column[c] =
            model.idx_vExtendeds[joint] + (static_cast<int>(layout.v_indices[c]) - model.idx_vs[joint]);
    }
    return columns;
}

// The weighted pose error of both end effectors and its Jacobian at q_full.
//
// One kinematics pass serves the whole evaluation: computeJointJacobians places
// every joint and fills the world Jacobian, the frame placements follow from
// the joint placements (the joint placements that framesForwardKinematics would
// recompute are the same), and each end effector's local Jacobian is read off
// the world Jacobian as getFrameJacobian(..., LOCAL) does, by the same
// operations: the values of computeFrameJacobian(..., LOCAL) without its two
// further kinematics passes over the arm. Inside the iteration only the two
// end-effector frames are placed (every_frame false); the solve places all
// frames once at the end, so that `data` is left as the last evaluation would.
void evaluate(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout, const ArmColumns &columns,
              const Eigen::VectorXd &q_full, const std::array<pinocchio::SE3, 2> &targets, RowWeights weights,
              bool every_frame, PoseVector &error, PoseMatrix &jacobian, pinocchio::Data::Matrix6x &frame_jacobian) {
    pinocchio::computeJointJacobians(model, data, q_full);
    if (every_frame) {
        pinocchio::updateFramePlacements(model, data);
    } else {
        pinocchio::updateFramePlacement(model, data, layout.left_frame);
        pinocchio::updateFramePlacement(model, data, layout.right_frame);
    }
    const std::size_t frames[2] = {layout.left_frame, layout.right_frame};
    for (int arm = 0; arm < 2; ++arm) {
        const pinocchio::SE3 &current = data.oMf[frames[arm]];
        error.segment<6>(6 * arm) = pinocchio::log6(current.inverse() * targets[arm]).toVector();
    }
    for (int arm = 0; arm < 2; ++arm) {
        if (columns.direct) {
            const pinocchio::SE3 &placement = data.oMf[frames[arm]];
            for (std::size_t c = 0; c < kArmJoints; ++c) {
                auto out = jacobian.block<6, 1>(6 * arm, static_cast<Eigen::Index>(c));
                if (columns.moves[arm][c]) {
                    const pinocchio::Data::Matrix6x &world_jacobian = data.J;
                    const pinocchio::MotionRef<pinocchio::Data::Matrix6x::ConstColXpr> world(
                        world_jacobian.col(columns.world_column[c]));
                    out = placement.actInv(world).toVector();
                } else {
                    out.setZero();
                }
            }
        } else {
            frame_jacobian.setZero();
            pinocchio::getFrameJacobian(model, data, frames[arm], pinocchio::LOCAL, frame_jacobian);
            for (std::size_t c = 0; c < kArmJoints; ++c)
                jacobian.block<6, 1>(6 * arm, static_cast<Eigen::Index>(c)) =
                    frame_jacobian.col(static_cast<Eigen::Index>(layout.v_indices[c]));
        }
    }
    // Each row times its weight (the weight itself, not its square).
    for (int row = 0; row < static_cast<int>(kPoseRows); ++row) {
        const double weight = (row % 6) < 3 ? weights.position : weights.rotation;
        error[row] = error[row] * weight;
        jacobian.row(row) *= weight;
    }
}

// lhs = J^T J + damping * I and rhs = J^T e over a block of J (Rows x N, rows
// `stride` apart), accumulated row by row of J: at this size plain loops beat
// Eigen's blocked product kernel by far. Entry (i, j) and entry (j, i) sum the
// same products in the same order, so lhs is exactly symmetric. A zero entry
// of J adds exactly nothing; skip_zeros saves that work where J has many.
template <std::size_t Rows, std::size_t N, bool skip_zeros>
void normal_equations(const double *jacobian, std::size_t stride, const double *error, double damping,
                      double (&lhs)[N][N], double (&rhs)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        rhs[i] = 0.0;
        for (std::size_t j = 0; j < N; ++j) lhs[i][j] = 0.0;
    }
    for (std::size_t k = 0; k < Rows; ++k) {
        const double *row = jacobian + k * stride;
        for (std::size_t i = 0; i < N; ++i) {
            const double factor = row[i];
            if (skip_zeros && factor == 0.0) continue;
            for (std::size_t j = 0; j < N; ++j) lhs[i][j] = lhs[i][j] + factor * row[j];
            rhs[i] = rhs[i] + factor * error[k];
        }
    }
    for (std::size_t i = 0; i < N; ++i) lhs[i][i] = lhs[i][i] + damping;
}

template <std::size_t N>
bool all_finite(const double (&lhs)[N][N], const double (&rhs)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!std::isfinite(rhs[i])) return false;
        for (std::size_t j = 0; j < N; ++j)
            if (!std::isfinite(lhs[i][j])) return false;
    }
    return true;
}

// Solutions of m[s] * x[s] = y[s] (finite values) for `Count` independent
// systems by LU with partial pivoting, right-looking as LAPACK's getrf: the
// pivot is the first entry of largest magnitude in its column, and the column
// below it is scaled by the pivot's reciprocal, which the back substitution
// uses again. Each system sees exactly the operations of a solve of its own;
// side by side their chains of dependent operations overlap. Works in place on
// m and y; false when a pivot of any system is exactly zero.
template <std::size_t N, std::size_t Count>
bool lu_solve_in_place(double (&m)[Count][N][N], double (&y)[Count][N], double *const (&x)[Count]) {
    double reciprocal[Count][N];
    for (std::size_t k = 0; k < N; ++k) {
        for (std::size_t s = 0; s < Count; ++s) {
            std::size_t pivot = k;
            double largest = std::fabs(m[s][k][k]);
            for (std::size_t i = k + 1; i < N; ++i) {
                if (std::fabs(m[s][i][k]) > largest) {
                    largest = std::fabs(m[s][i][k]);
                    pivot = i;
                }
            }
            if (largest == 0.0) return false;  // singular: no non-zero pivot in this column
            if (pivot != k) {
                for (std::size_t j = 0; j < N; ++j) std::swap(m[s][k][j], m[s][pivot][j]);
                std::swap(y[s][k], y[s][pivot]);
            }
            reciprocal[s][k] = 1.0 / m[s][k][k];
        }
        for (std::size_t s = 0; s < Count; ++s) {
            for (std::size_t i = k + 1; i < N; ++i) {
                const double factor = m[s][i][k] * reciprocal[s][k];
                m[s][i][k] = factor;
                if (factor == 0.0) continue;  // changes nothing
                for (std::size_t j = k + 1; j < N; ++j) m[s][i][j] = m[s][i][j] - factor * m[s][k][j];
                y[s][i] = y[s][i] - factor * y[s][k];
            }
        }
    }
    for (std::size_t k = N; k-- > 0;) {
        for (std::size_t s = 0; s < Count; ++s) {
            double sum = y[s][k];
            for (std::size_t j = k + 1; j < N; ++j) sum = sum - m[s][k][j] * x[s][j];
            x[s][k] = sum * reciprocal[s][k];
        }
    }
    return true;
}

constexpr std::size_t kArmHalf = kArmJoints / 2;  // joints of one arm
constexpr std::size_t kPoseHalf = kPoseRows / 2;  // pose rows of one end effector

// Whether each end effector's rows are zero in the other arm's columns, as
// they are when the two arms are separate branches of the model.
bool arms_decoupled(const PoseMatrix &jacobian) {
    for (std::size_t row = 0; row < kPoseRows; ++row) {
        const std::size_t other = row < kPoseHalf ? kArmHalf : 0;
        for (std::size_t column = other; column < other + kArmHalf; ++column)
            if (jacobian(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(column)) != 0.0) return false;
    }
    return true;
}

enum class StepResult { solved, singular, not_finite };

// The damped least-squares step dq of (J^T J + damping I) dq = J^T e by LU.
// With decoupled arms the normal matrix is block diagonal, and LU with partial
// pivoting of it performs exactly the operations of LU on each arm's block
// (the other rows hold exact zeros in the pivot column); so each block is
// solved on its own, with the same result at a quarter of the work.
StepResult lu_step(const PoseMatrix &jacobian, const PoseVector &error, double damping, ArmEigen &dq) {
    if (arms_decoupled(jacobian)) {
        double lhs[2][kArmHalf][kArmHalf];
        double rhs[2][kArmHalf];
        for (std::size_t arm = 0; arm < 2; ++arm) {
            normal_equations<kPoseHalf, kArmHalf, false>(jacobian.data() + arm * (kPoseHalf * kArmJoints + kArmHalf),
                                                         kArmJoints, error.data() + arm * kPoseHalf, damping, lhs[arm],
                                                         rhs[arm]);
            if (!all_finite(lhs[arm], rhs[arm])) return StepResult::not_finite;
        }
        double *const solutions[2] = {dq.data(), dq.data() + kArmHalf};
        return lu_solve_in_place(lhs, rhs, solutions) ? StepResult::solved : StepResult::singular;
    }
    double lhs[1][kArmJoints][kArmJoints];
    double rhs[1][kArmJoints];
    normal_equations<kPoseRows, kArmJoints, true>(jacobian.data(), kArmJoints, error.data(), damping, lhs[0], rhs[0]);
    if (!all_finite(lhs[0], rhs[0])) return StepResult::not_finite;
    double *const solution[1] = {dq.data()};
    return lu_solve_in_place(lhs, rhs, solution) ? StepResult::solved : StepResult::singular;
}

// The same step where LU met an exactly zero pivot: the minimum-norm
// least-squares solution of the whole 14 x 14 system.
void least_squares_step(const PoseMatrix &jacobian, const PoseVector &error, double damping, ArmEigen &dq) {
    double lhs[kArmJoints][kArmJoints];
    double rhs[kArmJoints];
    normal_equations<kPoseRows, kArmJoints, true>(jacobian.data(), kArmJoints, error.data(), damping, lhs, rhs);
    least_squares_solve(&lhs[0][0], rhs, dq.data());
}

}  // namespace

ModelSizes model_sizes(const PinocchioModel &model) {
    return {static_cast<std::size_t>(model.nq), static_cast<std::size_t>(model.nv),
            static_cast<std::size_t>(model.nframes)};
}

bool data_fits(const PinocchioModel &model, const PinocchioData &data) { return pinocchio::checkData(model, data); }

ShapeFingerprint shape_fingerprint(const PinocchioModel &model, const PinocchioData &data) {
    auto size = [](auto count) { return static_cast<std::size_t>(count); };
    return {size(model.njoints),
            size(model.nq),
            size(model.nv),
            size(model.nvExtended),
            size(model.nframes),
            size(model.joints.size()),
            size(model.frames.size()),
            size(model.supports.size()),
            size(model.idx_vs.size()),
            size(model.parents.size()),
            size(data.joints.size()),
            size(data.oMi.size()),
            size(data.liMi.size()),
            size(data.oMf.size()),
            size(data.J.cols()),
            size(data.v.size()),
            size(data.a.size()),
            size(data.f.size()),
            size(data.tau.size()),
            size(data.parents_fromRow.size())};
}

std::vector<double> full_configuration(const ArmLayout &layout, const ArmVector &q_arm) {
    std::vector<double> q_full = layout.neutral_q;
    for (std::size_t i = 0; i < kArmJoints; ++i) q_full[layout.q_indices[i]] = q_arm[i];
    return q_full;
}

std::array<Transform, 2> end_effector_transforms(const PinocchioModel &model, PinocchioData &data,
                                                 const ArmLayout &layout, const std::vector<double> &q_full) {
    pinocchio::framesForwardKinematics(model, data, as_vector(q_full));
    return {from_se3(data.oMf[layout.left_frame]), from_se3(data.oMf[layout.right_frame])};
}

WeightedPose weighted_error_and_jacobian(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout,
                                         const std::vector<double> &q_full, const std::array<Transform, 2> &targets,
                                         RowWeights weights) {
    PoseVector error;
    PoseMatrix jacobian;
    pinocchio::Data::Matrix6x frame_jacobian(6, model.nv);
    evaluate(model, data, layout, arm_columns(model, layout), as_vector(q_full),
             {to_se3(targets[0]), to_se3(targets[1])}, weights, true, error, jacobian, frame_jacobian);
    WeightedPose result;
    Eigen::Map<PoseVector>(result.error.data()) = error;
    Eigen::Map<PoseMatrix>(result.jacobian.data()) = jacobian;
    return result;
}

SolveOutcome solve(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout,
                   const SolveSettings &settings, const ArmVector &start, const std::array<Transform, 2> &targets) {
    const std::array<pinocchio::SE3, 2> target_placements = {to_se3(targets[0]), to_se3(targets[1])};
    const ArmColumns columns = arm_columns(model, layout);
    Eigen::VectorXd q_full = as_vector(layout.neutral_q);
    pinocchio::Data::Matrix6x frame_jacobian(6, columns.direct ? 0 : model.nv);
    PoseVector error;
    PoseMatrix jacobian;

    SolveOutcome outcome;
    bool evaluated = false;
    ArmEigen q = Eigen::Map<const ArmEigen>(start.data());
    for (long long iteration = 0; iteration < settings.max_iterations; ++iteration) {
        for (std::size_t i = 0; i < kArmJoints; ++i) q_full[static_cast<Eigen::Index>(layout.q_indices[i])] = q[i];
        evaluate(model, data, layout, columns, q_full, target_placements, settings.weights, false, error, jacobian,
                 frame_jacobian);
        evaluated = true;
        if (error.norm() < settings.error_tolerance) break;

        ArmEigen dq;
        const StepResult step = lu_step(jacobian, error, settings.damping, dq);
        if (step == StepResult::not_finite) {
            outcome.finite = false;  // no finite step can come of it
            break;
        }
        if (step == StepResult::singular) least_squares_step(jacobian, error, settings.damping, dq);

        for (std::size_t i = 0; i < kArmJoints; ++i)
            q[i] = clip(q[i] + settings.step_size * dq[i], settings.lower[i], settings.upper[i]);
        ++outcome.steps;
        if (!q.allFinite()) {
            outcome.finite = false;
            break;
        }
    }
    if (evaluated) pinocchio::updateFramePlacements(model, data);
    Eigen::Map<ArmEigen>(outcome.q.data()) = q;
    if (!q.allFinite()) outcome.finite = false;
    return outcome;
}

ArmVector arm_torques(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout,
                      const std::vector<double> &q_full, const std::vector<double> &v_full) {
    const Eigen::VectorXd zero_acceleration = Eigen::VectorXd::Zero(model.nv);
    const Eigen::VectorXd &tau = pinocchio::rnea(model, data, as_vector(q_full), as_vector(v_full), zero_acceleration);
    ArmVector torques;
    for (std::size_t i = 0; i < kArmJoints; ++i) torques[i] = tau[static_cast<Eigen::Index>(layout.v_indices[i])];
    return torques;
}

bool lu_solve(const double *a, const double *b, double *x) {
    double m[1][kArmJoints][kArmJoints];
    double y[1][kArmJoints];
    std::memcpy(m, a, sizeof m);
    std::memcpy(y, b, sizeof y);
    double *const solution[1] = {x};
    return lu_solve_in_place(m, y, solution);
}

void least_squares_solve(const double *a, const double *b, double *x) {
    const Eigen::JacobiSVD<ArmMatrix> svd{ArmMatrix{Eigen::Map<const ArmMatrix>{a}},
                                          Eigen::ComputeFullU | Eigen::ComputeFullV};
    const auto &singular = svd.singularValues();
    const double cutoff = std::numeric_limits<double>::epsilon() * static_cast<double>(kArmJoints) * singular[0];
    ArmEigen projected = svd.matrixU().transpose() * Eigen::Map<const ArmEigen>{b};
    for (Eigen::Index i = 0; i < singular.size(); ++i)
        projected[i] = singular[i] < cutoff || singular[i] == 0.0 ? 0.0 : projected[i] / singular[i];
    Eigen::Map<ArmEigen> solution{x};
    solution = svd.matrixV() * projected;
}

}  // namespace tesvan::kinematics
