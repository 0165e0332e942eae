// joint_limits: the joint motors' configuration loader. JointLimits reads the
// motor and direction configuration files once and answers each motor's
// limit ranges, direction multipliers and component motor lists.
//
// JointLimits is an ordinary class (built with `type`) whose methods are C++
// functions: instances keep their state in their __dict__, so a host may
// replace `config` or `direction_config`, and the methods find each other
// and the attributes through the instance at call time, as Python code does.
#include <pybind11/pybind11.h>

#include <iterator>
#include <string>
#include <utility>

#include "config/motor_tables.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/python_class.hpp"
#include "support/package_errors.hpp"
#include "support/python_output.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace tables = tesvan::config;
using tesvan::support::print_line;
using tesvan::support::truthy;

namespace {

tesvan::support::ModuleRef self_module;

// An interned text made on first use and kept for the life of the process.
class Key {
public:
    explicit constexpr Key(const char *text) : text_(text) {}
    py::handle get() {
        if (!object_) {
            object_ = PyUnicode_InternFromString(text_);
            if (!object_) throw py::error_already_set();
        }
        return object_;
    }

private:
    const char *text_;
    PyObject *object_ = nullptr;
};

Key key_arm{tables::kArm};
Key key_left{tables::kLeft};
Key key_right{tables::kRight};
Key key_motors{"motors"};
Key key_default{"default"};
Key key_min{"min"};
Key key_max{"max"};
Key key_position{"position"};
Key key_velocity{"velocity"};
Key key_torque{"torque"};
Key key_kp{"kp"};
Key key_kd{"kd"};
Key key_default_number{tables::kDefaultConfigNumber};

// ---- Python operations as the loader's look-ups use them ----

// mapping.get(key, fallback); exact dicts take the direct path.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return mapping.attr("get")(key, fallback);
}

py::object get_or_none(py::handle mapping, py::handle key) { return get_or(mapping, key, py::none()); }

