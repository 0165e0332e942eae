// vr_follow: the moving-average filter and the dual-arm IK solver.
//
// Both are plain Python classes (instances keep their attributes in __dict__,
// as the host expects to read and replace them) whose methods are C++. Array
// semantics at the boundary are NumPy's: where a method's result depends on
// NumPy's conversion, indexing or broadcasting rules, the NumPy operation
// itself is called; the per-cycle numerics (the IK iteration, the forward
// kinematics and the inverse dynamics) run in C++ on the very Pinocchio model
// and data that the solver's `model` and `data` attributes hold.
#include "bindings/vr_follow/bindings.hpp"

#include "bindings/vr_follow/common.hpp"
#include "kinematics/dual_arm_ik.hpp"
#include "kinematics/pinocchio_python.hpp"
#include "support/python_class.hpp"

namespace tesvan::vr_follow_binding {

namespace ik = tesvan::kinematics;

namespace {

constexpr const char *kDefaultLeftFrame = "korvel_left_link7_pico";
constexpr const char *kDefaultRightFrame = "korvel_right_link7_pico";
// A URDF with an ancestor directory of exactly this name is loaded with that directory's parent as
// the package directory. For /ws/src/korvel_description/urdf/korvel.urdf that is /ws/src.
constexpr const char *kDescriptionPackage = "korvel_description";

// ---------------------------------------------------------------------------
// WeightedMovingFilter

void filter_init(py::object filter, py::object weights, py::object dim) {
    // weights is converted first by np.array with float64, so input NumPy cannot turn into float64
    // raises there, before any attribute is set.
    py::object np = numpy();
    py::object given = np.attr(INTERNED("array"))(weights, "dtype"_a = np.attr(INTERNED("float64")));
    // A zero or non-finite sum would turn every average into NaN or inf.
    bool usable = false;
    py::object normalized;
    const std::vector<double> values = flat_values(given);
    if (all_finite(values.data(), values.size())) {
        const double total = float_value(np.attr(INTERNED("sum"))(given));
        usable = std::isfinite(total) && total != 0.0;
        // Even with a finite, non-zero total, a quotient can overflow. For weights [1e300, -1e300,
        // 1e-10] the total is 1e-10, and 1e300 / 1e-10 is inf, so those weights are refused.
        for (double value : values) usable = usable && std::isfinite(value / total);
        // The normalised weights are a new array, given / total, that sums to 1: [2, 1, 1] gives
        // [0.5, 0.25, 0.25].
        if (usable) normalized = given.attr(INTERNED("__truediv__"))(py::float_(total));
    }
    if (!usable) raise_value_error("WeightedMovingFilter weights must be finite and must not sum to zero");
    filter.attr(INTERNED("weights")) = normalized;
    // The window size is len() of the weights as passed, for example 4 for the solver's four
    // weights.
    filter.attr(INTERNED("window_size")) = py::len(weights);
    filter.attr(INTERNED("dim")) = dim;
    // The buffer holds samples oldest first, with the newest at the end, so weights[i] pairs with
    // buffer[-(i + 1)].
    filter.attr(INTERNED("buffer")) = py::list();
}

// The weighted average of the newest `window` samples, in C++ when every
// operand is a plain float64 vector of `dim` values; otherwise by NumPy's own
// operations (and so with NumPy's broadcasting and errors).
py::object weighted_average(py::handle weights, py::handle buffer, long long window, py::handle dim) {
    const py::ssize_t count = py::len(buffer);
    // The fast path needs an exact list buffer, an exact int dim, and 1-D contiguous float64
    // weights. Each of the newest window samples must also be a 1-D contiguous float64 array of
    // exactly dim values. If any test fails, the whole call takes the NumPy path.
    bool plain = PyList_CheckExact(buffer.ptr()) && PyLong_CheckExact(dim.ptr()) && is_plain_float64(weights);
    py::ssize_t length = 0;
    if (plain) {
        py::array w = py::reinterpret_borrow<py::array>(weights);
        length = PyLong_AsSsize_t(dim.ptr());
        if (length == -1 && PyErr_Occurred()) PyErr_Clear();  // beyond any size: NumPy's zeros will say so
        // Weights longer than the window pass this test; only their first window entries are used.
        plain = w.ndim() == 1 && (w.flags() & py::array::c_style) && w.size() >= window && length >= 0;
        for (long long i = 0; plain && i < window; ++i) {
            // i = 0 is the newest sample, at the end of the list.
            py::handle sample = PyList_GET_ITEM(buffer.ptr(), count - 1 - i);
            if (!is_plain_float64(sample)) {
                plain = false;
                break;
            }
            py::array a = py::reinterpret_borrow<py::array>(sample);
            plain = a.ndim() == 1 && a.size() == length && (a.flags() & py::array::c_style);
        }
    }
    if (plain) {
        // For example, with weights [0.4, 0.3, 0.2, 0.1] and newest-first samples [1], [2], [3],
        // [4], out[0] = 0.4 + 0.6 + 0.6 + 0.4 = 2.0.
        py::array_t<double> result(length);
        double *out = result.mutable_data();
        for (py::ssize_t j = 0; j < length; ++j) out[j] = 0.0;
        const auto *w = static_cast<const double *>(py::reinterpret_borrow<py::array>(weights).data());
        for (long long i = 0; i < window; ++i) {
            const auto *x = static_cast<const double *>(
                py::reinterpret_borrow<py::array>(PyList_GET_ITEM(buffer.ptr(), count - 1 - i)).data());
            for (py::ssize_t j = 0; j < length; ++j) {
                const double term = w[i] * x[j];  // NumPy forms weights[i] * sample first, then adds it
                out[j] = out[j] + term;
            }
        }
        return std::move(result);
    }
    // result += term, starting from np.zeros(dim). A term NumPy can broadcast into dim values is
    // accepted, and any mismatch raises NumPy's own error.
    py::object result = numpy().attr(INTERNED("zeros"))(dim);
    for (long long i = 0; i < window; ++i) {
        // The i-th weight times the i-th newest sample, using Python's negative indexing.
        py::object term = weights[py::int_(i)] * buffer[py::int_(-(i + 1))];
        PyObject *sum = PyNumber_InPlaceAdd(result.ptr(), term.ptr());
        if (!sum) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(sum);
    }
    return result;
}

py::object filter_filter(py::object filter, py::object data) {
    // The buffer keeps the converted float64 sample, not data itself.
    py::object sample = new_float64_array(data);
    py::object buffer = filter.attr(INTERNED("buffer"));
    py::object window_size = filter.attr(INTERNED("window_size"));
    if (PyList_CheckExact(buffer.ptr()) && PyLong_CheckExact(window_size.ptr())) {
        // The common case without a round trip through Python calls.
        if (PyList_Append(buffer.ptr(), sample.ptr()) != 0) throw py::error_already_set();
        const long long window = index_value(window_size);
        if (PyList_GET_SIZE(buffer.ptr()) > window && PyList_SetSlice(buffer.ptr(), 0, 1, nullptr) != 0)
            throw py::error_already_set();
        // Until the window is full, the caller gets data itself back unconverted, so a list stays
        // a list.
        if (PyList_GET_SIZE(buffer.ptr()) < window) return data;
        return weighted_average(filter.attr(INTERNED("weights")), buffer, window, filter.attr(INTERNED("dim")));
    }
    // A replaced buffer or a non-int window_size goes through Python calls, with the same steps
    // and comparisons.
    buffer.attr(INTERNED("append"))(sample);
    if (py::int_(py::len(buffer)) > window_size) buffer.attr(INTERNED("pop"))(0);
    if (py::int_(py::len(buffer)) < window_size) return data;
    return weighted_average(filter.attr(INTERNED("weights")), buffer, index_value(window_size),
                            filter.attr(INTERNED("dim")));
}

// A new list replaces the old one, so anything still holding the old buffer keeps its samples.
void filter_reset(py::object filter) { filter.attr(INTERNED("buffer")) = py::list(); }

// The class and its filter method as this module made them (see `filtered`).
PyTypeObject *filter_type = nullptr;
// Both stay null until define_filter_class has run; until then no filter is taken as plain.
PyObject *filter_method = nullptr;

bool has_instance_attribute(py::handle object, py::handle name) {
    // Looks only in the instance __dict__, so a filter set on the class does not count.
    // PyDict_GetItemWithError returns null both for a missing key and for an error, and the caller
    // tells them apart with PyErr_Occurred.
    PyObject **dict = _PyObject_GetDictPtr(object.ptr());
    return dict != nullptr && *dict != nullptr && PyDict_GetItemWithError(*dict, name.ptr()) != nullptr;
}

void define_filter_class(py::module_ &m) {
    tesvan::support::PythonClass cls(
        m, "WeightedMovingFilter", "Weighted moving average over the most recent samples (first weight on the newest).");
    cls.method("__init__", {{"self"}, {"weights"}, {"dim"}},
               "weights: numbers, the first for the newest sample; normalised to sum 1, their count is\n"
               "the window size. dim: the length of each sample. The window starts empty.",
               [](const tesvan::support::Arguments &a) {
                   filter_init(borrowed(a[0]), borrowed(a[1]), borrowed(a[2]));
                   return py::object(py::none());
               });
    cls.method("filter", {{"self"}, {"data"}},
               "Take one sample of dim numbers: the sample itself until the window is full, then the\n"
               "weighted average of the window as a new float64 array.",
               [](const tesvan::support::Arguments &a) { return filter_filter(borrowed(a[0]), borrowed(a[1])); });
    cls.method("reset", {{"self"}}, "Empty the window.", [](const tesvan::support::Arguments &a) {
        filter_reset(borrowed(a[0]));
        return py::object(py::none());
    });
    py::object created = cls.create();
    // The extra reference keeps the class alive for the life of the process, so filter_type stays
    // valid.
    filter_type = reinterpret_cast<PyTypeObject *>(created.inc_ref().ptr());
    // Borrowed from the class dict, which the class keeps alive. filtered compares it by identity
    // to detect a replaced filter method.
    filter_method = PyDict_GetItemWithError(filter_type->tp_dict, INTERNED("filter").ptr());
}

// ---------------------------------------------------------------------------
// KorvelIKSolver: what a call reads of the solver's attributes

// The C++ model and data behind the solver's `model` and `data`, tested to fit
// together; the Python objects are held for the duration of the call.
struct PinocchioObjects {
    // Holding the two Python objects keeps them alive while the raw model and data pointers are in
    // use.
    py::object model_object;
    py::object data_object;
    const ik::PinocchioModel *model = nullptr;
    ik::PinocchioData *data = nullptr;
    ik::ModelSizes sizes;
};

PinocchioObjects pinocchio_objects(py::handle solver) {
    PinocchioObjects objects;
    objects.model_object = solver.attr(INTERNED("model"));
    objects.data_object = solver.attr(INTERNED("data"));
    // A null from model_behind or data_behind is refused as the wrong type, with the object's type
    // name in the message.
    objects.model = ik::model_behind(objects.model_object.ptr());
    if (objects.model == nullptr)
        raise_type_error("KorvelIKSolver.model must be a pinocchio.Model, not " + type_name(objects.model_object));
    objects.data = ik::data_behind(objects.data_object.ptr());
    if (objects.data == nullptr)
        raise_type_error("KorvelIKSolver.data must be a pinocchio.Data, not " + type_name(objects.data_object));
    // checkData walks the whole model; the pair last found consistent is kept
    // (with references, so neither object can be replaced at its address) and
    // is not walked again while neither changes shape.
    static PyObject *checked_model = nullptr;
    static PyObject *checked_data = nullptr;
    static ik::ShapeFingerprint checked_shape{};
    // The fingerprint is taken on every call. data_fits runs only when the model object, the data
    // object or the fingerprint differs from the last pair checked.
    const ik::ShapeFingerprint shape = ik::shape_fingerprint(*objects.model, *objects.data);
    if (objects.model_object.ptr() != checked_model || objects.data_object.ptr() != checked_data ||
        shape != checked_shape) {
        if (!ik::data_fits(*objects.model, *objects.data))
            raise_value_error("KorvelIKSolver.data was not made by its model's createData()");
        // Py_XSETREF drops the references to the pair checked before, so at most one pair is held.
        Py_XSETREF(checked_model, objects.model_object.inc_ref().ptr());
        Py_XSETREF(checked_data, objects.data_object.inc_ref().ptr());
        checked_shape = shape;
    }
    objects.sizes = ik::model_sizes(*objects.model);
    return objects;
}

std::array<std::size_t, ik::kArmJoints> arm_indices(py::handle solver, py::handle attribute, const char *name,
                                                    std::size_t bound) {
    py::object values = solver.attr(attribute);
    // An exact int64 C-contiguous ndarray is read in place. Anything else goes through np.asarray,
    // where only signed or unsigned integer kinds pass, so [1.0, ...] or a bool array is refused
    // even when its values would fit.
    if (!(is_plain_ndarray(values) && py::array_t<std::int64_t>::check_(values) &&
          (py::reinterpret_borrow<py::array>(values).flags() & py::array::c_style))) {
        py::object np = numpy();
        py::array given = np.attr(INTERNED("asarray"))(values);
        const char kind = given.dtype().kind();
        if (kind != 'i' && kind != 'u')
            raise_value_error(std::string("KorvelIKSolver.") + name + " must hold integer indices");
        values = np.attr(INTERNED("ascontiguousarray"))(given, "dtype"_a = np.attr(INTERNED("int64")));
    }
    py::array indices = py::reinterpret_borrow<py::array>(values);
    // Only the element count is tested, so a 2 x 7 array is accepted and read in C order.
    if (static_cast<std::size_t>(indices.size()) != ik::kArmJoints)
        raise_value_error(std::string("KorvelIKSolver.") + name + " must hold 14 indices");
    const auto *data = static_cast<const std::int64_t *>(indices.data());
    std::array<std::size_t, ik::kArmJoints> result{};
    for (std::size_t i = 0; i < ik::kArmJoints; ++i) {
        const std::int64_t index = data[i];
        // Each index must lie in [0, bound), where bound is the model's nq for q indices and nv
        // for v indices.
        if (index < 0 || static_cast<unsigned long long>(index) >= bound)
            raise_value_error(std::string("KorvelIKSolver.") + name + " holds an index outside the model");
        result[i] = static_cast<std::size_t>(index);
    }
    return result;
}

std::size_t frame_index(py::handle solver, py::handle attribute, const char *name, std::size_t nframes) {
    const long long index = index_value(solver.attr(attribute));
    if (index < 0 || static_cast<unsigned long long>(index) >= nframes)
        raise_value_error(std::string("KorvelIKSolver.") + name + " is not a frame of the model");
    return static_cast<std::size_t>(index);
}

// Reads only the two frame ids; the forward kinematics and the error-Jacobian call need no more of
// the layout than this.
void read_frames(py::handle solver, const PinocchioObjects &objects, ik::ArmLayout &layout) {
    layout.left_frame = frame_index(solver, INTERNED("left_ee_id"), "left_ee_id", objects.sizes.nframes);
    layout.right_frame = frame_index(solver, INTERNED("right_ee_id"), "right_ee_id", objects.sizes.nframes);
}

// Everything the numerics read of the solver's layout attributes.
ik::ArmLayout arm_layout(py::handle solver, const PinocchioObjects &objects) {
    ik::ArmLayout layout;
    layout.q_indices = arm_indices(solver, INTERNED("arm_q_indices"), "arm_q_indices", objects.sizes.nq);
    layout.v_indices = arm_indices(solver, INTERNED("arm_v_indices"), "arm_v_indices", objects.sizes.nv);
    read_frames(solver, objects, layout);
    // _neutral_q must cover the whole model, nq values, because every full configuration is built
    // on it.
    layout.neutral_q = flat_values(solver.attr(INTERNED("_neutral_q")));
    if (layout.neutral_q.size() != objects.sizes.nq)
        raise_value_error("KorvelIKSolver._neutral_q must hold the model's nq values");
    return layout;
}

// 14 values, or one value for all 14 (as NumPy broadcasts it).
ik::ArmVector arm_values(const Float64Values &values, const char *what) {
    ik::ArmVector result{};
    // A 14-value source is copied, and a single value fills all 14, so q_lower = [-1.0] gives -1.0
    // for every joint. Any other count, such as 7, raises.
    if (values.size() == ik::kArmJoints) {
        std::copy(values.data(), values.data() + ik::kArmJoints, result.begin());
    } else if (values.size() == 1) {
        result.fill(values.data()[0]);
    } else {
        raise_value_error(std::string(what) + " must hold 14 values");
    }
    return result;
}

ik::RowWeights row_weights(py::handle solver) {
    // Read on every call, in this order: position_weight, then rotation_weight.
    return {float_value(solver.attr(INTERNED("position_weight"))),
            float_value(solver.attr(INTERNED("rotation_weight")))};
}

// A full configuration or velocity from the NumPy path, tested against the model.
std::vector<double> model_vector(py::handle vector, std::size_t size, const char *what) {
    std::vector<double> values = flat_values(vector);
    // For example, a _neutral_q of the wrong length makes every built configuration the wrong
    // length, and it is caught here before the C++ numerics index it.
    if (values.size() != size) raise_value_error(std::string(what) + " does not fit the model");
    return values;
}

// ---------------------------------------------------------------------------
// KorvelIKSolver: construction and the small operations

py::object build_robot_wrapper(py::object urdf_path) {
    // Only a str passes here. __init__ hands over str(urdf_path), so a path object given to the
    // constructor arrives as text.
    if (!PyUnicode_Check(urdf_path.ptr())) raise_incorrect_type("urdf_path", "str", urdf_path);
    // resolve() makes the path absolute and follows symbolic links before the ancestors are
    // searched.
    py::object resolved = MODULE_ATTR("Path")(urdf_path).attr(INTERNED("resolve"))();
    py::object package_dir = py::none();
    // parents runs from the nearest ancestor outward, so the innermost directory named
    // korvel_description is the one used.
    for (py::handle parent : resolved.attr(INTERNED("parents"))) {
        if (py::object(parent.attr(INTERNED("name"))).equal(py::str(kDescriptionPackage))) {
            package_dir = parent.attr(INTERNED("parent"));
            break;
        }
    }
    py::object robot_wrapper = MODULE_ATTR("RobotWrapper");
    py::str description(resolved);
    if (!package_dir.is_none()) {
        try {
            // If this load raises an Exception subclass, the load is retried without the package
            // directory. Other BaseExceptions, such as KeyboardInterrupt, are rethrown.
            return robot_wrapper.attr(INTERNED("BuildFromURDF"))(description, py::str(package_dir));
        } catch (py::error_already_set &error) {
            // Without the package directory the loader may still succeed (the
            // kinematic model needs no mesh); that outcome decides.
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    // Reached when there is no package ancestor or the first try failed; an error here propagates.
    return robot_wrapper.attr(INTERNED("BuildFromURDF"))(description);
}

// Fixes the order of every 14-value arm vector: korvel_left_joint1 to 7, then korvel_right_joint1
// to 7.
py::list arm_joint_names() {
    py::list names;
    for (const char *side : {"left", "right"})
        for (int joint = 1; joint <= 7; ++joint)
            names.append("korvel_" + std::string(side) + "_joint" + std::to_string(joint));
    return names;
}

void solver_init(py::object solver, py::object urdf_path, py::object left_ee_frame, py::object right_ee_frame) {
    py::object np = numpy();
    solver.attr(INTERNED("urdf_path")) = py::str(urdf_path);
    solver.attr(INTERNED("left_ee_frame")) = left_ee_frame;
    solver.attr(INTERNED("right_ee_frame")) = right_ee_frame;

    // Called through the instance, so a subclass that overrides _build_robot_wrapper is used.
    solver.attr(INTERNED("robot")) = solver.attr(INTERNED("_build_robot_wrapper"))(solver.attr(INTERNED("urdf_path")));
    py::object model = solver.attr(INTERNED("robot")).attr(INTERNED("model"));
    solver.attr(INTERNED("model")) = model;
    solver.attr(INTERNED("data")) = model.attr(INTERNED("createData"))();

    py::list names = arm_joint_names();
    solver.attr(INTERNED("arm_joint_names")) = names;
    py::list joint_ids;
    py::list q_indices;
    py::list v_indices;
    for (py::handle name : names) {
        if (!py::bool_(model.attr(INTERNED("existJointName"))(name)))
            raise_value_error("the robot model has no joint '" + name.cast<std::string>() + "'");
        py::object joint_id = model.attr(INTERNED("getJointId"))(name);
        // Every arm joint is written as one configuration and one velocity entry.
        py::object nq_joint = model.attr(INTERNED("nqs"))[joint_id];
        py::object nv_joint = model.attr(INTERNED("nvs"))[joint_id];
        // A joint with two configuration entries, such as Pinocchio's unbounded revolute joint, is
        // refused, because each arm joint takes a single slot in q and in v.
        if (!nq_joint.equal(py::int_(1)) || !nv_joint.equal(py::int_(1)))
            raise_value_error("arm joint '" + name.cast<std::string>() +
                              "' must have one configuration entry and one velocity entry");
        joint_ids.append(joint_id);
        // idx_qs and idx_vs give each joint's position within the full q and v.
        q_indices.append(model.attr(INTERNED("idx_qs"))[joint_id]);
        v_indices.append(model.attr(INTERNED("idx_vs"))[joint_id]);
    }
    solver.attr(INTERNED("arm_joint_ids")) = joint_ids;
    solver.attr(INTERNED("arm_q_indices")) =
        np.attr(INTERNED("array"))(q_indices, "dtype"_a = np.attr(INTERNED("int64")));
    solver.attr(INTERNED("arm_v_indices")) =
        np.attr(INTERNED("array"))(v_indices, "dtype"_a = np.attr(INTERNED("int64")));
    // nq here is the arm joint count, 14, not the model's nq. It sizes both filters, and solve_ik
    // compares current_q's length with it.
    solver.attr(INTERNED("nq")) = py::len(names);

    // Both frames are checked before either id is read, so an unknown name raises ValueError
    // naming that frame.
    for (const char *frame_argument : {"left_ee_frame", "right_ee_frame"}) {
        py::object frame = solver.attr(frame_argument);
        if (!py::bool_(model.attr(INTERNED("existFrame"))(frame)))
            raise_value_error("the robot model has no frame '" + py::str(frame).cast<std::string>() + "'");
    }
    solver.attr(INTERNED("left_ee_id")) = model.attr(INTERNED("getFrameId"))(solver.attr(INTERNED("left_ee_frame")));
    solver.attr(INTERNED("right_ee_id")) = model.attr(INTERNED("getFrameId"))(solver.attr(INTERNED("right_ee_frame")));

    py::object float64 = np.attr(INTERNED("float64"));
    py::object neutral = MODULE_ATTR("pin").attr(INTERNED("neutral"))(model);
    solver.attr(INTERNED("_neutral_q")) = np.attr(INTERNED("asarray"))(neutral, "dtype"_a = float64);
    solver.attr(INTERNED("_zero_v")) = np.attr(INTERNED("zeros"))(model.attr(INTERNED("nv")), "dtype"_a = float64);
    py::object arm_q = solver.attr(INTERNED("arm_q_indices"));
    // Indexing with the arm index array selects the 14 arm limits, in arm order.
    solver.attr(INTERNED("q_lower")) =
        np.attr(INTERNED("asarray"))(model.attr(INTERNED("lowerPositionLimit"))[arm_q], "dtype"_a = float64);
    solver.attr(INTERNED("q_upper")) =
        np.attr(INTERNED("asarray"))(model.attr(INTERNED("upperPositionLimit"))[arm_q], "dtype"_a = float64);

    // Solver constants kept as attributes and read again on every solve_ik call, so the host may
    // change them between calls.
    solver.attr(INTERNED("max_iterations")) = 30;
    solver.attr(INTERNED("position_weight")) = 50.0;
    solver.attr(INTERNED("rotation_weight")) = 1.0;
    solver.attr(INTERNED("damping")) = 0.0001;
    solver.attr(INTERNED("step_size")) = 0.5;
    solver.attr(INTERNED("error_tolerance")) = 0.0001;

    py::object filter_class = MODULE_ATTR("WeightedMovingFilter");
    for (const char *filter_name : {"q_filter", "tauff_filter"})
        solver.attr(filter_name) = filter_class("weights"_a = py::list(py::make_tuple(0.4, 0.3, 0.2, 0.1)),
                                                "dim"_a = solver.attr(INTERNED("nq")));
    // q_last starts at the arm entries of the neutral configuration.
    solver.attr(INTERNED("q_last")) = solver.attr(INTERNED("_neutral_q"))[arm_q].attr(INTERNED("copy"))();
}

py::object build_full_configuration(py::object solver, py::object q_arm) {
    py::object np = numpy();
    // Copied so that _neutral_q itself is never written. The assignment follows NumPy's rules: a
    // scalar q_arm fills all 14 arm entries, and a length NumPy cannot broadcast raises.
    py::object q_full = solver.attr(INTERNED("_neutral_q")).attr(INTERNED("copy"))();
    q_full[solver.attr(INTERNED("arm_q_indices"))] =
        np.attr(INTERNED("asarray"))(q_arm, "dtype"_a = np.attr(INTERNED("float64")));
    return q_full;
}

py::object build_full_velocity(py::object solver, py::object dq_arm) {
    py::object np = numpy();
    py::object v_full = solver.attr(INTERNED("_zero_v")).attr(INTERNED("copy"))();
    // With dq_arm None, every velocity stays zero.
    if (!dq_arm.is_none())
        v_full[solver.attr(INTERNED("arm_v_indices"))] =
            np.attr(INTERNED("asarray"))(dq_arm, "dtype"_a = np.attr(INTERNED("float64")));
    return v_full;
}

py::object se3_object(const ik::Transform &transform) {
    // new_se3 returns a new reference, or null with a Python error set.
    PyObject *se3 = ik::new_se3(transform);
    if (se3 == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(se3);
}

py::object to_se3(py::object transform) { return se3_object(transform_of(matrix_values(transform))); }


py::tuple get_end_effector_transforms(py::object solver, py::object q_arm) {
    // With q_arm None, the forward kinematics uses q_last. The result is the pair (left, right).
    py::object q = q_arm.is_none() ? solver.attr(INTERNED("q_last")) : q_arm;
    py::object flat = flattened_float64(q);
    py::object q_full_object = build_full_configuration(solver, flat);
    PinocchioObjects objects = pinocchio_objects(solver);
    ik::ArmLayout layout;
    read_frames(solver, objects, layout);
    // The NumPy-built configuration must hold the model's nq values before the C++ kinematics
    // reads it.
    const std::vector<double> q_full = model_vector(q_full_object, objects.sizes.nq, "the full configuration");
    const auto transforms = ik::end_effector_transforms(*objects.model, *objects.data, layout, q_full);
    return py::make_tuple(homogeneous_matrix(transforms[0]), homogeneous_matrix(transforms[1]));
}

// Calls reset on whatever objects q_filter and tauff_filter hold, then sets q_last to a new copy
// of the neutral arm entries.
void solver_reset(py::object solver) {
    solver.attr(INTERNED("q_filter")).attr(INTERNED("reset"))();
    solver.attr(INTERNED("tauff_filter")).attr(INTERNED("reset"))();
    solver.attr(INTERNED("q_last")) =
        solver.attr(INTERNED("_neutral_q"))[solver.attr(INTERNED("arm_q_indices"))].attr(INTERNED("copy"))();
}

ik::Transform target_of(py::handle target, const char *name) {
    ik::Transform transform;
    // Only a pinocchio.SE3 is taken here, unlike solve_ik, which takes matrices.
    if (!ik::transform_behind(target.ptr(), transform))
        raise_type_error(std::string(name) + " must be a pinocchio.SE3, not " + type_name(target));
    return transform;
}

// Both targets are checked before the model is read. The layout gets only v indices and frames,
// because NumPy applies the q indices in build_full_configuration. The error and Jacobian come
// back as new arrays, weighted by the current position_weight and rotation_weight.
py::tuple weighted_error_and_jacobian(py::object solver, py::object q_arm, py::object left_target,
                                      py::object right_target) {
    py::object q_full_object = build_full_configuration(solver, q_arm);
    const std::array<ik::Transform, 2> targets = {target_of(left_target, "left_target"),
                                                  target_of(right_target, "right_target")};
    PinocchioObjects objects = pinocchio_objects(solver);
    ik::ArmLayout layout;
    layout.v_indices = arm_indices(solver, INTERNED("arm_v_indices"), "arm_v_indices", objects.sizes.nv);
    read_frames(solver, objects, layout);
    const std::vector<double> q_full = model_vector(q_full_object, objects.sizes.nq, "the full configuration");
    const ik::WeightedPose pose =
        ik::weighted_error_and_jacobian(*objects.model, *objects.data, layout, q_full, targets, row_weights(solver));
    return py::make_tuple(new_vector(pose.error.data(), ik::kPoseRows),
                          new_matrix(pose.jacobian.data(), ik::kPoseRows, ik::kArmJoints));
}

// ---------------------------------------------------------------------------
// KorvelIKSolver.solve_ik

// filter(values) of the given filter attribute, as a new flat float64 vector.
py::object filtered(py::handle solver, py::handle filter_attribute, py::object values) {
    py::object filter = solver.attr(filter_attribute);
    // A plain WeightedMovingFilter is served without the round trip through
    // Python's call machinery; anything else (a subclass, a replaced method, a
    // filter of another kind) is called as Python would call it.
    const bool plain = Py_TYPE(filter.ptr()) == filter_type &&
                       PyDict_GetItemWithError(filter_type->tp_dict, INTERNED("filter").ptr()) == filter_method &&
                       !has_instance_attribute(filter, INTERNED("filter"));
    // PyDict_GetItemWithError may have returned null because of an error. That error is raised
    // here rather than taken as a missing method.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object result = plain ? filter_filter(filter, std::move(values)) : filter.attr(INTERNED("filter"))(values);
    // Drops this function's reference to values. A filter returns data itself until its window
    // fills, and the reference-count test below must then see result as the only holder.
    values = py::object();
    // A flat float64 array that owns its data and that nothing else references
    // is already what flattening would copy it into.
    if (is_plain_float64(result) && Py_REFCNT(result.ptr()) == 1) {
        py::array array = py::reinterpret_borrow<py::array>(result);
        if (array.ndim() == 1 && array.owndata() && (array.flags() & py::array::c_style)) return result;
    }
    return flattened_float64(result);
}

ik::Transform wrist_target(py::handle wrist, const char *name) {
    // Non-finite entries are refused before anything changes: the solve would
    // carry them into every joint target.
    const std::array<double, 16> values = matrix_values(wrist);
    if (!all_finite(values.data(), values.size()))
        raise_value_error(std::string(name) + " holds a value that is not finite");
    return transform_of(values);
}

// Every input that can be refused is read and checked first: the start point, the targets, the
// model, the layout, the velocity and the settings. Only then does it solve, filter the joint
// solution into q_last, and filter the torques computed at that filtered configuration.
py::tuple solve_ik(py::object solver, py::object left_wrist, py::object right_wrist, py::object current_q,
                   py::object current_dq) {
    // Everything that can be refused is refused before the filters or q_last change.
    ik::ArmVector start{};
    bool start_given = false;
    if (!current_q.is_none()) {
        const Float64Values measured(current_q);
        // current_q is used only when its length equals the solver's nq attribute. Any other
        // length, such as 7 values, is ignored without an error, and q_last becomes the start.
        // Finiteness is checked only when current_q is used.
        if (py::int_(measured.size()).equal(solver.attr(INTERNED("nq")))) {
            if (!all_finite(measured.data(), measured.size()))
                raise_value_error("current_q holds a value that is not finite");
            start = arm_values(measured, "current_q");
            start_given = true;
        }
    }
    // q_last may hold 14 values, or a single value that fills all 14.
    if (!start_given) start = arm_values(Float64Values(solver.attr(INTERNED("q_last"))), "KorvelIKSolver.q_last");

    // The wrists are checked after the start point, so a non-finite current_q is reported before a
    // bad wrist.
    const std::array<ik::Transform, 2> targets = {wrist_target(left_wrist, "left_wrist"),
                                                  wrist_target(right_wrist, "right_wrist")};

    // The model and layout are read after the inputs, and the layout checks every arm index
    // against the model.
    PinocchioObjects objects = pinocchio_objects(solver);
    const ik::ArmLayout layout = arm_layout(solver, objects);
    // The velocity is built now, not after the solve, so that a current_dq of
    // the wrong size or with a non-finite value cannot fail after the joint
    // filter has taken its sample.
    const std::vector<double> v_full =
        model_vector(current_dq.is_none() ? solver.attr(INTERNED("_zero_v")) : build_full_velocity(solver, current_dq),
                     objects.sizes.nv, "current_dq");
    // The NumPy path broadcasts a scalar current_dq into all 14 arm entries. The built vector must
    // then hold the model's nv values, all finite.
    if (!all_finite(v_full.data(), v_full.size())) raise_value_error("current_dq holds a value that is not finite");

    ik::SolveSettings settings;
    settings.max_iterations = index_value(solver.attr(INTERNED("max_iterations")));
    settings.weights = row_weights(solver);
    settings.damping = float_value(solver.attr(INTERNED("damping")));
    settings.step_size = float_value(solver.attr(INTERNED("step_size")));
    settings.error_tolerance = float_value(solver.attr(INTERNED("error_tolerance")));
    // q_lower and q_upper may each be a single value applied to every joint.
    settings.lower = arm_values(Float64Values(solver.attr(INTERNED("q_lower"))), "KorvelIKSolver.q_lower");
    settings.upper = arm_values(Float64Values(solver.attr(INTERNED("q_upper"))), "KorvelIKSolver.q_upper");

    const ik::SolveOutcome outcome = ik::solve(*objects.model, *objects.data, layout, settings, start, targets);
    // Raised before either filter takes a sample, so a failed solve leaves q_last and both windows
    // unchanged.
    if (!outcome.finite)
        raise_value_error("the IK iteration produced a value that is not finite; no joint target was made");

    // q_last becomes the filtered solution, not the raw one, so a later call without current_q
    // starts from it.
    py::object q_arm = filtered(solver, INTERNED("q_filter"), new_vector(outcome.q.data(), ik::kArmJoints));
    solver.attr(INTERNED("q_last")) = array_copy(q_arm);  // q_arm is a flat float64 array: its copy()

    const Float64Values solution(q_arm);
    // A filter result of 14 values is expanded in C++. Any other result takes the NumPy path,
    // where build_full_configuration broadcasts it and model_vector checks its size.
    const std::vector<double> q_full =
        solution.size() == ik::kArmJoints
            ? ik::full_configuration(layout, arm_values(solution, "q_arm"))
            : model_vector(build_full_configuration(solver, q_arm), objects.sizes.nq, "the full configuration");
    // Torques are computed at the filtered configuration, with the velocity built before the
    // solve.
    const ik::ArmVector torques = ik::arm_torques(*objects.model, *objects.data, layout, q_full, v_full);
    py::object tau_arm = filtered(solver, INTERNED("tauff_filter"), new_vector(torques.data(), ik::kArmJoints));
    return py::make_tuple(q_arm, tau_arm);
}

void define_solver_class(py::module_ &m) {
    using tesvan::support::Arguments;
    tesvan::support::PythonClass cls(
        m, "KorvelIKSolver",
        "Damped least-squares IK of both 7-joint arms together, on the Pinocchio model of a URDF.\n\n"
        "Arm vectors hold 14 values: left joints 1-7, then right joints 1-7 (radians). Transforms\n"
        "are 4x4 homogeneous float64 arrays in the model's world frame (its root link), metres.");
    cls.method("__init__",
               {{"self"},
                {"urdf_path"},
                {"left_ee_frame", py::str(kDefaultLeftFrame)},
                {"right_ee_frame", py::str(kDefaultRightFrame)}},
               "urdf_path: the robot description (a str or path). left_ee_frame, right_ee_frame: the\n"
               "model frames solved for. Loads the model (fixed base) and sets up the arm joint indices,\n"
               "limits, solver constants and the two output filters.",
               [](const Arguments &a) {
                   solver_init(borrowed(a[0]), borrowed(a[1]), borrowed(a[2]), borrowed(a[3]));
                   return py::object(py::none());
               });
    cls.static_method("_build_robot_wrapper", {{"urdf_path"}},
                      "Load the description, with the package directory of its korvel_description ancestor when "
                      "there is one.",
                      [](const Arguments &a) { return build_robot_wrapper(borrowed(a[0])); });
    cls.static_method("_to_se3", {{"transform"}},
                      "A pinocchio.SE3 of a 4x4 homogeneous matrix (or 16 numbers row by row); the bottom row\n"
                      "is not read.",
                      [](const Arguments &a) { return to_se3(borrowed(a[0])); });
    cls.method("get_end_effector_transforms", {{"self"}, {"q_arm", py::none()}},
               "Forward kinematics of both end effectors at q_arm, the 14 arm joint positions (None:\n"
               "q_last): (left, right), two 4x4 homogeneous float64 arrays.",
               [](const Arguments &a) {
                   return py::object(get_end_effector_transforms(borrowed(a[0]), borrowed(a[1])));
               });
    cls.method("reset", {{"self"}}, "Empty both filters and return q_last to neutral.", [](const Arguments &a) {
        solver_reset(borrowed(a[0]));
        return py::object(py::none());
    });
    cls.method("_build_full_configuration", {{"self"}, {"q_arm"}},
               "The whole-model configuration: a copy of _neutral_q with the 14 arm entries from q_arm.",
               [](const Arguments &a) { return build_full_configuration(borrowed(a[0]), borrowed(a[1])); });
    cls.method("_build_full_velocity", {{"self"}, {"dq_arm", py::none()}},
               "The whole-model velocity: zeros, with the 14 arm entries from dq_arm when it is given.",
               [](const Arguments &a) { return build_full_velocity(borrowed(a[0]), borrowed(a[1])); });
    cls.method("_weighted_error_and_jacobian", {{"self"}, {"q_arm"}, {"left_target"}, {"right_target"}},
               "q_arm: 14 arm joint positions; left_target, right_target: pinocchio.SE3. Returns (error,\n"
               "jacobian): the weighted pose error of both end effectors, 12 values (left linear, left\n"
               "angular, right linear, right angular), and its Jacobian, 12 x 14.",
               [](const Arguments &a) {
                   return py::object(
                       weighted_error_and_jacobian(borrowed(a[0]), borrowed(a[1]), borrowed(a[2]), borrowed(a[3])));
               });
    cls.method("solve_ik",
               {{"self"}, {"left_wrist"}, {"right_wrist"}, {"current_q", py::none()}, {"current_dq", py::none()}},
               "Solve both arms together for their end-effector targets.\n\n"
               "left_wrist, right_wrist: 4x4 homogeneous transforms (NumPy arrays, or 16 numbers row by\n"
               "row) of the left and right end-effector frames in the model's world frame, metres.\n"
               "current_q: the 14 measured arm joint positions, the start point (None, or not 14\n"
               "values: q_last). current_dq: the 14 joint velocities, used for the feed-forward torque\n"
               "only (None: zeros). Returns (q_arm, tau_arm), two float64 arrays of 14: the filtered\n"
               "joint solution (radians) and the filtered feed-forward torques (Nm).",
               [](const Arguments &a) {
                   return py::object(
                       solve_ik(borrowed(a[0]), borrowed(a[1]), borrowed(a[2]), borrowed(a[3]), borrowed(a[4])));
               });
    cls.create();
}


}  // namespace

// Entry points of this file; each defines one class on m.
void define_weighted_moving_filter(py::module_ &m) { define_filter_class(m); }
void define_korvel_ik_solver(py::module_ &m) { define_solver_class(m); }

}  // namespace tesvan::vr_follow_binding
