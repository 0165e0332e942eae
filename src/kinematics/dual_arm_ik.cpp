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
#include <pinocchio/multibody/visitor.hpp>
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
    // Each end effector's rows are zero in the other arm's columns by the
    // model's structure, as when the two arms are separate branches.
    bool decoupled = false;
    std::vector<pinocchio::JointIndex> joint_of_velocity;  // the joint that holds each velocity entry
};

// pinocchio::log6(m), with the same value: Pinocchio's log3 works out the
// near-pi axis of all three diagonal candidates (three square roots, three arc
// tangents) before it selects a branch, whatever the angle. Away from pi the
// lines below run only the branches that Pinocchio then selects, each by the
// same operations in the same order; near pi (or for a NaN) Pinocchio's own
// function runs.
pinocchio::Motion pose_log(const pinocchio::SE3 &m) {
    using Vector3 = Eigen::Matrix<double, 3, 1>;
    const double prec = pinocchio::TaylorSeriesExpansion<double>::precision<2>();
    const double eps = Eigen::NumTraits<double>::epsilon();

    // log3 of the renormalised rotation
    const Eigen::Matrix3d r_normed = pinocchio::renormalize_rotation_matrix(m.rotation());
    const double tr_normed = r_normed.trace();
    const double cos_value = (tr_normed - 1.0) / 2.0;
    if (!(cos_value >= static_cast<double>(-1.0 + prec))) return pinocchio::log6(m);
    double theta;
    if (tr_normed <= static_cast<double>(3.0 - prec)) {
        if (tr_normed >= static_cast<double>(-1.0 + prec))
            theta = std::acos(cos_value);
        else
            theta = static_cast<double>(pinocchio::PI<double>() - std::sqrt(2.0 * (1.0 - cos_value) + eps * eps));
    } else {
        theta = std::sqrt(2.0 * (1.0 - cos_value) + eps * eps);
    }
    Vector3 antisymmetric_normed;
    pinocchio::unSkew(r_normed, antisymmetric_normed);
    const double normed_squared = antisymmetric_normed.squaredNorm();
    const double t = theta >= prec ? static_cast<double>(theta / std::sin(theta))
                                   : static_cast<double>(1.0 + normed_squared / 6.0 +
                                                         normed_squared * normed_squared * 3.0 / 40.0);
    Vector3 w;
    for (int k = 0; k < 3; ++k) w[k] = static_cast<double>(t * antisymmetric_normed[k]);

    // log6 from it
    const auto &p = m.translation();
    Vector3 antisymmetric;
    pinocchio::unSkew(m.rotation(), antisymmetric);
    const double t2 = antisymmetric.squaredNorm();
    const double tr = m.rotation().trace();
    double st, ct;
    pinocchio::SINCOS(theta, &st, &ct);
    const bool small = tr >= static_cast<double>(3.0 - prec);
    const double alpha = small ? static_cast<double>(1.0 - t2 / 12.0 - t2 * t2 / 720.0)
                               : static_cast<double>(theta * st / (2.0 * (1.0 - ct)));
    const double beta = small ? static_cast<double>(1.0 / 12.0 + t2 / 720.0)
                              : static_cast<double>(1.0 / (theta * theta) - st / (2.0 * theta * (1.0 - ct)));
    pinocchio::Motion out;
    out.linear().noalias() = alpha * p - 0.5 * w.cross(p) + (beta * w.dot(p)) * w;
    out.angular() = w;
    return out;
}

// The joint that holds each velocity entry.
std::vector<pinocchio::JointIndex> joint_of_velocity(const PinocchioModel &model) {
    std::vector<pinocchio::JointIndex> joints(static_cast<std::size_t>(model.nv), 0);
    for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints); ++joint)
        for (int k = 0; k < model.nvs[joint]; ++k) joints[static_cast<std::size_t>(model.idx_vs[joint] + k)] = joint;
    return joints;
}

