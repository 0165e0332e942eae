// wheel_geometry: swerve-chassis kinematics for the host: the value records,
// angle wrapping, the default module layout and the module-state solver.
//
// The solver is a plain host class whose methods are native functions; it
// reads NUM_MODULES, its matrix and its limit lists through the object at every
// call, so a host (or subclass) sees the same behaviour as with a class written
// in the host language. The arithmetic itself runs in kinematics/swerve.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "kinematics/swerve.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/python_class.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace kin = tesvan::kinematics;

namespace {

tesvan::support::ModuleRef self;

// The module's own normalize_angle and the function behind
// SwerveDriveKinematics._optimize, to tell them from host replacements.
// Kept for the life of the process.
PyObject *own_normalize_angle = nullptr;
PyObject *own_optimize = nullptr;

constexpr const char *kSolverDoc = "四舵轮底盘运动学：vx/vy/omega → 各模块轮速与转向角。";

[[noreturn]] void throw_python_error() { throw py::error_already_set(); }

py::object steal(PyObject *result) {
    if (!result) throw_python_error();
    return py::reinterpret_steal<py::object>(result);
}

// Attribute names read on every call, interned once at import (kept for the
// life of the process): a lookup by interned name skips building the string.
struct Names {
    PyObject *vx, *vy, *omega, *speed, *angle, *x, *y;
    PyObject *num_modules, *ik_matrix, *optimize, *steering_min, *steering_max;
    PyObject *swerve_module_state, *module_position, *normalize_angle, *init;
} names;

PyObject *intern(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) throw_python_error();
    return name;
}

void intern_names() {
    names = {intern("vx"),          intern("vy"),           intern("omega"),
             intern("speed"),       intern("angle"),        intern("x"),
             intern("y"),           intern("NUM_MODULES"),  intern("_ik_matrix"),
             intern("_optimize"),   intern("steering_min"), intern("steering_max"),
             intern("SwerveModuleState"), intern("ModulePosition"), intern("normalize_angle"),
             intern("__init__")};
}

py::object get(py::handle owner, PyObject *name) { return steal(PyObject_GetAttr(owner.ptr(), name)); }

py::object module_global(PyObject *name) { return get(self.module(), name); }

py::object new_float(double value) { return steal(PyFloat_FromDouble(value)); }

// A number parameter, converted as the host converts to float: floats, ints
// and anything with __float__ or __index__. Other values are refused naming
// the operation and the parameter; errors of the conversion itself pass through.
double real_argument(py::handle value, const char *operation, const char *parameter) {
    PyObject *object = value.ptr();
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    PyNumberMethods *numbers = Py_TYPE(object)->tp_as_number;
    if (!PyFloat_Check(object) && !(numbers && (numbers->nb_float || numbers->nb_index))) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be real number, not %.200s", operation,
                     parameter, Py_TYPE(object)->tp_name);
        throw_python_error();
    }
    const double result = PyFloat_AsDouble(object);
    if (result == -1.0 && PyErr_Occurred()) throw_python_error();
    return result;
}

// The implicit float conversion of the host's math functions (hypot, atan2).
double math_double(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw_python_error();
    return result;
}

void require_list(py::handle value, const char *parameter) {
    if (PyList_CheckExact(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected list, got %.200s)", parameter,
                 Py_TYPE(value.ptr())->tp_name);
    throw_python_error();
}

// container[index], as the host evaluates it.
py::object item_at(py::handle container, Py_ssize_t index) {
    PyObject *object = container.ptr();
    if (PyList_CheckExact(object)) {
        if (index >= PyList_GET_SIZE(object)) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw_python_error();
        }
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(object, index));
    }
    py::object key = steal(PyLong_FromSsize_t(index));
    return steal(PyObject_GetItem(object, key.ptr()));
}

py::object make_record(py::handle record_class, py::handle first, py::handle second) {
    PyObject *args[] = {first.ptr(), second.ptr()};
    return steal(PyObject_Vectorcall(record_class.ptr(), args, 2, nullptr));
}

// A two-field record class as created at import: the class, its generated
// __init__ and its field names (kept for the life of the process).
struct OwnRecord {
    PyObject *record_class = nullptr;
    PyObject *init = nullptr;
    PyObject *first = nullptr;
    PyObject *second = nullptr;
};
OwnRecord own_state;
OwnRecord own_position;

