// vr_follow: the records that carry VR poses, per-cycle inputs and results
// between the host, the teleoperation core and its facade, and the
// teleoperation configuration.
//
// The field records are Python dataclasses (fields in declared order, by
// position or by name, stored unchanged; field-wise equality; repr). The
// facade's input and result and the configuration are plain classes whose
// constructors set their attributes in a fixed order.
#include "bindings/vr_follow/bindings.hpp"
#include "bindings/vr_follow/common.hpp"
#include "support/numbers.hpp"
#include "support/python_class.hpp"

namespace tesvan::vr_follow_binding {

namespace {

using tesvan::support::Arguments;
using tesvan::support::as_double;

struct Field {
    const char *name;
    py::object type;
    py::object default_value = py::object();  // empty: required
};

// The fields' declared types as objects, not text: typing.get_type_hints and
// dataclasses.fields then name them without the module holding `Sequence`,
// `Optional` or `np` under names of its own.
struct Types {
    // Members are initialised in declaration order, and this list relies on it: typing is ready
    // before optional() uses it for optional_text, real before floats, and array before
    // optional_array. The module must already hold an attribute np, whose ndarray becomes the
    // array type; without it construction raises AttributeError.
    explicit Types(const py::module_ &m)
        : typing(py::module_::import("typing")),
          real(builtin(&PyFloat_Type)),
          truth(builtin(&PyBool_Type)),
          optional_text(optional(builtin(&PyUnicode_Type))),
          floats(typing.attr("Sequence")[real]),
          array(m.attr("np").attr("ndarray")),
          optional_array(optional(array)) {}

    // typing.Optional[type]
    py::object optional(py::handle type) const { return typing.attr("Optional")[type]; }