ArmColumns arm_columns(const PinocchioModel &model, const ArmLayout &layout) {
    ArmColumns columns;
    if (model.nvExtended != model.nv) return columns;
    columns.direct = true;
    columns.joint_of_velocity = joint_of_velocity(model);
    const std::size_t frames[2] = {layout.left_frame, layout.right_frame};
    for (int arm = 0; arm < 2; ++arm) {
        std::vector<bool> supports(static_cast<std::size_t>(model.njoints), false);
        for (pinocchio::JointIndex joint : model.supports[model.frames[frames[arm]].parentJoint])
            supports[joint] = true;
        for (std::size_t c = 0; c < kArmJoints; ++c)
            columns.moves[arm][c] = supports[columns.joint_of_velocity[layout.v_indices[c]]];
    }
    columns.decoupled = true;
    for (std::size_t c = 0; c < kArmJoints; ++c) {
        const pinocchio::JointIndex joint = columns.joint_of_velocity[layout.v_indices[c]];
        columns.world_column[c] =
            model.idx_vExtendeds[joint] + (static_cast<int>(layout.v_indices[c]) - model.idx_vs[joint]);
        const int other = c < kArmJoints / 2 ? 1 : 0;  // the end effector whose rows this column must leave alone
        if (columns.moves[other][c]) columns.decoupled = false;
    }
    return columns;
}

// One joint of a forward pass: its placement, as computeJointJacobians places
// it (the same operations), and its world Jacobian columns where an arm column
// reads them.
template <typename ConfigVector>
struct PlaceJoint : pinocchio::fusion::JointUnaryVisitorBase<PlaceJoint<ConfigVector>> {
    using ArgsType = boost::fusion::vector<const PinocchioModel &, PinocchioData &, const ConfigVector &, const bool &>;

    template <typename JointModel>
    static void algo(const pinocchio::JointModelBase<JointModel> &jmodel,
                     pinocchio::JointDataBase<typename JointModel::JointDataDerived> &jdata,
                     const PinocchioModel &model, PinocchioData &data, const Eigen::MatrixBase<ConfigVector> &q,
                     const bool &world_columns) {
        const pinocchio::JointIndex i = jmodel.id();
        const pinocchio::JointIndex parent = model.parents[i];
        jmodel.calc(jdata.derived(), q.derived());
        // data.liMi is not written: nothing here reads it, and rnea makes its own.
        const pinocchio::SE3 joint_placement = model.jointPlacements[i] * jdata.M();
        if (parent > 0)
            data.oMi[i] = data.oMi[parent] * joint_placement;
        else
            data.oMi[i] = joint_placement;
        if (world_columns) jmodel.jointCols(data.J) = data.oMi[i].act(jdata.S());
    }
};

// The kinematics that the two end effectors need, and no more: only the joints
// that support an end-effector frame are placed, and of those only the ones
// that an arm joint moves are placed again at each iterate (a joint above every
// arm joint, such as a waist or a lift, keeps the placement that the start
// configuration gives it for the whole solve). World Jacobian columns are made
// for the arm columns alone. Each placement and column takes the operations of
// computeJointJacobians, so it holds the same values.
struct ArmChains {
    std::vector<pinocchio::JointIndex> fixed;   // placed once per solve
    std::vector<pinocchio::JointIndex> moving;  // placed at every iterate
    std::vector<int> moving_axis;               // per moving joint: 0, 1, 2 for a revolute joint about x, y, z; else -1
    std::vector<char> world_columns;            // per joint: an arm column reads its world Jacobian
};

int revolute_axis(const pinocchio::JointModel &joint) {
    const auto &variant = joint.toVariant();
    if (boost::get<pinocchio::JointModelRX>(&variant) != nullptr) return 0;
    if (boost::get<pinocchio::JointModelRY>(&variant) != nullptr) return 1;
    if (boost::get<pinocchio::JointModelRZ>(&variant) != nullptr) return 2;
    return -1;
}