// Makes records of the class the module's global names at the time of the
// call. While that is still the module's own dataclass with its generated
// __init__, the instance is filled directly with the two attribute stores that
// __init__ makes, saving a host-language frame per record on the hot path.
class RecordFactory {
public:
    RecordFactory(PyObject *global_name, const OwnRecord &own)
        : record_class_(module_global(global_name)), own_(own) {
        PyObject *type = record_class_.ptr();
        direct_ = type == own.record_class &&
                  reinterpret_cast<PyTypeObject *>(type)->tp_setattro == PyObject_GenericSetAttr &&
                  get(record_class_, names.init).ptr() == own.init;
    }

    py::object operator()(py::handle first, py::handle second) const {
        if (!direct_) return make_record(record_class_, first, second);
        auto *type = reinterpret_cast<PyTypeObject *>(record_class_.ptr());
        py::object record = steal(type->tp_new(type, empty_arguments(), nullptr));
        if (PyObject_GenericSetAttr(record.ptr(), own_.first, first.ptr()) < 0 ||
            PyObject_GenericSetAttr(record.ptr(), own_.second, second.ptr()) < 0)
            throw_python_error();
        return record;
    }

    py::handle record_class() const { return record_class_; }

private:
    static PyObject *empty_arguments() {
        static PyObject *empty = PyTuple_New(0);  // kept for the life of the process
        return empty;
    }

    py::object record_class_;
    const OwnRecord &own_;
    bool direct_;
};

// Numbers whose products and sums with floats the host rounds exactly as double
// arithmetic does: floats, and ints (bools included) of at most 2^53 in size.
// An int product is exact in the host and rounded once when added to a float,
// which is what one double multiplication gives for such operands.
bool plain_number(PyObject *object, double &value) {
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (PyLong_CheckExact(object) || PyBool_Check(object)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        constexpr long long kExact = 1LL << 53;
        if (overflow != 0 || number > kExact || number < -kExact) return false;
        value = static_cast<double>(number);
        return true;
    }
    return false;
}

// One matrix row as doubles, when it is a list of at least three plain numbers.
bool plain_row(PyObject *row, double (&values)[3]) {
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) < 3) return false;
    for (int j = 0; j < 3; ++j)
        if (!plain_number(PyList_GET_ITEM(row, j), values[j])) return false;
    return true;
}

// The chassis vector (vx, vy, omega) as read from the host's speeds object.
struct Chassis {
    py::object values[3];
    double plain[3];
    bool all_plain;

    explicit Chassis(py::handle speeds)
        : values{get(speeds, names.vx), get(speeds, names.vy), get(speeds, names.omega)}, plain{}, all_plain(true) {
        for (int j = 0; j < 3; ++j) all_plain = plain_number(values[j].ptr(), plain[j]) && all_plain;
    }
};

// Contact-point velocity of module i. Plain numbers go through the double
// arithmetic; any other number type through the host's own operators, in the
// same order, so its own rules (and errors) apply.
kin::ContactVelocity module_velocity(py::handle matrix, Py_ssize_t module, const Chassis &chassis) {
    if (chassis.all_plain && PyList_CheckExact(matrix.ptr()) && PyList_GET_SIZE(matrix.ptr()) > 2 * module + 1) {
        double row_x[3];
        double row_y[3];
        if (plain_row(PyList_GET_ITEM(matrix.ptr(), 2 * module), row_x) &&
            plain_row(PyList_GET_ITEM(matrix.ptr(), 2 * module + 1), row_y))
            return kin::contact_velocity(row_x, row_y, chassis.plain);
    }
    py::object vx = new_float(0.0);
    py::object vy = new_float(0.0);
    for (Py_ssize_t j = 0; j < 3; ++j) {
        py::object term = steal(PyNumber_Multiply(item_at(item_at(matrix, 2 * module), j).ptr(),
                                                  chassis.values[j].ptr()));
        vx = steal(PyNumber_Add(vx.ptr(), term.ptr()));
        term = steal(PyNumber_Multiply(item_at(item_at(matrix, 2 * module + 1), j).ptr(),
                                       chassis.values[j].ptr()));
        vy = steal(PyNumber_Add(vy.ptr(), term.ptr()));
    }
    const double vx_value = math_double(vx);
    return {vx_value, math_double(vy)};
}

double own_normalize(double angle) {
    try {
        return kin::normalize_angle(angle);
    } catch (const kin::InfiniteAngle &) {
        // The host's math.sin refuses infinities with this error.
        PyErr_SetString(PyExc_ValueError, "math domain error");
        throw_python_error();
    }
}

