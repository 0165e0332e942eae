// joint_limits: the joint motors' configuration loader. JointLimits reads the
// motor and direction configuration files once and answers each motor's
// limit ranges, direction multipliers and component motor lists.
//
// JointLimits is an ordinary class (built with `type`) whose methods are C++
// functions: instances keep their state in their __dict__, so a host may
// replace `config` or `direction_config`, and the methods find each other
// and the attributes through the instance at call time, as Python code does.
//
// The limit getters run five times per MIT command of every joint in every
// control cycle. They read the instance's attributes afresh on each call and
// keep nothing between calls; what they skip is the call protocol: while the
// method found on the instance is still the class's own, its C++ body runs
// directly (an override in a subclass or on the instance is called instead).
#include <pybind11/pybind11.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "config/motor_tables.hpp"
#include "support/fast_call.hpp"
#include "support/joint_limits_access.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/package_errors.hpp"
#include "support/python_class.hpp"
#include "support/python_output.hpp"
#include "support/unpacking.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace tables = tesvan::config;
using tesvan::support::Arguments;
using tesvan::support::call;
using tesvan::support::call_method;
using tesvan::support::get_attr;
using tesvan::support::is_own_method;
using tesvan::support::Name;
using tesvan::support::print_line;
using tesvan::support::truthy;

namespace {

tesvan::support::ModuleRef self_module;

const Name key_arm{tables::kArm};
const Name key_left{tables::kLeft};
const Name key_right{tables::kRight};
const Name key_motors{"motors"};
const Name key_default{"default"};
const Name key_min{"min"};
const Name key_max{"max"};
const Name key_default_number{tables::kDefaultConfigNumber};
const Name key_separator{":"};

// Instance attributes and methods, looked up on every call.
const Name attr_config{"config"};
const Name attr_config_file_path{"config_file_path"};
const Name attr_motor_dict{"motor_dict"};
const Name attr_get_motor_config{"get_motor_config"};
const Name attr_parse_motor_id{"_parse_motor_id"};
const Name attr_get{"get"};

// The class attributes of the methods that others call through the instance,
// held for the life of the process so that an identity compare with what a
// look-up finds stays sound.
PyObject *own_get_motor_config = nullptr;
PyObject *own_parse_motor_id = nullptr;

// ---- Python operations as the loader's look-ups use them ----

py::object borrow(PyObject *value) { return py::reinterpret_borrow<py::object>(value); }

// mapping.get(key, fallback); exact dicts take the direct path.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return call_method(mapping, attr_get, {key, fallback});
}

py::object get_or_none(py::handle mapping, py::handle key) { return get_or(mapping, key, py::none()); }

// mapping.get(key, {}); the empty mapping is made only where it is needed.
py::object get_or_empty(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::dict();
    }
    return call_method(mapping, attr_get, {key, py::dict()});
}

