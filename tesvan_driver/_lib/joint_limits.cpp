// joint_limits: the joint motors' configuration loader. JointLimits reads the
// motor and direction configuration files once and answers each motor's
// limit ranges, direction multipliers and component motor lists.
//
// JointLimits is an ordinary class (built with `type`) whose methods are C++
// functions: instances keep their state in their __dict__, so a host may
// replace `config` or `direction_config`, and the methods find each other
// and the attributes through the instance at call time, as Python code does.
// This file: the configuration files, the fixed tables, direction multipliers
// and component tables, and the class; motor resolution and the limit
// getters are in src/bindings/joint_limits/resolution.cpp.
#include <pybind11/pybind11.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "config/motor_tables.hpp"
#include "bindings/joint_limits/shared.hpp"
#include "support/fast_call.hpp"
#include "support/joint_limits_access.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/package_errors.hpp"
#include "support/python_class.hpp"
#include "support/python_output.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace tables = tesvan::config;
using tesvan::support::Arguments;
using tesvan::support::print_line;
using tesvan::support::truthy;

namespace tesvan::joint_limits {

// Builds the JointLimits Python class out of C++ functions. Construction reads a required motor
// configuration YAML and an optional direction configuration YAML into instance attributes,
// together with a built-in map from motor numbers to models. The methods then answer limit ranges,
// direction multipliers and motor lists from those attributes. Methods reach each other and the
// data through the instance at call time, so a subclass or a host override takes effect.
// self_module holds this module for late lookup of os, yaml and __file__. Once the class exists, a
// capsule on the module exposes the limit getters and a direct limits entry to other native
// modules.
tesvan::support::ModuleRef self_module;

namespace {

// ---- fixed tables as fresh host mappings ----

// Keys as interned texts: equal to any other "arm" or "5", and found by
// identity when the look-ups use the interned names.
py::str interned(const char *text) {
    // The interpreter returns either a new reference or NULL with an error set. The result is
    // stolen so that it is released exactly once.
    PyObject *value = PyUnicode_InternFromString(text);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(value);
}

py::dict sub_mapping(py::dict &parent, const char *name) {
    py::str key = interned(name);
    // Creates the nested dict on first use and returns the same dict object after that, so writes
    // through the returned mapping land in the parent.
    if (!parent.contains(key)) parent[key] = py::dict();
    return parent[key];
}

py::dict new_model_map() {
    py::dict map;
    // Each row lands at map[component][number], or at map[component][side][number] when it has a
    // side. A later row with the same key overwrites an earlier one. A new map is built per call,
    // so instances never share one.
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
        // Numbers run from 1 to count, so a count of 3 writes three keys, all with the same
        // multiplier. The document is rebuilt on every call and may be modified by the caller.
        for (int number = 1; number <= defaults.count; ++number)
            section[py::str(tables::direction_key(std::to_string(number)))] = py::float_(defaults.multiplier);
    }
    return document;
}

py::dict new_chassis_wheel_map() {
    py::dict map;
    // Each wheel position maps to its own new dict of steering and drive numbers.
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
    // With this module's file inside .../tesvan_driver/_lib, the config directory is
    // .../tesvan_driver/config. os.path.join keeps only an absolute file name, so the directory is
    // ignored in that case.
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
    // safe_load returns None for an empty file or one holding only comments, and each caller
    // handles that case separately.
    py::object file = py::module_::import("builtins").attr("open")(full_path, "r", "encoding"_a = "utf-8");
    return tesvan::support::finally([&] { return self_module.attr("yaml").attr("safe_load")(file); },
                                    [&] { file.attr("close")(); });
}

enum class ReadFailure { kNone, kNotFound, kParse, kOther };

// One configuration file, located and read. A failure to open or parse it is
// recorded with its error (as `except ... as e` holds it) for the loader to
// report while handling it; errors that are not ours to handle
// (KeyboardInterrupt and the like) pass through.
struct ReadOutcome {
    FileLocation where;
    py::object document;
    ReadFailure failure = ReadFailure::kNone;
    py::object error;
};

ReadOutcome read_config_file(py::handle file_name) {
    ReadOutcome outcome;
    // locate runs outside the try, so its errors are not classified and reach the caller directly.
    outcome.where = locate(file_name);
    try {
        outcome.document = read_document(outcome.where.full_path);
    } catch (py::error_already_set &error) {
        // Order matters here. FileNotFoundError and YAMLError are both Exception subclasses, so
        // they must be tested before the catch-all. Anything that is not an Exception is rethrown
        // unchanged.
        if (error.matches(PyExc_FileNotFoundError))
            outcome.failure = ReadFailure::kNotFound;
        else if (error.matches(self_module.attr("yaml").attr("YAMLError")))
            outcome.failure = ReadFailure::kParse;
        else if (error.matches(PyExc_Exception))
            outcome.failure = ReadFailure::kOther;
        else
            throw;
        outcome.error = tesvan::support::caught_error(error);
    }
    return outcome;
}

// Every read failure becomes ConfigFileError carrying the full path. The not-found message names
// the config directory, while the parse and other messages include the caught error.
py::object load_config(py::object self) {
    ReadOutcome read = read_config_file(self.attr("config_file_path"));
    const py::object &full_path = read.where.full_path;
    const tesvan::support::Handling handling(read.error);  // none when the read succeeded
    switch (read.failure) {
        case ReadFailure::kNone: break;
        case ReadFailure::kNotFound:
            raise_config_error(full_path, message("配置文件未找到。请确保文件存在于: {}", read.where.config_dir));
        case ReadFailure::kParse:
            raise_config_error(full_path, message("YAML 解析错误: {}", read.error));
        case ReadFailure::kOther:
            raise_config_error(full_path, message("加载配置文件时发生未知错误: {}", read.error));
    }
    // A document that parses to None is also rejected. Any other parsed value, a bare scalar
    // included, is returned as it is.
    if (read.document.is_none()) raise_config_error(full_path, py::str("配置文件为空或格式错误"));
    return read.document;
}

// Never raises for a read or parse failure. Each case prints a warning naming the path or the
// error, then falls back to _get_default_direction_config. An empty file is treated the same way.
// The fallback is looked up on self, so an override is used.
py::object load_direction_config(py::object self) {
    ReadOutcome read = read_config_file(self.attr("direction_config_file_path"));
    const tesvan::support::Handling handling(read.error);  // none when the read succeeded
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

// The paths must be stored before the loaders run, because both loaders read them back from the
// instance. The loaders themselves are fetched from self, and motor_dict is a fresh mapping for
// each instance.
void init(py::object self, py::object config_file_path, py::object direction_config_file_path) {
    self.attr("config_file_path") = std::move(config_file_path);
    self.attr("direction_config_file_path") = std::move(direction_config_file_path);
    self.attr("config") = self.attr("_load_config")();
    self.attr("direction_config") = self.attr("_load_direction_config")();
    self.attr("motor_dict") = new_model_map();
}

// ---- direction multipliers and component tables ----

py::dict default_multipliers(py::object /*self*/, py::object component_type, py::object side, py::object motor_ids) {
    py::dict multipliers;
    for (py::handle motor_id : py::iter(motor_ids)) {
        // Mirroring applies only when component_type equals "arm" and side equals "left". Every
        // listed id then gets the same value, so ids [1, 2] on the left arm both map to the
        // left-arm multiplier.
        const bool mirrored = equals(component_type, key_arm) && equals(side, key_left);
        multipliers[motor_id] = py::float_(mirrored ? tables::kLeftArmMultiplier : tables::kPlainMultiplier);
    }
    return multipliers;
}

py::list default_direction_ids(py::handle component_type) {
    // The names are built once, on the first call, from the first three rows of the count table.
    // The static_assert stops compilation if the table gains or loses a row.
    static const Name names[] = {Name{tables::kDirectionMotorCounts[0].component},
                                 Name{tables::kDirectionMotorCounts[1].component},
                                 Name{tables::kDirectionMotorCounts[2].component}};
    static_assert(std::size(names) == tables::kDirectionMotorCounts.size());
    py::list ids;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // An unknown component yields an empty list, so the caller's result is an empty mapping.
        if (!equals(component_type, names[i])) continue;
        for (int number = 1; number <= tables::kDirectionMotorCounts[i].count; ++number) ids.append(number);
        break;
    }
    return ids;
}

py::object get_direction_multipliers(py::object self, py::object component_type, py::object side,
                                     py::object motor_ids) {
    // Default ids are the ints 1 to count. When direction_config is None, the defaults are
    // returned at once and the arm side check below is never reached.
    if (motor_ids.is_none()) motor_ids = default_direction_ids(component_type);
    py::object direction_config = self.attr("direction_config");
    if (direction_config.is_none()) return self.attr("_get_default_multipliers")(component_type, side, motor_ids);

    py::object section;
    if (equals(component_type, key_arm)) {
        if (side.is_none()) raise_value_error(py::str("对于arm部件，必须指定side参数 ('left' 或 'right')"));
        // Missing levels read as empty through get_or_empty. That leads to the warning and the
        // built-in values rather than to a KeyError.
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
    // For arm, side "left" or "right" picks one side. Any other side, None included, gives the
    // left numbers followed by the right ones.
    if (equals(component_type, key_arm)) {
        py::object arm = item(motor_dict, key_arm.get());
        if (equals(side, key_left)) return key_list(item(arm, key_left.get()));
        if (equals(side, key_right)) return key_list(item(arm, key_right.get()));
        py::list both = key_list(item(arm, key_left.get()));
        for (py::handle number : key_list(item(arm, key_right.get()))) both.append(number);
        return both;
    }
    // An unknown component gives an empty list rather than an error.
    if (contains(motor_dict, component_type)) return key_list(item(motor_dict, component_type));
    return py::list();
}

py::object get_chassis_wheel_motors(py::object /*self*/, py::object wheel_position) {
    // The map is built fresh for each call, so an unknown position gives {} and the returned dict
    // belongs to the caller.
    return get_or_empty(new_chassis_wheel_map(), wheel_position);
}

// ---- the class ----

py::object own(py::handle value) { return borrow(value.ptr()); }

// The order a[1] to a[4] follows selector_parameters: motor_id, component_type, side, motor_model.
// Changing one requires changing the other.
Selector selector_of(const Arguments &a) { return {a[1], a[2], a[3], a[4]}; }

py::object make_joint_limits_class(py::module_ &m) {
    using tesvan::support::Parameter;
    tesvan::support::PythonClass cls(
        m, "JointLimits",
        "Loader of the joint motors' configuration: limit ranges per motor model, direction\n"
        "multipliers and component motor lists, read once from the package's config directory.\n"
        "Range look-ups take the motor selector motor_id, component_type, side, motor_model.");
    cls.attribute("COMPONENT_ARM", py::str(tables::kArm));
    cls.attribute("COMPONENT_HEAD", py::str(tables::kHead));
    cls.attribute("COMPONENT_CHASSIS", py::str(tables::kChassis));

    const py::object none = py::none();
    // Every selector method takes these five parameters in this order, each defaulting to None,
    // which is what selector_of relies on.
    const std::vector<Parameter> selector_parameters{
        {"self"}, {"motor_id", none}, {"component_type", none}, {"side", none}, {"motor_model", none}};

    cls.method("__init__",
               {{"self"}, {"config_file_path", py::str("motor_config.yaml")},
                {"direction_config_file_path", py::str("direction_config.yaml")}},
               "Read the motor configuration file (required; ConfigFileError when it cannot be loaded)\n"
               "and the direction configuration file (optional: a warning and the built-in multipliers\n"
               "without it). Names are relative to the package's config directory; an absolute path\n"
               "stands alone.",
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
    // release() gives up pybind11's ownership without a decrement. The stored raw pointer
    // therefore keeps the method alive for direct calls from C++ for the life of the process.
    own_parse_motor_id =
        cls.method("_parse_motor_id", {{"self"}, {"motor_id"}, {"component_type", none}, {"side", none}},
                   "Resolve a selector into (component_type, motor_id_str, side); a composite id such as\n"
                   "\"arm:left:1\" wins over the arguments, side is None except for \"arm\".",
                   [](const Arguments &a) -> py::object {
                       ResolvedMotor motor = parse_motor_id(a[0], a[1], own(a[2]), own(a[3]));
                       return py::make_tuple(motor.component_type, motor.number, motor.side);
                   })
            .release()
            .ptr();
    own_get_motor_config =
        cls.method("get_motor_config", selector_parameters,
                   "The motor configuration mapping (the stored one itself) of the motor named by motor_id\n"
                   "with component_type (\"arm\"/\"head\"/\"chassis\") and side (\"left\"/\"right\", for \"arm\"),\n"
                   "or by motor_model (\"RS00\"/\"RS03\"/\"RS04\") alone.",
                   [](const Arguments &a) { return get_motor_config(a[0], selector_of(a)); })
            .release()
            .ptr();
    // Defines one method per limit kind, each lambda capturing its own kind. The handles stored
    // per kind are what make_access later publishes.
    for (std::size_t kind = 0; kind < tesvan::support::kLimitKinds; ++kind) {
        const LimitGetter &getter = limit_getters[kind];
        own_limit_getters[kind] =
            cls.method(getter.name, selector_parameters, getter.doc,
                       [limit = static_cast<LimitKind>(kind)](const Arguments &a) -> py::object {
                           LimitPair pair = limit_pair(limit, a[0], selector_of(a));
                           return py::make_tuple(std::move(pair.min), std::move(pair.max));
                       })
                .release()
                .ptr();
    }
    cls.method("get_all_limits", selector_parameters,
               "All ten range bounds: P_MIN, P_MAX (rad), T_MIN, T_MAX (N·m), V_MIN, V_MAX (rad/s), KP_MIN,\n"
               "KP_MAX, KD_MIN, KD_MAX, for the selector motor_id, component_type, side, motor_model.",
               [](const Arguments &a) -> py::object { return get_all_limits(a[0], selector_of(a)); });
    cls.method("get_direction_multipliers", {{"self"}, {"component_type"}, {"side", none}, {"motor_ids", none}},
               "{motor_id: multiplier} for a component (\"arm\", \"head\", \"chassis\"; side \"left\" or\n"
               "\"right\" required for \"arm\"); motor_ids default to the component's numbers from 1.\n"
               "From the direction configuration (1.0 for an unlisted motor), else built in with a warning.",
               [](const Arguments &a) {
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
               "{'steering': ..., 'drive': ...} motor numbers (texts) of one wheel: \"front_left\",\n"
               "\"front_right\", \"rear_left\" or \"rear_right\"; {} for any other name.",
               [](const Arguments &a) { return get_chassis_wheel_motors(own(a[0]), own(a[1])); });
    return cls.create();
}

// The table other native modules use to call the getters directly.
py::capsule make_access() {
    // The table is static, so the capsule's pointer stays valid without a destructor. It must be
    // filled after make_joint_limits_class has stored the getter handles, and the module's
    // initialisation runs them in that order.
    static tesvan::support::JointLimitsAccess access{};
    for (std::size_t kind = 0; kind < tesvan::support::kLimitKinds; ++kind)
        access.getters[kind] = own_limit_getters[kind];
    access.limits = &direct_limits;
    return py::capsule(&access, tesvan::support::kJointLimitsAccessName);
}

}  // namespace
}  // namespace tesvan::joint_limits

TESVAN_MODULE(joint_limits, m) {
    using namespace tesvan::joint_limits;
    m.doc() =
        "The joint motors' configuration loader.\n"
        "\n"
        "JointLimits reads two YAML files from the package's `config` directory once, when it is\n"
        "built: the motor configuration (motor_config.yaml, required: position, velocity, torque, Kp\n"
        "and Kd ranges per motor model) and the direction configuration (direction_config.yaml,\n"
        "optional: one multiplier per motor). Every look-up is then answered from memory.\n"
        "\n"
        "Motor selector of the range look-ups: motor_id (1 and \"1\" alike, or a composite id such as\n"
        "\"arm:left:1\" or \"head:2\") with component_type (\"arm\", \"head\" or \"chassis\") and side\n"
        "(\"left\" or \"right\", needed for \"arm\"); or motor_model (\"RS00\", \"RS03\", \"RS04\"), which\n"
        "alone picks the configuration. Position in rad, velocity in rad/s, torque in N·m.\n"
        "\n"
        "Looked up at call time: this module's `yaml` (safe_load, YAMLError) and `os` (the `config`\n"
        "directory, worked out from this module's __file__ on every load); an instance's attributes\n"
        "(config, direction_config, motor_dict) and methods, which a host may replace. Errors:\n"
        "ConfigFileError and InvalidMotorIDError from tesvan_driver.exceptions, ValueError for a\n"
        "selector that does not resolve.";
    self_module.bind(m);
    // These are stored as attributes because locate, read_document and read_config_file fetch them
    // from the module at every load. Replacing them before building an instance therefore
    // redirects file access and parsing.
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("yaml") = py::module_::import("yaml");
    tesvan::support::bind_package_errors(m, {"ConfigFileError", "InvalidMotorIDError"});
    // The class is created before the capsule because make_access copies the getter handles filled
    // in during class creation.
    make_joint_limits_class(m);
    m.attr(tesvan::support::kJointLimitsAccessAttribute) = make_access();
}