// container[key]
py::object item(py::handle container, py::handle key) {
    PyObject *value = PyObject_GetItem(container.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

bool equals(py::handle value, Key &text) {
    int result = PyObject_RichCompareBool(value.ptr(), text.get().ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool contains(py::handle container, py::handle value) {
    int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Inserts values into a message the way an f-string does.
template <typename... Values>
py::str message(const char *templ, Values &&...values) {
    return py::str(templ).format(std::forward<Values>(values)...);
}

// Raises `instance`; `context` (the error being handled, if any) becomes its
// __context__, so a traceback still shows what went wrong underneath.
[[noreturn]] void raise_instance(const py::object &instance, py::handle context = py::handle()) {
    if (context) PyException_SetContext(instance.ptr(), context.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(instance.ptr())), instance.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_config_error(py::handle path, const py::str &text, py::handle context = py::handle()) {
    raise_instance(self_module.attr("ConfigFileError")(path, text), context);
}

[[noreturn]] void raise_value_error(const py::str &text) {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

// ---- fixed tables as fresh host mappings ----

py::dict sub_mapping(py::dict &parent, const char *name) {
    py::str key(name);
    if (!parent.contains(key)) parent[key] = py::dict();
    return parent[key];
}

py::dict new_model_map() {
    py::dict map;
    for (const auto &row : tables::kModelMap) {
        py::dict section = sub_mapping(map, row.component);
        if (row.side) section = sub_mapping(section, row.side);
        section[py::str(row.number)] = py::str(row.model);
    }
    return map;
}

py::dict new_default_direction_config() {
    py::dict document;
    for (const auto &defaults : tables::kDefaultDirections) {
        py::dict section = sub_mapping(document, defaults.component);
        if (defaults.side) section = sub_mapping(section, defaults.side);
        for (int number = 1; number <= defaults.count; ++number)
            section[py::str(tables::direction_key(std::to_string(number)))] = py::float_(defaults.multiplier);
    }
    return document;
}

py::dict new_chassis_wheel_map() {
    py::dict map;
    for (const auto &wheel : tables::kChassisWheels)
        map[py::str(wheel.position)] = py::dict("steering"_a = wheel.steering, "drive"_a = wheel.drive);
    return map;
}

// ---- configuration files ----

struct FileLocation {
    py::object config_dir;
    py::object full_path;
};

// The package's `config` directory beside `_lib`, joined with the given name
// (an absolute name stands alone). Worked out on every call from __file__.
FileLocation locate(py::handle file_name) {
    py::object path = self_module.attr("os").attr("path");
    py::object current_dir = path.attr("dirname")(path.attr("abspath")(self_module.attr("__file__")));
    py::object parent_dir = path.attr("dirname")(current_dir);
    py::object config_dir = path.attr("join")(parent_dir, "config");
    py::object full_path = path.attr("join")(config_dir, file_name);
    return {config_dir, full_path};
}

// Parses the file as one YAML document with the safe loader (plain data only;
// object tags are refused). The file is closed whatever happens.
py::object read_document(py::handle full_path) {
    py::object file = py::module_::import("builtins").attr("open")(full_path, "r", "encoding"_a = "utf-8");
    py::object document;
    try {
        document = self_module.attr("yaml").attr("safe_load")(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return document;
}

enum class ReadFailure { kNone, kNotFound, kParse, kOther };

// One configuration file, located and read. A failure to open or parse it is
// recorded with its error for the loader to report; errors that are not ours
// to handle (KeyboardInterrupt and the like) pass through.
struct ReadOutcome {
    FileLocation where;
    py::object document;
    ReadFailure failure = ReadFailure::kNone;
    py::object error;
};

ReadOutcome read_config_file(py::handle file_name) {
    ReadOutcome outcome;
    outcome.where = locate(file_name);
    try {
        outcome.document = read_document(outcome.where.full_path);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_FileNotFoundError))
            outcome.failure = ReadFailure::kNotFound;
        else if (error.matches(self_module.attr("yaml").attr("YAMLError")))
            outcome.failure = ReadFailure::kParse;
        else if (error.matches(PyExc_Exception))
            outcome.failure = ReadFailure::kOther;
        else
            throw;
        outcome.error = error.value();
    }
    return outcome;
}

py::object load_config(py::object self) {
    ReadOutcome read = read_config_file(self.attr("config_file_path"));
    const py::object &full_path = read.where.full_path;
    switch (read.failure) {
        case ReadFailure::kNone: break;
        case ReadFailure::kNotFound:
            raise_config_error(full_path, message("配置文件未找到。请确保文件存在于: {}", read.where.config_dir),
                               read.error);
        case ReadFailure::kParse:
            raise_config_error(full_path, message("YAML 解析错误: {}", read.error), read.error);
        case ReadFailure::kOther:
            raise_config_error(full_path, message("加载配置文件时发生未知错误: {}", read.error), read.error);
    }
    if (read.document.is_none()) raise_config_error(full_path, py::str("配置文件为空或格式错误"));
    return read.document;
}

py::object load_direction_config(py::object self) {
    ReadOutcome read = read_config_file(self.attr("direction_config_file_path"));
    switch (read.failure) {
        case ReadFailure::kNone:
            if (!read.document.is_none()) return read.document;
            print_line(message("警告: 方向配置文件 {} 为空，将使用默认配置", read.where.full_path));
            break;
        case ReadFailure::kNotFound:
            print_line(message("警告: 方向配置文件 {} 未找到，将使用默认配置", read.where.full_path));
            break;
        case ReadFailure::kParse:
            print_line(message("警告: 解析方向配置文件出错: {}，将使用默认配置", read.error));
            break;
        case ReadFailure::kOther:
            print_line(message("警告: 加载方向配置文件时发生错误: {}，将使用默认配置", read.error));
            break;
    }
    return self.attr("_get_default_direction_config")();
}

void init(py::object self, py::object config_file_path, py::object direction_config_file_path) {
    self.attr("config_file_path") = std::move(config_file_path);
    self.attr("direction_config_file_path") = std::move(direction_config_file_path);
    self.attr("config") = self.attr("_load_config")();
    self.attr("direction_config") = self.attr("_load_direction_config")();
    self.attr("motor_dict") = new_model_map();
}

// ---- motor resolution and limits ----

py::tuple parse_motor_id(py::object self, py::object motor_id, py::object component_type, py::object side) {
    py::object number = PyUnicode_Check(motor_id.ptr()) ? motor_id : py::str(motor_id);
    py::str separator(":");
    int composite = PyUnicode_Contains(number.ptr(), separator.ptr());
    if (composite < 0) throw py::error_already_set();
    if (composite) {
        PyObject *split = PyUnicode_Split(number.ptr(), separator.ptr(), -1);
        if (!split) throw py::error_already_set();
        auto fields = py::reinterpret_steal<py::list>(split);
        if (fields.size() == 3) {
            component_type = fields[0];
            side = fields[1];
            number = fields[2];
        } else if (fields.size() == 2) {
            component_type = fields[0];
            number = fields[1];
        } else {
            raise_value_error(message("无效的复合ID格式: {}", motor_id));
        }
    }
    if (component_type.is_none())
        raise_value_error(message("无法确定电机 {} 的部件类型。请使用复合ID格式 (如 'arm:left:1', 'head:1') 或指定 "
                                  "component_type 参数",
                                  motor_id));
    py::object motor_dict = self.attr("motor_dict");
    if (!contains(motor_dict, component_type))
        raise_value_error(message("无效的部件类型: {}。支持的类型: {}", component_type,
                                  py::list(motor_dict.attr("keys")())));
    if (equals(component_type, key_arm)) {
        if (side.is_none())
            raise_value_error(py::str("对于arm部件，必须指定side参数 ('left' 或 'right')。请使用复合ID格式 (如 "
                                      "'arm:left:1') 或指定 side 参数"));
        if (!equals(side, key_left) && !equals(side, key_right))
            raise_value_error(message("无效的side参数: {}。必须是 'left' 或 'right'", side));
    } else {
        side = py::none();
    }
    return py::make_tuple(component_type, number, side);
}

// a, b, c = values, with the interpreter's own unpacking errors.
void unpack3(py::handle values, py::object &first, py::object &second, py::object &third) {
    py::object *targets[] = {&first, &second, &third};
    py::iterator it = py::iter(values);
    int count = 0;
    for (; count < 3 && it != py::iterator::sentinel(); ++it)
        *targets[count++] = py::reinterpret_borrow<py::object>(*it);
    if (count < 3) raise_value_error(message("not enough values to unpack (expected 3, got {})", count));
    if (it != py::iterator::sentinel()) raise_value_error(py::str("too many values to unpack (expected 3)"));
}

// The default configuration, or none when the file gives none.
py::object default_config(py::handle config) { return get_or_none(config, key_default.get()); }

// The configuration stored under `model` in `motors`, or none.
py::object model_config(py::handle config, py::handle model) {
    return get_or_none(get_or(config, key_motors.get(), py::dict()), model);
}

// How the messages name what was asked for: a model name the caller gave, or
// the model that the model map holds for a motor number.
constexpr const char *kModelName = "电机型号";
constexpr const char *kModelOfNumber = "电机类型";

// The default configuration in place of `model`'s, with a warning when `warn`;
// ConfigFileError when the file has no default either.
py::object default_or_error(py::handle self, py::handle config, const char *kind, py::handle model, bool warn) {
    py::object fallback = default_config(config);
    if (fallback.is_none())
        raise_config_error(self.attr("config_file_path"),
                           message("未找到{} {} 的配置，且默认配置也不存在", kind, model));
    if (warn) print_line(message("警告: {} {} 未找到配置，使用默认配置", kind, model));
    return fallback;
}

py::object get_motor_config(py::object self, py::object motor_id, py::object component_type, py::object side,
                            py::object motor_model) {
    py::object config = self.attr("config");
    if (config.is_none()) raise_config_error(self.attr("config_file_path"), py::str("电机配置未加载或加载失败"));

    // A model name alone picks the configuration; the motor id is not consulted.
    if (!motor_model.is_none()) {
        py::object found = model_config(config, motor_model);
        if (!found.is_none()) return found;
        return default_or_error(self, config, kModelName, motor_model, true);
    }
    if (motor_id.is_none()) raise_value_error(py::str("必须提供 motor_id 或 motor_model 参数"));

    py::object component, number, resolved_side;
    unpack3(self.attr("_parse_motor_id")(motor_id, component_type, side), component, number, resolved_side);

    py::object motor_dict = self.attr("motor_dict");
    py::object models = equals(component, key_arm) ? item(item(motor_dict, key_arm.get()), resolved_side)
                                                   : item(motor_dict, component);
    py::object model = get_or_none(models, number);
    if (model.is_none()) {
        if (!equals(number, key_default_number))
            raise_instance(self_module.attr("InvalidMotorIDError")(
                motor_id, "valid_range"_a = message("{} 部件的有效ID", component)));
        return default_or_error(self, config, kModelOfNumber, model, false);  // 127: by design, no warning
    }
    py::object found = model_config(config, model);
    if (!found.is_none()) return found;
    return default_or_error(self, config, kModelOfNumber, model, true);
}

// What a missing key of a limit read becomes: the prefix, then the key as the
// KeyError shows it ('max').
[[noreturn]] void raise_missing_key(py::handle self, const char *prefix, py::error_already_set &error) {
    raise_config_error(self.attr("config_file_path"), message("{}{}", prefix, error.value()), error.value());
}

struct LimitGetter {
    const char *name;
    Key *entry;
    const char *missing_prefix;
};

LimitGetter position_getter{"get_position_limits", &key_position, "电机配置缺少位置限制字段: "};
LimitGetter torque_getter{"get_torque_limits", &key_torque, "电机配置缺少扭矩限制字段: "};
LimitGetter velocity_getter{"get_velocity_limits", &key_velocity, "电机配置缺少速度限制字段: "};
LimitGetter kp_getter{"get_kp_limits", &key_kp, "电机配置缺少KP限制字段: "};
LimitGetter kd_getter{"get_kd_limits", &key_kd, "电机配置缺少KD限制字段: "};

py::tuple limit_pair(const LimitGetter &getter, py::object self, py::object motor_id, py::object component_type,
                     py::object side, py::object motor_model) {
    py::object motor_config = self.attr("get_motor_config")(motor_id, component_type, side, motor_model);
    try {
        py::object low = item(item(motor_config, getter.entry->get()), key_min.get());
        py::object high = item(item(motor_config, getter.entry->get()), key_max.get());
        return py::make_tuple(low, high);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        raise_missing_key(self, getter.missing_prefix, error);
    }
}

py::dict get_all_limits(py::object self, py::object motor_id, py::object component_type, py::object side,
                        py::object motor_model) {
    static const std::pair<const char *, Key *> order[] = {
        {"P_MIN", &key_position}, {"P_MAX", &key_position}, {"T_MIN", &key_torque}, {"T_MAX", &key_torque},
        {"V_MIN", &key_velocity}, {"V_MAX", &key_velocity}, {"KP_MIN", &key_kp},   {"KP_MAX", &key_kp},
        {"KD_MIN", &key_kd},      {"KD_MAX", &key_kd},
    };
    py::object motor_config = self.attr("get_motor_config")(motor_id, component_type, side, motor_model);
    py::dict limits;
    try {
        bool take_min = true;
        for (const auto &[name, entry] : order) {
            limits[name] = item(item(motor_config, entry->get()), (take_min ? key_min : key_max).get());
            take_min = !take_min;
        }
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        raise_missing_key(self, "电机配置缺少必要字段: ", error);
    }
    return limits;
}

// ---- direction multipliers and component tables ----

py::dict default_multipliers(py::object /*self*/, py::object component_type, py::object side, py::object motor_ids) {
    py::dict multipliers;
    for (py::handle motor_id : py::iter(motor_ids)) {
        const bool mirrored = equals(component_type, key_arm) && equals(side, key_left);
        multipliers[motor_id] = py::float_(mirrored ? tables::kLeftArmMultiplier : tables::kPlainMultiplier);
    }
    return multipliers;
}

py::list default_direction_ids(py::handle component_type) {
    static Key names[] = {Key{tables::kDirectionMotorCounts[0].component},
                          Key{tables::kDirectionMotorCounts[1].component},
                          Key{tables::kDirectionMotorCounts[2].component}};
    static_assert(std::size(names) == tables::kDirectionMotorCounts.size());
    py::list ids;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (!equals(component_type, names[i])) continue;
        for (int number = 1; number <= tables::kDirectionMotorCounts[i].count; ++number) ids.append(number);
        break;
    }
    return ids;
}

py::object get_direction_multipliers(py::object self, py::object component_type, py::object side,
                                     py::object motor_ids) {
    if (motor_ids.is_none()) motor_ids = default_direction_ids(component_type);
    py::object direction_config = self.attr("direction_config");
    if (direction_config.is_none()) return self.attr("_get_default_multipliers")(component_type, side, motor_ids);

    py::object section;
    if (equals(component_type, key_arm)) {
        if (side.is_none()) raise_value_error(py::str("对于arm部件，必须指定side参数 ('left' 或 'right')"));
        section = get_or(get_or(direction_config, key_arm.get(), py::dict()), side, py::dict());
    } else {
        section = get_or(direction_config, component_type, py::dict());
    }
    if (!truthy(section)) {
        print_line(message("警告: 方向配置中未找到 '{}:{}'，使用默认配置", component_type, side));
        return self.attr("_get_default_multipliers")(component_type, side, motor_ids);
    }
    py::dict multipliers;
    py::float_ unlisted(tables::kUnlistedMultiplier);
    for (py::handle motor_id : py::iter(motor_ids))
        multipliers[motor_id] = get_or(section, message("motor_{}", motor_id), unlisted);
    return multipliers;
}

py::list key_list(py::handle mapping) { return py::list(mapping.attr("keys")()); }

py::list get_component_motor_ids(py::object self, py::object component_type, py::object side) {
    py::object motor_dict = self.attr("motor_dict");
    if (equals(component_type, key_arm)) {
        py::object arm = item(motor_dict, key_arm.get());
        if (equals(side, key_left)) return key_list(item(arm, key_left.get()));
        if (equals(side, key_right)) return key_list(item(arm, key_right.get()));
        py::list both = key_list(item(arm, key_left.get()));
        for (py::handle number : key_list(item(arm, key_right.get()))) both.append(number);
        return both;
    }
    if (contains(motor_dict, component_type)) return key_list(item(motor_dict, component_type));
    return py::list();
}

py::object get_chassis_wheel_motors(py::object /*self*/, py::object wheel_position) {
    return get_or(new_chassis_wheel_map(), wheel_position, py::dict());
}

// ---- the class ----

py::object make_init(const py::module_ &m) {
    return tesvan::support::instance_method(tesvan::support::make_fast(
        m, "__init__", "JointLimits.__init__",
        {{"self"}, {"config_file_path", py::str("motor_config.yaml")},
         {"direction_config_file_path", py::str("direction_config.yaml")}},
        "Read the motor configuration file (required) and the direction configuration file\n"
        "(optional: a warning and the built-in multipliers without it).",
        [](const tesvan::support::Arguments &a) -> py::object {
            init(py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]),
                 py::reinterpret_borrow<py::object>(a[2]));
            return py::none();
        }));
}

template <typename Function, typename... Extra>
void def_method(py::object &cls, const char *name, Function &&function, const Extra &...extra) {
    cls.attr(name) = py::cpp_function(std::forward<Function>(function), py::name(name), py::is_method(cls),
                                      py::sibling(py::getattr(cls, name, py::none())), extra...);
}

void def_limit_getter(py::object &cls, const LimitGetter &getter, const char *doc) {
    def_method(
        cls, getter.name,
        [&getter](py::object self, py::object motor_id, py::object component_type, py::object side,
                  py::object motor_model) {
            return limit_pair(getter, std::move(self), std::move(motor_id), std::move(component_type),
                              std::move(side), std::move(motor_model));
        },
        "motor_id"_a = py::none(), "component_type"_a = py::none(), "side"_a = py::none(),
        "motor_model"_a = py::none(), doc);
}

py::object make_joint_limits_class(const py::module_ &m) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "JointLimits";
    body["__doc__"] =
        "Loader of the joint motors' configuration: limit ranges per motor model, direction\n"
        "multipliers and component motor lists, read once from the package's config directory.";
    body["COMPONENT_ARM"] = tables::kArm;
    body["COMPONENT_HEAD"] = tables::kHead;
    body["COMPONENT_CHASSIS"] = tables::kChassis;
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "JointLimits", py::tuple(), body);

    cls.attr("__init__") = make_init(m);
    def_method(cls, "_load_config", &load_config, "The parsed motor configuration document.");
    def_method(cls, "_load_direction_config", &load_direction_config,
               "The parsed direction configuration document, or the built-in one.");
    def_method(
        cls, "_get_default_direction_config", [](py::object) { return new_default_direction_config(); },
        "A new built-in direction configuration.");
    def_method(cls, "_parse_motor_id", &parse_motor_id, "motor_id"_a, "component_type"_a = py::none(),
               "side"_a = py::none(), "Resolve a selector into (component_type, motor_id_str, side).");
    def_method(cls, "get_motor_config", &get_motor_config, "motor_id"_a = py::none(),
               "component_type"_a = py::none(), "side"_a = py::none(), "motor_model"_a = py::none(),
               "The motor configuration mapping of a motor or model (the stored mapping itself).");
    def_limit_getter(cls, position_getter, "(min, max) position in rad.");
    def_limit_getter(cls, torque_getter, "(min, max) torque in N·m.");
    def_limit_getter(cls, velocity_getter, "(min, max) velocity in rad/s.");
    def_limit_getter(cls, kp_getter, "(min, max) Kp gain.");
    def_limit_getter(cls, kd_getter, "(min, max) Kd gain.");
    def_method(cls, "get_all_limits", &get_all_limits, "motor_id"_a = py::none(), "component_type"_a = py::none(),
               "side"_a = py::none(), "motor_model"_a = py::none(),
               "All ten range bounds: P_MIN, P_MAX, T_MIN, T_MAX, V_MIN, V_MAX, KP_MIN, KP_MAX, KD_MIN, KD_MAX.");
    def_method(cls, "get_direction_multipliers", &get_direction_multipliers, "component_type"_a,
               "side"_a = py::none(), "motor_ids"_a = py::none(),
               "Direction multiplier of each motor id of a component.");
    def_method(cls, "_get_default_multipliers", &default_multipliers, "component_type"_a, "side"_a, "motor_ids"_a,
               "Built-in multipliers: -1.0 on the left arm, 1.0 elsewhere.");
    def_method(cls, "get_component_motor_ids", &get_component_motor_ids, "component_type"_a,
               "side"_a = py::none(), "Motor numbers (texts) of a component, both arms without a side.");
    def_method(cls, "get_chassis_wheel_motors", &get_chassis_wheel_motors, "wheel_position"_a,
               "{'steering': ..., 'drive': ...} motor numbers of one wheel, or {}.");
    return cls;
}

}  // namespace

TESVAN_MODULE(joint_limits, m) {
    self_module.bind(m);
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("yaml") = py::module_::import("yaml");
    tesvan::support::bind_package_errors(m, {"ConfigFileError", "InvalidMotorIDError"});
    m.attr("JointLimits") = make_joint_limits_class(m);
}