// container[key]; a key missing from an exact dict is left to the generic
// path, which raises the interpreter's own KeyError.
py::object item(py::handle container, py::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject *value = PyDict_GetItemWithError(container.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject *value = PyObject_GetItem(container.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

bool equals(py::handle value, const Name &text) {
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

// Keys as interned texts: equal to any other "arm" or "5", and found by
// identity when the look-ups use the interned names.
py::str interned(const char *text) {
    PyObject *value = PyUnicode_InternFromString(text);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(value);
}

py::dict sub_mapping(py::dict &parent, const char *name) {
    py::str key = interned(name);
    if (!parent.contains(key)) parent[key] = py::dict();
    return parent[key];
}

py::dict new_model_map() {
    py::dict map;
    for (const auto &row : tables::kModelMap) {
        py::dict section = sub_mapping(map, row.component);
        if (row.side) section = sub_mapping(section, row.side);
        section[interned(row.number)] = interned(row.model);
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

// The four selector arguments as the caller gave them.
struct Selector {
    py::handle motor_id, component_type, side, motor_model;
};

// What _parse_motor_id answers: (component_type, motor_id_str, side).
struct ResolvedMotor {
    py::object component_type, number, side;
};

// The motor number as text: the id itself when it is text, else str(motor_id).
// The texts of the small numbers that hosts pass are made once (formatting an
// int is a good part of a look-up); they equal what str() would give.
py::object number_text(py::handle motor_id) {
    if (PyUnicode_Check(motor_id.ptr())) return borrow(motor_id.ptr());
    if (PyLong_CheckExact(motor_id.ptr())) {
        static PyObject *texts[256] = {};
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(motor_id.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && value >= 0 && value < static_cast<long>(std::size(texts))) {
            PyObject *&text = texts[value];
            if (!text) {
                text = PyUnicode_FromFormat("%ld", value);
                if (!text) throw py::error_already_set();
                PyUnicode_InternInPlace(&text);
            }
            return borrow(text);
        }
    }
    return py::str(motor_id);
}

ResolvedMotor parse_motor_id(py::handle self, py::handle motor_id, py::object component_type, py::object side) {
    py::object number = number_text(motor_id);
    int composite = PyUnicode_Contains(number.ptr(), key_separator.get().ptr());
    if (composite < 0) throw py::error_already_set();
    if (composite) {
        PyObject *split = PyUnicode_Split(number.ptr(), key_separator.get().ptr(), -1);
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
    py::object motor_dict = get_attr(self, attr_motor_dict);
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
    return {std::move(component_type), std::move(number), std::move(side)};
}

// self._parse_motor_id(motor_id, component_type, side), unpacked.
ResolvedMotor resolve_motor(py::handle self, const Selector &s) {
    if (is_own_method(self, attr_parse_motor_id, own_parse_motor_id))
        return parse_motor_id(self, s.motor_id, borrow(s.component_type.ptr()), borrow(s.side.ptr()));
    auto fields = tesvan::support::unpack_exactly(
        call(get_attr(self, attr_parse_motor_id), {s.motor_id, s.component_type, s.side}), 3);
    return {std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// The default configuration, or none when the file gives none.
py::object default_config(py::handle config) { return get_or_none(config, key_default.get()); }

// The configuration stored under `model` in `motors`, or none.
py::object model_config(py::handle config, py::handle model) {
    return get_or_none(get_or_empty(config, key_motors.get()), model);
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
        raise_config_error(get_attr(self, attr_config_file_path),
                           message("未找到{} {} 的配置，且默认配置也不存在", kind, model));
    if (warn) print_line(message("警告: {} {} 未找到配置，使用默认配置", kind, model));
    return fallback;
}

py::object get_motor_config(py::handle self, const Selector &s) {
    py::object config = get_attr(self, attr_config);
    if (config.is_none())
        raise_config_error(get_attr(self, attr_config_file_path), py::str("电机配置未加载或加载失败"));

    // A model name alone picks the configuration; the motor id is not consulted.
    if (!s.motor_model.is_none()) {
        py::object found = model_config(config, s.motor_model);
        if (!found.is_none()) return found;
        return default_or_error(self, config, kModelName, s.motor_model, true);
    }
    if (s.motor_id.is_none()) raise_value_error(py::str("必须提供 motor_id 或 motor_model 参数"));

    const ResolvedMotor motor = resolve_motor(self, s);
    py::object motor_dict = get_attr(self, attr_motor_dict);
    py::object models = equals(motor.component_type, key_arm) ? item(item(motor_dict, key_arm.get()), motor.side)
                                                              : item(motor_dict, motor.component_type);
    py::object model = get_or_none(models, motor.number);
    if (model.is_none()) {
        if (!equals(motor.number, key_default_number))
            raise_instance(self_module.attr("InvalidMotorIDError")(
                s.motor_id, "valid_range"_a = message("{} 部件的有效ID", motor.component_type)));
        return default_or_error(self, config, kModelOfNumber, model, false);  // 127: by design, no warning
    }
    py::object found = model_config(config, model);
    if (!found.is_none()) return found;
    return default_or_error(self, config, kModelOfNumber, model, true);
}

// self.get_motor_config(motor_id, component_type, side, motor_model)
py::object motor_config_of(py::handle self, const Selector &s) {
    if (is_own_method(self, attr_get_motor_config, own_get_motor_config)) return get_motor_config(self, s);
    return call(get_attr(self, attr_get_motor_config), {s.motor_id, s.component_type, s.side, s.motor_model});
}

// What a missing key of a limit read becomes: the prefix, then the key as the
// KeyError shows it ('max').
[[noreturn]] void raise_missing_key(py::handle self, const char *prefix, py::error_already_set &error) {
    raise_config_error(get_attr(self, attr_config_file_path), message("{}{}", prefix, error.value()),
                       error.value());
}

struct LimitGetter {
    const char *name;
    Name entry;
    const char *missing_prefix;
    const char *doc;
};

// In the order of the class definition; the index is the LimitKind.
const LimitGetter limit_getters[] = {
    {"get_position_limits", Name{"position"}, "电机配置缺少位置限制字段: ", "(min, max) position in rad."},
    {"get_torque_limits", Name{"torque"}, "电机配置缺少扭矩限制字段: ", "(min, max) torque in N·m."},
    {"get_velocity_limits", Name{"velocity"}, "电机配置缺少速度限制字段: ", "(min, max) velocity in rad/s."},
    {"get_kp_limits", Name{"kp"}, "电机配置缺少KP限制字段: ", "(min, max) Kp gain."},
    {"get_kd_limits", Name{"kd"}, "电机配置缺少KD限制字段: ", "(min, max) Kd gain."},
};
static_assert(std::size(limit_getters) == tesvan::support::kLimitKinds);

const LimitGetter &getter_of(tesvan::support::LimitKind kind) { return limit_getters[static_cast<int>(kind)]; }

// The class attributes of the five getters (held for the life of the process).
PyObject *own_limit_getters[tesvan::support::kLimitKinds] = {};

struct LimitPair {
    py::object min, max;
};

// One getter: the motor configuration through the instance, then the entry's
// min and max as stored.
LimitPair limit_pair(const LimitGetter &getter, py::handle self, const Selector &s) {
    py::object motor_config = motor_config_of(self, s);
    try {
        // An exact dict answers the entry the same both times: read it once.
        py::object entry = item(motor_config, getter.entry.get());
        py::object low = item(entry, key_min.get());
        if (!PyDict_CheckExact(motor_config.ptr())) entry = item(motor_config, getter.entry.get());
        py::object high = item(entry, key_max.get());
        return {std::move(low), std::move(high)};
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        raise_missing_key(self, getter.missing_prefix, error);
    }
}

py::dict get_all_limits(py::handle self, const Selector &s) {
    static const std::pair<const char *, const Name *> order[] = {
        {"P_MIN", &limit_getters[0].entry},  {"P_MAX", &limit_getters[0].entry},
        {"T_MIN", &limit_getters[1].entry},  {"T_MAX", &limit_getters[1].entry},
        {"V_MIN", &limit_getters[2].entry},  {"V_MAX", &limit_getters[2].entry},
        {"KP_MIN", &limit_getters[3].entry}, {"KP_MAX", &limit_getters[3].entry},
        {"KD_MIN", &limit_getters[4].entry}, {"KD_MAX", &limit_getters[4].entry},
    };
    py::object motor_config = motor_config_of(self, s);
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

// The getters as other native modules call them (see joint_limits_access.hpp).
int direct_limits(PyObject *self, tesvan::support::LimitKind kind, PyObject *const selector[4], PyObject **low,
                  PyObject **high) noexcept {
    try {
        LimitPair pair = limit_pair(getter_of(kind), self, {selector[0], selector[1], selector[2], selector[3]});
        *low = pair.min.release().ptr();
        *high = pair.max.release().ptr();
        return 0;
    } catch (py::error_already_set &error) {
        error.restore();
    } catch (const py::builtin_exception &error) {
        error.set_error();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return -1;
}

tesvan::support::JointLimitsAccess access{};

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
    static const Name names[] = {Name{tables::kDirectionMotorCounts[0].component},
                                 Name{tables::kDirectionMotorCounts[1].component},
                                 Name{tables::kDirectionMotorCounts[2].component}};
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
        section = get_or_empty(get_or_empty(direction_config, key_arm.get()), side);
    } else {
        section = get_or_empty(direction_config, component_type);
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
    return get_or_empty(new_chassis_wheel_map(), wheel_position);
}

// ---- the class ----

py::object own(py::handle value) { return borrow(value.ptr()); }

Selector selector_of(const Arguments &a) { return {a[1], a[2], a[3], a[4]}; }

py::object make_joint_limits_class(py::module_ &m) {
    using tesvan::support::Parameter;
    tesvan::support::PythonClass cls(
        m, "JointLimits",
        "Loader of the joint motors' configuration: limit ranges per motor model, direction\n"
        "multipliers and component motor lists, read once from the package's config directory.");
    cls.attribute("COMPONENT_ARM", py::str(tables::kArm));
    cls.attribute("COMPONENT_HEAD", py::str(tables::kHead));
    cls.attribute("COMPONENT_CHASSIS", py::str(tables::kChassis));

    const py::object none = py::none();
    const std::vector<Parameter> selector_parameters{
        {"self"}, {"motor_id", none}, {"component_type", none}, {"side", none}, {"motor_model", none}};

    cls.method("__init__",
               {{"self"}, {"config_file_path", py::str("motor_config.yaml")},
                {"direction_config_file_path", py::str("direction_config.yaml")}},
               "Read the motor configuration file (required) and the direction configuration file\n"
               "(optional: a warning and the built-in multipliers without it).",
               [](const Arguments &a) -> py::object {
                   init(own(a[0]), own(a[1]), own(a[2]));
                   return py::none();
               });
    cls.method("_load_config", {{"self"}}, "The parsed motor configuration document.",
               [](const Arguments &a) { return load_config(own(a[0])); });
    cls.method("_load_direction_config", {{"self"}},
               "The parsed direction configuration document, or the built-in one.",
               [](const Arguments &a) { return load_direction_config(own(a[0])); });
    cls.method("_get_default_direction_config", {{"self"}}, "A new built-in direction configuration.",
               [](const Arguments &) -> py::object { return new_default_direction_config(); });
    own_parse_motor_id =
        cls.method("_parse_motor_id", {{"self"}, {"motor_id"}, {"component_type", none}, {"side", none}},
                   "Resolve a selector into (component_type, motor_id_str, side).",
                   [](const Arguments &a) -> py::object {
                       ResolvedMotor motor = parse_motor_id(a[0], a[1], own(a[2]), own(a[3]));
                       return py::make_tuple(motor.component_type, motor.number, motor.side);
                   })
            .release()
            .ptr();
    own_get_motor_config =
        cls.method("get_motor_config", selector_parameters,
                   "The motor configuration mapping of a motor or model (the stored mapping itself).",
                   [](const Arguments &a) { return get_motor_config(a[0], selector_of(a)); })
            .release()
            .ptr();
    for (std::size_t kind = 0; kind < tesvan::support::kLimitKinds; ++kind) {
        const LimitGetter &getter = limit_getters[kind];
        own_limit_getters[kind] =
            cls.method(getter.name, selector_parameters, getter.doc,
                       [&getter](const Arguments &a) -> py::object {
                           LimitPair pair = limit_pair(getter, a[0], selector_of(a));
                           return py::make_tuple(std::move(pair.min), std::move(pair.max));
                       })
                .release()
                .ptr();
    }
    cls.method("get_all_limits", selector_parameters,
               "All ten range bounds: P_MIN, P_MAX, T_MIN, T_MAX, V_MIN, V_MAX, KP_MIN, KP_MAX, KD_MIN, KD_MAX.",
               [](const Arguments &a) -> py::object { return get_all_limits(a[0], selector_of(a)); });
    cls.method("get_direction_multipliers", {{"self"}, {"component_type"}, {"side", none}, {"motor_ids", none}},
               "Direction multiplier of each motor id of a component.", [](const Arguments &a) {
                   return get_direction_multipliers(own(a[0]), own(a[1]), own(a[2]), own(a[3]));
               });
    cls.method("_get_default_multipliers", {{"self"}, {"component_type"}, {"side"}, {"motor_ids"}},
               "Built-in multipliers: -1.0 on the left arm, 1.0 elsewhere.", [](const Arguments &a) -> py::object {
                   return default_multipliers(own(a[0]), own(a[1]), own(a[2]), own(a[3]));
               });
    cls.method("get_component_motor_ids", {{"self"}, {"component_type"}, {"side", none}},
               "Motor numbers (texts) of a component, both arms without a side.",
               [](const Arguments &a) -> py::object {
                   return get_component_motor_ids(own(a[0]), own(a[1]), own(a[2]));
               });
    cls.method("get_chassis_wheel_motors", {{"self"}, {"wheel_position"}},
               "{'steering': ..., 'drive': ...} motor numbers of one wheel, or {}.",
               [](const Arguments &a) { return get_chassis_wheel_motors(own(a[0]), own(a[1])); });
    return cls.create();
}

// The table other native modules use to call the getters directly.
py::capsule make_access() {
    for (std::size_t kind = 0; kind < tesvan::support::kLimitKinds; ++kind)
        access.getters[kind] = own_limit_getters[kind];
    access.limits = &direct_limits;
    return py::capsule(&access, tesvan::support::kJointLimitsAccessName);
}

}  // namespace

TESVAN_MODULE(joint_limits, m) {
    self_module.bind(m);
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("yaml") = py::module_::import("yaml");
    tesvan::support::bind_package_errors(m, {"ConfigFileError", "InvalidMotorIDError"});
    make_joint_limits_class(m);
    m.attr(tesvan::support::kJointLimitsAccessAttribute) = make_access();
}
