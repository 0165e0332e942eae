#include "kinematics/pinocchio_python.hpp"

// Pinocchio first: it sets the Boost.MPL limits that Boost.Python's headers then use.
#include <pinocchio/config.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/se3.hpp>

#include <boost/python/extract.hpp>
#include <boost/python/object.hpp>

// The wheel's libraries are built for the baseline instruction set, whose
// fixed-size Eigen objects align to 16 bytes. A build with wider vector flags
// (-mavx, -march=native) would lay Model and Data out differently from the
// library that created them.
static_assert(EIGEN_MAX_STATIC_ALIGN_BYTES == 16,
              "vr_follow must be compiled with the pin wheel's baseline flags (no -mavx / -march=native)");

namespace tesvan::kinematics {

namespace bp = boost::python;

namespace {

using Matrix3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using Vector3 = Eigen::Matrix<double, 3, 1>;

template <typename T>
T *lvalue_behind(PyObject *object) {
    bp::extract<T &> extracted(object);
    if (!extracted.check()) return nullptr;
    return &extracted();
}

}  // namespace

const PinocchioModel *model_behind(PyObject *object) { return lvalue_behind<PinocchioModel>(object); }

PinocchioData *data_behind(PyObject *object) { return lvalue_behind<PinocchioData>(object); }

bool transform_behind(PyObject *object, Transform &transform) {
    const pinocchio::SE3 *placement = lvalue_behind<pinocchio::SE3>(object);
    if (placement == nullptr) return false;
    Eigen::Map<Matrix3>(transform.rotation.data()) = placement->rotation();
    Eigen::Map<Vector3>(transform.translation.data()) = placement->translation();
    return true;
}

PyObject *new_se3(const Transform &transform) {
    try {
        pinocchio::SE3 placement(Eigen::Map<const Matrix3>(transform.rotation.data()),
                                 Eigen::Map<const Vector3>(transform.translation.data()));
        bp::object result(placement);
        return bp::incref(result.ptr());
    } catch (const bp::error_already_set &) {
        return nullptr;  // the Python error stays set
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

const char *compiled_pinocchio_version() { return PINOCCHIO_VERSION; }

}  // namespace tesvan::kinematics