// normalize_angle as the module's global names it at the time of the call:
// the native one, or whatever the host put in its place.
class Normalizer {
public:
    Normalizer() : function_(module_global(names.normalize_angle)) {}

    double operator()(double angle) const {
        if (function_.ptr() == own_normalize_angle) return own_normalize(angle);
        return math_double(function_(new_float(angle)));
    }

    double operator()(py::handle angle) const {
        if (function_.ptr() == own_normalize_angle)
            return own_normalize(real_argument(angle, "normalize_angle", "angle"));
        return math_double(function_(angle));
    }

private:
    py::object function_;
};

// desired.angle + offset (offset is -current or +pi), as the host computes it.
double angle_operand(const Normalizer &normalize, py::handle angle, double offset, bool subtract) {
    if (PyFloat_CheckExact(angle.ptr())) {
        const double theta = PyFloat_AS_DOUBLE(angle.ptr());
        return normalize(subtract ? theta - offset : theta + offset);
    }
    py::object other = new_float(offset);
    py::object result = steal(subtract ? PyNumber_Subtract(angle.ptr(), other.ptr())
                                       : PyNumber_Add(angle.ptr(), other.ptr()));
    return normalize(result);
}

// SwerveDriveKinematics._optimize(desired, current_angle, min_angle, max_angle)
py::object optimize(py::handle, py::handle desired, py::handle current_angle, py::handle min_angle,
                    py::handle max_angle) {
    const double current = real_argument(current_angle, "_optimize", "current_angle");
    const double lo = real_argument(min_angle, "_optimize", "min_angle");
    const double hi = real_argument(max_angle, "_optimize", "max_angle");
    const Normalizer normalize;

    const double fwd_delta = angle_operand(normalize, get(desired, names.angle), current, true);
    py::object fwd_speed = get(desired, names.speed);
    const double rev_target = angle_operand(normalize, get(desired, names.angle), kin::kPi, false);
    const double rev_delta = normalize(rev_target - current);
    py::object rev_speed = steal(PyNumber_Negative(get(desired, names.speed).ptr()));

    const kin::Steering steering = kin::choose_direction(current, fwd_delta, rev_delta, lo, hi);
    const RecordFactory make_state(names.swerve_module_state, own_state);
    return make_state(steering.reversed ? rev_speed : fwd_speed, new_float(steering.angle));
}

// What to_module_states reads through the solver object, each looked up at its
// first use in a call (a call whose modules all stand still reads no limits).
class SolverView {
public:
    explicit SolverView(py::handle solver) : solver_(solver) {}

    py::handle matrix() { return lazy(matrix_, names.ik_matrix); }
    py::handle steering_min() { return lazy(steering_min_, names.steering_min); }
    py::handle steering_max() { return lazy(steering_max_, names.steering_max); }

    // The bound _optimize, and whether it is still the native one.
    py::handle optimizer() { return lazy(optimizer_, names.optimize); }
    bool native_optimizer() {
        PyObject *bound = optimizer().ptr();
        return PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == own_optimize &&
               PyMethod_GET_SELF(bound) == solver_.ptr();
    }

    const Normalizer &normalizer() {
        if (!normalizer_) normalizer_.emplace();
        return *normalizer_;
    }

private:
    py::handle lazy(py::object &slot, PyObject *name) {
        if (!slot) slot = get(solver_, name);
        return slot;
    }

    py::handle solver_;
    py::object matrix_, steering_min_, steering_max_, optimizer_;
    std::optional<Normalizer> normalizer_;
};

// SwerveDriveKinematics.to_module_states(speeds, current_angles)
py::list to_module_states(py::handle solver, py::handle speeds, py::handle current_angles) {
    require_list(current_angles, "current_angles");
    const Chassis chassis(speeds);
    py::list states;
    const RecordFactory make_state(names.swerve_module_state, own_state);
    const Py_ssize_t modules = PyNumber_AsSsize_t(get(solver, names.num_modules).ptr(), PyExc_OverflowError);
    if (modules == -1 && PyErr_Occurred()) throw_python_error();
    SolverView view(solver);

    for (Py_ssize_t i = 0; i < modules; ++i) {
        const kin::ContactVelocity velocity = module_velocity(view.matrix(), i, chassis);
        const double speed = kin::hypotenuse(velocity.vx, velocity.vy);
        if (speed < kin::kStoppedSpeed) {
            // A module that would barely move keeps the caller's angle object as it is.
            states.append(make_state(new_float(0.0), item_at(current_angles, i)));
            continue;
        }
        const double theta = std::atan2(velocity.vy, velocity.vx);
        view.optimizer();  // the callee is looked up before its arguments are read
        py::object current = item_at(current_angles, i);
        py::object lo = item_at(view.steering_min(), i);
        py::object hi = item_at(view.steering_max(), i);
        if (!view.native_optimizer()) {
            states.append(view.optimizer()(make_state(new_float(speed), new_float(theta)), current, lo, hi));
            continue;
        }
        const double current_value = real_argument(current, "_optimize", "current_angle");
        const double lo_value = real_argument(lo, "_optimize", "min_angle");
        const double hi_value = real_argument(hi, "_optimize", "max_angle");
        const kin::Steering steering =
            kin::optimize_steering(theta, current_value, lo_value, hi_value, view.normalizer());
        states.append(make_state(new_float(steering.reversed ? -speed : speed), new_float(steering.angle)));
    }
    return states;
}