    const py::module_ typing;
    const py::object real, truth, optional_text;
    const py::object floats;  // typing.Sequence[float]
    const py::object array, optional_array;

private:
    // Takes a new reference to a static built-in type such as float, so the member owns it like
    // any other py::object.
    static py::object builtin(PyTypeObject *type) {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
    }
};

// Builds a dataclass called name whose fields keep the order of fields. Each field goes in as
// (name, type) or, with a default, as (name, type, dataclasses.field(default=...)), and the class
// is added to m. The docstring enters through the class namespace. __module__ and __qualname__ are
// then set, so the class names this module and its plain name rather than whatever make_dataclass
// chose.
void field_record(py::module_ &m, const char *name, const char *doc, std::initializer_list<Field> fields) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::list specs;
    for (const Field &field : fields) {
        // For example, RelativePose's timestamp gets field(default=0.0) and may be left out, while
        // position has no default and may not.
        if (field.default_value)
            specs.append(py::make_tuple(field.name, field.type,
                                        dataclasses.attr("field")("default"_a = field.default_value)));
        else
            specs.append(py::make_tuple(field.name, field.type));
    }
    py::object record =
        dataclasses.attr("make_dataclass")(name, specs, "namespace"_a = py::dict("__doc__"_a = doc));
    record.attr("__module__") = m.attr("__name__");
    record.attr("__qualname__") = name;
    m.add_object(name, record);
}

py::object none() { return py::none(); }
py::object no() { return py::bool_(false); }

// The grip and trigger values of a legacy input frame: numbers as floats; text
// is refused even when it spells a number.
py::object frame_float(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return borrowed(value);
    return py::float_(as_double(value));
}

// Registers TeleopInputFrame as a plain class whose __init__ takes all seven values, none of them
// with a default.
void teleop_input_frame(py::module_ &m) {
    tesvan::support::PythonClass cls(m, "TeleopInputFrame",
                                     "The facade's input of one relative control cycle: both hand poses, grips and "
                                     "triggers.");
    cls.method("__init__",
               {{"self"},
                {"left_pose"},
                {"right_pose"},
                {"left_grip"},
                {"right_grip"},
                {"left_trigger"},
                {"right_trigger"},
                {"is_full_speed"}},
               "left_pose, right_pose: RelativePose or None, kept unchanged. The grips and triggers are\n"
               "stored as floats (text is refused), is_full_speed by its truth value.",
               [](const Arguments &a) {
                   // Everything is converted before anything is stored.
                   py::object converted[4];
                   // a[3] to a[6] are left_grip, right_grip, left_trigger and right_trigger, so
                   // converted[0..3] keep that order. A refused value raises here, before the
                   // frame has any attribute.
                   for (std::size_t i = 0; i < 4; ++i) converted[i] = frame_float(a[3 + i]);
                   // PyObject_IsTrue returns -1 when the value's __bool__ or __len__ raises. That
                   // error propagates while the frame is still untouched.
                   const int full_speed = PyObject_IsTrue(a[7].ptr());
                   if (full_speed < 0) throw py::error_already_set();
                   py::handle frame = a[0];
                   // The poses are stored as given, with no type check.
                   frame.attr("left_pose") = a[1];
                   frame.attr("right_pose") = a[2];
                   frame.attr("left_grip") = converted[0];
                   frame.attr("right_grip") = converted[1];
                   frame.attr("left_trigger") = converted[2];
                   frame.attr("right_trigger") = converted[3];
                   // Stored as exactly True or False, so is_full_speed=1 reads back as True.
                   frame.attr("is_full_speed") = py::bool_(full_speed != 0);
                   return none();
               });
    cls.create();
}

void teleop_step_result(py::module_ &m) {
    tesvan::support::PythonClass cls(m, "TeleopStepResult",
                                     "The facade's result of one control cycle: per-arm publish flags and commands, "
                                     "target transforms and status.");
    // Each instance gets its own new command lists, so appending to one result's command never
    // shows in another.
    cls.method("__init__", {{"self"}}, "Nothing to publish, empty commands, no error.", [](const Arguments &a) {
        py::handle result = a[0];
        result.attr("waiting_for_poses") = no();
        result.attr("should_publish_left") = no();
        result.attr("should_publish_right") = no();
        result.attr("left_command") = py::list();
        result.attr("right_command") = py::list();
        result.attr("ik_time_ms") = py::float_(0.0);
        result.attr("error") = none();
        // All six transform attributes start as None.
        for (const char *name : {"left_target_transform", "right_target_transform", "left_current_transform",
                                 "right_current_transform", "left_link4_target", "right_link4_target"})
            result.attr(name) = none();
        return none();
    });
    cls.create();
}

// ---------------------------------------------------------------------------
// TeleopConfig

enum class Kind { Text, Truth, Float, Integer, Array };

// One TeleopConfig setting. The table's order is the order of __init__'s parameters after self,
// and teleop_config_init reads argument 1 + i for entry i. Inserting an entry therefore shifts
// every later argument with it.
struct Setting {
    const char *name;
    Kind kind;
    py::object default_value;  // for arrays: the nested list of the default
};

// A list of lists of Python floats, row by row, from which an array default is made.
py::object nested(std::initializer_list<std::initializer_list<double>> rows) {
    py::list matrix;
    for (const auto &row : rows) {
        py::list values;
        for (double value : row) values.append(value);
        matrix.append(values);
    }
    return std::move(matrix);
}

py::object vector_of(std::initializer_list<double> values) {
    py::list list;
    for (double value : values) list.append(value);
    return std::move(list);
}

// Kept for the life of the process: never destroyed, so no Python object is
// released after the interpreter has finalised.
const std::vector<Setting> &settings() {
    // Built once, on the first call, which must come while the interpreter is running because it
    // creates Python objects. axis and identity are each shared by two entries; they are only
    // read, as the source of new arrays.
    static const std::vector<Setting> &table = *[] {
        const py::object axis = nested({{0.0, 0.0, -1.0}, {-1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}});
        const py::object identity = nested({{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}});
        return new std::vector<Setting>{
            {"urdf_path", Kind::Text, py::object()},
            {"constraint_mode", Kind::Text, py::str("joint")},
            {"use_link4_ext", Kind::Truth, py::bool_(true)},
            {"grip_threshold", Kind::Float, py::float_(0.5)},
            {"slow_max_step_deg", Kind::Float, py::float_(3.0)},
            {"fast_max_step_deg", Kind::Float, py::float_(0.0)},
            {"resync_threshold_deg", Kind::Float, py::float_(5.0)},
            {"ik_iterations", Kind::Integer, py::int_(3)},
            {"sync_joint_states_each_cycle", Kind::Truth, py::bool_(true)},
            {"joint3_regularization_weight", Kind::Float, py::float_(0.05)},
            {"joint4_regularization_weight", Kind::Float, py::float_(0.12)},
            {"link4_task_weight", Kind::Float, py::float_(0.25)},
            {"joint_regularization_weight", Kind::Float, py::float_(0.2)},
            {"print_performance", Kind::Truth, py::bool_(false)},
            {"enable_placo_viewer", Kind::Truth, py::bool_(false)},
            {"body_anchor_offset", Kind::Array, vector_of({0.0, -0.18, 0.08})},
            {"position_scale_xyz", Kind::Array, vector_of({1.0, 1.0, 0.9})},
            {"left_axis_matrix", Kind::Array, axis},
            {"right_axis_matrix", Kind::Array, axis},
            {"left_orientation_matrix", Kind::Array, identity},
            {"right_orientation_matrix", Kind::Array, identity},
            {"stream_timeout_sec", Kind::Float, py::float_(0.3)},
        };
    }();
    return table;
}

// int(value) for a number (truncation toward zero); anything else is refused.
py::object integer_setting(const char *name, py::handle value) {
    // Any int, including bool and int subclasses, is kept as the same object. A float, an object
    // with __index__, or one with __float__ is passed on to int(): 3.9 gives 3 and -3.9 gives -3,
    // while NaN raises ValueError and an infinity raises OverflowError. A str fails the number
    // test, so "3" is refused.
    if (PyLong_Check(value.ptr())) return borrowed(value);
    const bool number = PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                        (Py_TYPE(value.ptr())->tp_as_number && Py_TYPE(value.ptr())->tp_as_number->nb_float);
    if (!number) raise_incorrect_type(name, "int", value);
    PyObject *integer = PyNumber_Long(value.ptr());
    if (!integer) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(integer);
}

// Validates every setting before setting any attribute, so a failing call leaves an existing
// instance as it was. The passes run by kind, not by position. If urdf_path is 5 and
// grip_threshold is "x", the error raised is grip_threshold's, because the conversions run before
// the text checks.
void teleop_config_init(const Arguments &a) {
    const std::vector<Setting> &table = settings();
    const std::size_t count = table.size();
    std::vector<py::object> stored(count);
    // Conversions in parameter order, then the text checks; nothing is stored
    // before every setting has passed.
    for (std::size_t i = 0; i < count; ++i) {
        py::handle value = a[1 + i];
        switch (table[i].kind) {
        case Kind::Truth: {
            const int truth = PyObject_IsTrue(value.ptr());
            if (truth < 0) throw py::error_already_set();
            stored[i] = py::bool_(truth != 0);
            break;
        }
        case Kind::Float:
            stored[i] = frame_float(value);
            break;
        case Kind::Integer:
            stored[i] = integer_setting(table[i].name, value);
            break;
        // Text and Array settings are handled by the later passes.
        default:
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].kind != Kind::Text) continue;
        py::handle value = a[1 + i];
        // PyUnicode_Check also accepts str subclasses, and the value is stored as the same object.
        if (!PyUnicode_Check(value.ptr())) raise_incorrect_type(table[i].name, "str", value);
        stored[i] = borrowed(value);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].kind != Kind::Array) continue;
        py::handle value = a[1 + i];
        // A float64 array is kept itself (shared with the caller); anything
        // else becomes a new one; a default is new for every configuration.
        stored[i] = value.is_none() ? new_float64_array(table[i].default_value) : py::object(float64_array(value));
    }
    // Attributes are assigned in table order, only after all three passes have succeeded.
    for (std::size_t i = 0; i < count; ++i) a[0].attr(table[i].name) = stored[i];
}