ArmChains arm_chains(const PinocchioModel &model, const ArmLayout &layout, const ArmColumns &columns) {
    const std::size_t joints = static_cast<std::size_t>(model.njoints);
    std::vector<char> in_chain(joints, 0);
    for (std::size_t frame : {layout.left_frame, layout.right_frame})
        for (pinocchio::JointIndex joint : model.supports[model.frames[frame].parentJoint]) in_chain[joint] = 1;
    std::vector<char> arm_entries(static_cast<std::size_t>(model.nq), 0);
    for (std::size_t index : layout.q_indices) arm_entries[index] = 1;

    ArmChains chains;
    chains.world_columns.assign(joints, 0);
    for (std::size_t c = 0; c < kArmJoints; ++c)
        if (columns.moves[0][c] || columns.moves[1][c])
            chains.world_columns[columns.joint_of_velocity[layout.v_indices[c]]] = 1;
    std::vector<char> moving(joints, 0);
    for (pinocchio::JointIndex joint = 1; joint < joints; ++joint) {
        // Parents come before their children, so the parent's verdict is known.
        bool moved = moving[model.parents[joint]] != 0;
        for (int k = 0; k < model.nqs[joint]; ++k)
            moved = moved || arm_entries[static_cast<std::size_t>(model.idx_qs[joint] + k)] != 0;
        moving[joint] = moved ? 1 : 0;
        if (!in_chain[joint]) continue;
        if (moved) {
            chains.moving.push_back(joint);
            chains.moving_axis.push_back(revolute_axis(model.joints[joint]));
        } else {
            chains.fixed.push_back(joint);
        }
    }
    return chains;
}

// PlaceJoint on a revolute joint about x, y or z, spelt out: the same
// operations (the joint's calc is the sine and cosine of its angle), without
// the dispatch on the joint's type and the copies into its joint data.
template <int axis>
void place_revolute(const PinocchioModel &model, PinocchioData &data, pinocchio::JointIndex i,
                    const Eigen::VectorXd &q, bool world_columns) {
    double sa, ca;
    pinocchio::SINCOS(q[model.idx_qs[i]], &sa, &ca);
    const pinocchio::TransformRevoluteTpl<double, 0, axis> motion(sa, ca);
    const pinocchio::SE3 joint_placement = model.jointPlacements[i] * motion;
    const pinocchio::JointIndex parent = model.parents[i];
    if (parent > 0)
        data.oMi[i] = data.oMi[parent] * joint_placement;
    else
        data.oMi[i] = joint_placement;
    if (world_columns)
        data.J.col(model.idx_vs[i]) = data.oMi[i].act(pinocchio::JointMotionSubspaceRevoluteTpl<double, 0, axis>());
}

[[gnu::flatten]] void place_joints(const PinocchioModel &model, PinocchioData &data, const ArmChains &chains,
                  const std::vector<pinocchio::JointIndex> &joints, const Eigen::VectorXd &q_full) {
    using Step = PlaceJoint<Eigen::VectorXd>;
    for (pinocchio::JointIndex joint : joints) {
        const bool world_columns = chains.world_columns[joint] != 0;
        Step::run(model.joints[joint], data.joints[joint], Step::ArgsType(model, data, q_full, world_columns));
    }
}

void place_moving_joints(const PinocchioModel &model, PinocchioData &data, const ArmChains &chains,
                         const Eigen::VectorXd &q_full) {
    using Step = PlaceJoint<Eigen::VectorXd>;
    for (std::size_t k = 0; k < chains.moving.size(); ++k) {
        const pinocchio::JointIndex joint = chains.moving[k];
        const bool world_columns = chains.world_columns[joint] != 0;
        switch (chains.moving_axis[k]) {
            case 0: place_revolute<0>(model, data, joint, q_full, world_columns); break;
            case 1: place_revolute<1>(model, data, joint, q_full, world_columns); break;
            case 2: place_revolute<2>(model, data, joint, q_full, world_columns); break;
            default:
                Step::run(model.joints[joint], data.joints[joint], Step::ArgsType(model, data, q_full, world_columns));
        }
    }
}