py::list matrix_row(double first, double second, py::handle third) {
    py::list row;
    row.append(first);
    row.append(second);
    row.append(third);
    return row;
}

// SwerveDriveKinematics._build_ik_matrix(positions), static
py::list build_ik_matrix(py::object positions) {
    require_list(positions, "positions");
    py::list rows;
    // Indexed afresh each step: the host's list may change under a property read.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(positions.ptr()); ++k) {
        py::object position = item_at(positions, k);
        py::object minus_y = steal(PyNumber_Negative(get(position, names.y).ptr()));
        rows.append(matrix_row(1.0, 0.0, minus_y));
        rows.append(matrix_row(0.0, 1.0, get(position, names.x)));
    }
    return rows;
}

// SwerveDriveKinematics.__init__(positions, steering_min, steering_max)
void construct(py::object solver, py::object positions, py::object steering_min, py::object steering_max) {
    require_list(positions, "positions");
    require_list(steering_min, "steering_min");
    require_list(steering_max, "steering_max");
    py::object length = steal(PyLong_FromSsize_t(PyList_GET_SIZE(positions.ptr())));
    if (length.not_equal(solver.attr("NUM_MODULES"))) throw py::value_error("positions 长度须为 4");
    solver.attr("positions") = positions;
    solver.attr("steering_min") = steering_min;
    solver.attr("steering_max") = steering_max;
    solver.attr("_ik_matrix") = solver.attr("_build_ik_matrix")(positions);
}

// SwerveDriveKinematics.desaturate_wheel_speeds(states, max_speed), static
void desaturate_wheel_speeds(py::object states, py::object max_speed) {
    const double maximum = real_argument(max_speed, "desaturate_wheel_speeds", "max_speed");
    require_list(states, "states");
    double highest = 0.0;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(states.ptr()); ++k) {
        py::object speed = get(item_at(states, k), names.speed);
        const double magnitude = PyFloat_CheckExact(speed.ptr())
                                     ? std::fabs(PyFloat_AS_DOUBLE(speed.ptr()))
                                     : math_double(steal(PyNumber_Absolute(speed.ptr())));
        if (magnitude > highest) highest = magnitude;
    }
    if (!kin::needs_desaturation(highest, maximum)) return;
    const double scale = maximum / highest;
    py::object scale_object = new_float(scale);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(states.ptr()); ++k) {
        py::object state = item_at(states, k);
        py::object speed = get(state, names.speed);
        py::object scaled = PyFloat_CheckExact(speed.ptr())
                                ? new_float(PyFloat_AS_DOUBLE(speed.ptr()) * scale)
                                : steal(PyNumber_Multiply(speed.ptr(), scale_object.ptr()));
        if (PyObject_SetAttr(state.ptr(), names.speed, scaled.ptr()) < 0) throw_python_error();
    }
}

double normalize_angle(py::object angle) { return own_normalize(real_argument(angle, "normalize_angle", "angle")); }

py::list default_module_positions(py::object wheelbase, py::object track_width) {
    const double base = real_argument(wheelbase, "default_module_positions", "wheelbase");
    const double track = real_argument(track_width, "default_module_positions", "track_width");
    const RecordFactory make_position(names.module_position, own_position);
    py::list positions;
    for (const kin::ModuleXY &point : kin::default_layout(base, track))
        positions.append(make_position(new_float(point.x), new_float(point.y)));
    return positions;
}