void teleop_config(py::module_ &m) {
    tesvan::support::PythonClass cls(m, "TeleopConfig",
                                     "Configuration of the teleoperation core and its facade.");
    // Array settings get None as their signature default, so that teleop_config_init builds a
    // fresh array each time. Every other setting passes the table's own object as its default;
    // where one is given it is an immutable str, bool, float or int.
    std::vector<tesvan::support::Parameter> parameters{{"self"}};
    for (const Setting &setting : settings())
        parameters.push_back({setting.name, setting.kind == Kind::Array ? py::object(py::none())
                                                                         : setting.default_value});
    cls.method("__init__", std::move(parameters),
               "Convert and check the settings: urdf_path and constraint_mode must be str; angles in\n"
               "degrees, stream_timeout_sec in seconds. The arrays (3-vectors and 3x3 matrices) become\n"
               "float64 arrays; one left out (None) takes its default.",
               [](const Arguments &a) {
                   teleop_config_init(a);
                   return none();
               });
    cls.create();
}

}  // namespace

// Types reads m.np, so that attribute must exist before this runs. PoseInput is registered before
// its Optional type is taken from m, because both frame records use that type.
void define_records_before_config(py::module_ &m) {
    const Types t(m);
    const py::object zero = py::float_(0.0);
    field_record(m, "RelativePose",
                 "A hand pose from the VR side, already a delta pose: position (3 floats, metres),\n"
                 "orientation_xyzw (quaternion x, y, z, w), timestamp (monotonic seconds; 0.0: none).",
                 {{"position", t.floats}, {"orientation_xyzw", t.floats}, {"timestamp", t.real, zero}});
    field_record(m, "PoseInput",
                 "A pose sample as the teleoperation core takes it: position (float64 array of 3, metres),\n"
                 "orientation_xyzw (quaternion x, y, z, w), timestamp (seconds of the monotonic clock;\n"
                 "0.0 or below: never fresh).",
                 {{"position", t.array}, {"orientation_xyzw", t.floats}, {"timestamp", t.real}});
    // Optional[PoseInput], the type of every pose field in the two frame records below.
    const py::object pose = t.optional(m.attr("PoseInput"));
    teleop_input_frame(m);
    field_record(m, "RelativeTeleopInputFrame",
                 "The core's input of one relative control cycle: both hand delta poses (PoseInput or\n"
                 "None), grips and triggers (the triggers are not read).",
                 {{"left_pose", pose},
                  {"right_pose", pose},
                  {"left_grip", t.real},
                  {"right_grip", t.real},
                  {"left_trigger", t.real},
                  {"right_trigger", t.real}});
    field_record(m, "AbsoluteTeleopInputFrame",
                 "The core's input of one absolute control cycle: head and hand poses in the VR tracking\n"
                 "frame (PoseInput or None), grips, triggers and mode_selected (the core reads neither the\n"
                 "triggers nor mode_selected; PinocchioVrFollow.update_absolute_mode selects the mode).",
                 {{"head_pose", pose},
                  {"left_pose", pose},
                  {"right_pose", pose},
                  {"left_grip", t.real},
                  {"right_grip", t.real},
                  {"left_trigger", t.real},
                  {"right_trigger", t.real},
                  {"mode_selected", t.truth}});
}

void define_teleop_config(py::module_ &m) { teleop_config(m); }

// Every VrFollowStepResult field has a default, so VrFollowStepResult() needs no arguments. Its
// defaults, None and False, are immutable and shared by all instances.
void define_records_after_config(py::module_ &m) {
    teleop_step_result(m);
    const Types t(m);
    const py::object nothing = py::none();
    const py::object off = py::bool_(false);
    field_record(m, "VrFollowStepResult",
                 "The result of one step of the teleoperation core: target_q holds the 14 joint targets\n"
                 "(radians, left joints 1-7 then right joints 1-7) or None; the target transforms are 4x4\n"
                 "homogeneous arrays or None.",
                 {{"active_mode", t.optional_text, nothing},
                  {"target_q", t.optional_array, nothing},
                  {"left_active", t.truth, off},
                  {"right_active", t.truth, off},
                  {"waiting_for_joint_states", t.truth, off},
                  {"calibration_required", t.truth, off},
                  {"error", t.optional_text, nothing},
                  {"left_target_transform", t.optional_array, nothing},
                  {"right_target_transform", t.optional_array, nothing}});
}

}  // namespace tesvan::vr_follow_binding