// The weighted pose error of both end effectors and its Jacobian at q_full.
//
// `chains` null: one kinematics pass over the whole model serves the
// evaluation: computeJointJacobians places every joint and fills the world
// Jacobian, and the frame placements follow from the joint placements (the
// joint placements that framesForwardKinematics would recompute are the same).
// `chains` given (a model without mimic joints, its fixed joints already
// placed): only the moving joints of the two arm chains are placed, which is
// all that the lines below read. Each end effector's local Jacobian is read
// off the world Jacobian as getFrameJacobian(..., LOCAL) does, by the same
// operations: the values of computeFrameJacobian(..., LOCAL) without its two
// further kinematics passes over the arm. With every_frame false only the two
// end-effector frames are placed.
[[gnu::flatten]] void evaluate(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout, const ArmColumns &columns,
              const ArmChains *chains, const Eigen::VectorXd &q_full, const std::array<pinocchio::SE3, 2> &targets,
              RowWeights weights, bool every_frame, PoseVector &error, PoseMatrix &jacobian,
              pinocchio::Data::Matrix6x &frame_jacobian) {
    if (chains != nullptr)
        place_moving_joints(model, data, *chains, q_full);
    else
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
        error.segment<6>(6 * arm) = pose_log(current.inverse() * targets[arm]).toVector();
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
// `stride` apart): each entry a sum over the rows of J in row order, in a
// register (at this size plain loops beat Eigen's blocked product kernel by
// far). Entry (j, i) would sum the same products in the same order as entry
// (i, j), so only the upper triangle is summed and then mirrored. A zero entry
// of J adds exactly nothing to a finite sum; skip_zeros saves that work where J
// has many.
template <std::size_t Rows, std::size_t N, bool skip_zeros>
void normal_equations(const double *jacobian, std::size_t stride, const double *error, double damping,
                      double (&lhs)[N][N], double (&rhs)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i; j < N; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < Rows; ++k) {
                const double factor = jacobian[k * stride + i];
                if (skip_zeros && factor == 0.0) continue;
                sum = sum + factor * jacobian[k * stride + j];
            }
            lhs[i][j] = sum;
            lhs[j][i] = sum;
        }
        double sum = 0.0;
        for (std::size_t k = 0; k < Rows; ++k) {
            const double factor = jacobian[k * stride + i];
            if (skip_zeros && factor == 0.0) continue;
            sum = sum + factor * error[k];
        }
        rhs[i] = sum;
        lhs[i][i] = lhs[i][i] + damping;
    }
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
// `decoupled` true: the caller knows the other blocks to be zero (the model's
// structure with finite weights), which spares the test.
StepResult lu_step(const PoseMatrix &jacobian, const PoseVector &error, double damping, bool decoupled, ArmEigen &dq) {
    if (decoupled || arms_decoupled(jacobian)) {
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

// Whether rnea at zero acceleration reduces to the gravity torques with the
// same values: every velocity is zero, and the inertias and rotor inertias
// that would multiply a zero are finite (a zero times an infinity is no zero).
bool at_rest(const PinocchioModel &model, const ArmLayout &layout, const std::vector<char> &needed,
             const Eigen::VectorXd &v) {
    for (Eigen::Index k = 0; k < v.size(); ++k)
        if (v[k] != 0.0) return false;
    for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints); ++joint) {
        if (!needed[joint]) continue;
        const pinocchio::Inertia &inertia = model.inertias[joint];
        if (!std::isfinite(inertia.mass()) || !inertia.lever().allFinite() || !inertia.inertia().data().allFinite())
            return false;
    }
    for (std::size_t index : layout.v_indices)
        if (!std::isfinite(model.armature[static_cast<Eigen::Index>(index)])) return false;
    return true;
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
    evaluate(model, data, layout, arm_columns(model, layout), nullptr, as_vector(q_full),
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
    // Zero blocks times finite weights stay zero.
    const bool decoupled = columns.decoupled && std::isfinite(settings.weights.position) &&
                           std::isfinite(settings.weights.rotation);
    ArmChains chains;
    if (columns.direct && settings.max_iterations > 0) {
        chains = arm_chains(model, layout, columns);
        place_joints(model, data, chains, chains.fixed, q_full);  // no arm entry reaches them
    }

    SolveOutcome outcome;
    ArmEigen q = Eigen::Map<const ArmEigen>(start.data());
    for (long long iteration = 0; iteration < settings.max_iterations; ++iteration) {
        for (std::size_t i = 0; i < kArmJoints; ++i) q_full[static_cast<Eigen::Index>(layout.q_indices[i])] = q[i];
        evaluate(model, data, layout, columns, columns.direct ? &chains : nullptr, q_full, target_placements,
                 settings.weights, false, error, jacobian, frame_jacobian);
        if (error.norm() < settings.error_tolerance) break;

        ArmEigen dq;
        const StepResult step = lu_step(jacobian, error, settings.damping, decoupled, dq);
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
    Eigen::Map<ArmEigen>(outcome.q.data()) = q;
    if (!q.allFinite()) outcome.finite = false;
    return outcome;
}

ArmVector arm_torques(const PinocchioModel &model, PinocchioData &data, const ArmLayout &layout,
                      const std::vector<double> &q_full, const std::vector<double> &v_full) {
    const Eigen::VectorXd q = as_vector(q_full);
    const Eigen::VectorXd v = as_vector(v_full);
    const Eigen::VectorXd zero_acceleration = Eigen::VectorXd::Zero(model.nv);
    ArmVector torques;
    if (model.nvExtended != model.nv) {  // mimic joints add their torques to other joints' entries
        const Eigen::VectorXd &tau = pinocchio::rnea(model, data, q, v, zero_acceleration);
        for (std::size_t i = 0; i < kArmJoints; ++i) torques[i] = tau[static_cast<Eigen::Index>(layout.v_indices[i])];
        return torques;
    }
    // An arm joint's torque depends on the motion of the joints above it and
    // on the loads of the joints below it, nothing else: rnea's two passes
    // over those joints alone, in rnea's order and by rnea's own steps, give
    // the arm entries of tau their values of the whole-model pass (each
    // joint's force sums exactly the forces of its own subtree).
    const std::vector<pinocchio::JointIndex> joints_of_velocity = joint_of_velocity(model);
    std::vector<char> needed(static_cast<std::size_t>(model.njoints), 0);
    for (std::size_t index : layout.v_indices) {
        const pinocchio::JointIndex joint = joints_of_velocity[index];
        for (pinocchio::JointIndex above : model.supports[joint]) needed[above] = 1;
        for (pinocchio::JointIndex below : model.subtrees[joint]) needed[below] = 1;
    }
    if (at_rest(model, layout, needed, v)) {
        // Every velocity zero: rnea's velocity, bias and rotor terms are exact
        // zeros, and its steps reduce to those of the gravity torques.
        using Forward = pinocchio::impl::ComputeGeneralizedGravityForwardStep<
            double, 0, pinocchio::JointCollectionDefaultTpl, Eigen::VectorXd>;
        using Backward = pinocchio::impl::ComputeGeneralizedGravityBackwardStep<double, 0,
                                                                                 pinocchio::JointCollectionDefaultTpl>;
        data.g.setZero();
        data.a_gf[0] = -model.gravity;
        const Forward::ArgsType forward(model, data, q);
        for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints); ++joint)
            if (needed[joint]) Forward::run(model.joints[joint], data.joints[joint], forward);
        const Backward::ArgsType backward(model, data, data.g);
        for (pinocchio::JointIndex joint = static_cast<pinocchio::JointIndex>(model.njoints) - 1; joint > 0; --joint)
            if (needed[joint]) Backward::run(model.joints[joint], data.joints[joint], backward);
        for (std::size_t i = 0; i < kArmJoints; ++i) torques[i] = data.g[static_cast<Eigen::Index>(layout.v_indices[i])];
        return torques;
    }
    using Forward = pinocchio::impl::RneaForwardStep<double, 0, pinocchio::JointCollectionDefaultTpl, Eigen::VectorXd,
                                                     Eigen::VectorXd, Eigen::VectorXd>;
    using Backward = pinocchio::impl::RneaBackwardStep<double, 0, pinocchio::JointCollectionDefaultTpl>;
    data.tau.setZero();
    data.v[0].setZero();
    data.a_gf[0] = -model.gravity;
    const Forward::ArgsType forward(model, data, q, v, zero_acceleration);
    for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints); ++joint)
        if (needed[joint]) Forward::run(model.joints[joint], data.joints[joint], forward);
    const Backward::ArgsType backward(model, data);
    for (pinocchio::JointIndex joint = static_cast<pinocchio::JointIndex>(model.njoints) - 1; joint > 0; --joint)
        if (needed[joint]) Backward::run(model.joints[joint], data.joints[joint], backward);
    for (std::size_t i = 0; i < kArmJoints; ++i) {
        const auto index = static_cast<Eigen::Index>(layout.v_indices[i]);
        torques[i] = data.tau[index] + model.armature[index] * zero_acceleration[index];  // rnea's rotor term
    }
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