// A mutable dataclass of float fields defaulting to 0.0: keyword or positional
// construction, field-wise equality within one class, repr, and no hash.
py::object value_record(const py::module_ &module, const char *name, std::initializer_list<const char *> fields,
                        OwnRecord *own = nullptr) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyFloat_Type));
    py::list field_specs;
    for (const char *field : fields)
        field_specs.append(py::make_tuple(field, float_type, dataclasses.attr("field")("default"_a = 0.0)));
    py::object record = dataclasses.attr("make_dataclass")(name, field_specs);
    record.attr("__module__") = module.attr("__name__");
    if (own) {
        own->record_class = record.inc_ref().ptr();
        own->init = get(record, names.init).release().ptr();
        own->first = intern(*fields.begin());
        own->second = intern(*(fields.begin() + 1));
    }
    return record;
}

void solver_class(const py::module_ &module) {
    using tesvan::support::Arguments;
    tesvan::support::PythonClass cls(module, "SwerveDriveKinematics", kSolverDoc);
    cls.attribute("NUM_MODULES", py::int_(4));
    cls.method("__init__", {{"self"}, {"positions"}, {"steering_min"}, {"steering_max"}},
               "Keep the module positions (a list of NUM_MODULES ModulePosition) and the per-module\n"
               "steering limits (lists, radians; read afresh at every call); build _ik_matrix.",
               tesvan::support::body_of(&construct));
    cls.method("to_module_states", {{"self"}, {"speeds"}, {"current_angles"}},
               "One SwerveModuleState (wheel speed, steering angle in radians) per module, in module order,\n"
               "for chassis speeds (vx, vy, omega) and the measured steering angles (a list, radians).",
               tesvan::support::body_of(&to_module_states));
    py::object optimize_method =
        cls.method("_optimize", {{"self"}, {"desired"}, {"current_angle"}, {"min_angle"}, {"max_angle"}},
                   "Forward or reversed wheel direction for one module, clamped to [min_angle, max_angle]\n"
                   "(radians), whichever costs less steering.",
                   tesvan::support::body_of(&optimize));
    own_optimize = PyInstanceMethod_Function(optimize_method.ptr());
    Py_INCREF(own_optimize);
    cls.static_method("desaturate_wheel_speeds", {{"states"}, {"max_speed"}},
                      "Scale the states' speeds in place so that none exceeds max_speed (when max_speed > 0).",
                      tesvan::support::body_of(&desaturate_wheel_speeds));
    cls.static_method("_build_ik_matrix", {{"positions"}},
                      "Rows [1.0, 0.0, -y] and [0.0, 1.0, x] for each position.",
                      tesvan::support::body_of(&build_ik_matrix));
    cls.create();
}

}  // namespace

TESVAN_MODULE(wheel_geometry, m) {
    self.bind(m);
    m.doc() =
        "Kinematics of a chassis with four swerve modules: the value records ChassisSpeeds,\n"
        "SwerveModuleState and ModulePosition, angle wrapping, the default module layout and the\n"
        "module-state solver SwerveDriveKinematics. Pure computation: no device, no file, no state.\n"
        "Chassis frame: x forward, y left; angles in radians from x towards y; lengths and speeds in\n"
        "one unit of the host's choice.\n\n"
        "Late-bound: the module's normalize_angle, SwerveModuleState and ModulePosition, and the\n"
        "solver's NUM_MODULES, _build_ik_matrix, _optimize, _ik_matrix and limit lists (read through\n"
        "the object), are looked up at every call.";
    intern_names();
    m.attr("ChassisSpeeds") = value_record(m, "ChassisSpeeds", {"vx", "vy", "omega"});
    m.attr("SwerveModuleState") = value_record(m, "SwerveModuleState", {"speed", "angle"}, &own_state);
    m.attr("ModulePosition") = value_record(m, "ModulePosition", {"x", "y"}, &own_position);

    tesvan::support::def_fast(m, "normalize_angle", {{"angle"}},
                              "The angle (radians) wrapped into [-pi, pi]: atan2(sin(angle), cos(angle)).",
                              tesvan::support::body_of(&normalize_angle));
    own_normalize_angle = py::object(m.attr("normalize_angle")).release().ptr();
    tesvan::support::def_fast(
        m, "default_module_positions", {{"wheelbase"}, {"track_width"}},
        "Four new ModulePosition records FL, FR, BL, BR at (+-wheelbase/2, +-track_width/2):\n"
        "wheelbase along x (front to back), track_width along y (left to right).",
        tesvan::support::body_of(&default_module_positions));
    solver_class(m);
}
