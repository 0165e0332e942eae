// joint_limits: motor resolution and the limit getters, the loader's hot path
// (five getter calls per MIT command of every joint in every control cycle).
//
// Each call reads the instance's attributes afresh and keeps nothing between
// calls. The methods reach each other through the instance; while the one
// found there is still the class's own, its C++ body runs directly, skipping
// the bound method and the call protocol (an override in a subclass, on the
// instance or on the class is called instead, as in Python code).
#include <pybind11/pybind11.h>

#include <cstddef>
#include <iterator>
#include <utility>

#include "bindings/joint_limits/shared.hpp"
#include "support/python_class.hpp"
#include "support/python_output.hpp"
#include "support/unpacking.hpp"

namespace tesvan::joint_limits {

using namespace pybind11::literals;
using tesvan::support::call;
using tesvan::support::get_attr;
using tesvan::support::is_own_method;
using tesvan::support::print_line;

PyObject *own_get_motor_config = nullptr;
PyObject *own_parse_motor_id = nullptr;
PyObject *own_limit_getters[tesvan::support::kLimitKinds] = {};

namespace {

const Name key_motors{"motors"};
const Name key_default{"default"};
const Name key_min{"min"};
const Name key_max{"max"};
const Name key_default_number{tesvan::config::kDefaultConfigNumber};
const Name key_separator{":"};
const Name attr_config{"config"};
const Name attr_get_motor_config{"get_motor_config"};
const Name attr_parse_motor_id{"_parse_motor_id"};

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

// self.get_motor_config(motor_id, component_type, side, motor_model)
py::object motor_config_of(py::handle self, const Selector &s) {
    if (is_own_method(self, attr_get_motor_config, own_get_motor_config)) return get_motor_config(self, s);
    return call(get_attr(self, attr_get_motor_config), {s.motor_id, s.component_type, s.side, s.motor_model});
}

// What a missing key of a limit read becomes, raised while handling the
// KeyError: the prefix, then the key as the KeyError shows it ('max').
[[noreturn]] void raise_missing_key(py::handle self, const char *prefix, py::error_already_set &error) {
    const tesvan::support::Handling handling(error);
    raise_config_error(get_attr(self, attr_config_file_path), message("{}{}", prefix, error.value()));
}

}  // namespace

// The getters' docstrings end alike; adjacent literals join at compile time.
#define OF_SELECTED_MOTOR \
    ", as stored, of the motor named by the selector\nmotor_id, component_type, side, motor_model (see get_motor_config)."

const LimitGetter limit_getters[tesvan::support::kLimitKinds] = {
    {"get_position_limits", Name{"position"}, "电机配置缺少位置限制字段: ", "(min, max) position in rad" OF_SELECTED_MOTOR},
    {"get_torque_limits", Name{"torque"}, "电机配置缺少扭矩限制字段: ", "(min, max) torque in N·m" OF_SELECTED_MOTOR},
    {"get_velocity_limits", Name{"velocity"}, "电机配置缺少速度限制字段: ", "(min, max) velocity in rad/s" OF_SELECTED_MOTOR},
    {"get_kp_limits", Name{"kp"}, "电机配置缺少KP限制字段: ", "(min, max) Kp gain" OF_SELECTED_MOTOR},
    {"get_kd_limits", Name{"kd"}, "电机配置缺少KD限制字段: ", "(min, max) Kd gain" OF_SELECTED_MOTOR},
};

#undef OF_SELECTED_MOTOR

// One getter: the motor configuration through the instance, then the entry's
// min and max as stored.
LimitPair limit_pair(LimitKind kind, py::handle self, const Selector &s) {
    const LimitGetter &getter = limit_getters[static_cast<std::size_t>(kind)];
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
    static const std::pair<Name, const Name *> order[] = {
        {Name{"P_MIN"}, &limit_getters[0].entry},  {Name{"P_MAX"}, &limit_getters[0].entry},
        {Name{"T_MIN"}, &limit_getters[1].entry},  {Name{"T_MAX"}, &limit_getters[1].entry},
        {Name{"V_MIN"}, &limit_getters[2].entry},  {Name{"V_MAX"}, &limit_getters[2].entry},
        {Name{"KP_MIN"}, &limit_getters[3].entry}, {Name{"KP_MAX"}, &limit_getters[3].entry},
        {Name{"KD_MIN"}, &limit_getters[4].entry}, {Name{"KD_MAX"}, &limit_getters[4].entry},
    };
    py::object motor_config = motor_config_of(self, s);
    py::dict limits;
    try {
        bool take_min = true;
        for (const auto &[name, entry] : order) {
            py::object value = item(item(motor_config, entry->get()), (take_min ? key_min : key_max).get());
            if (PyDict_SetItem(limits.ptr(), name.get().ptr(), value.ptr()) != 0) throw py::error_already_set();
            take_min = !take_min;
        }
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        raise_missing_key(self, "电机配置缺少必要字段: ", error);
    }
    return limits;
}

// The getters as other native modules call them (see joint_limits_access.hpp).
int direct_limits(PyObject *self, LimitKind kind, PyObject *const selector[4], PyObject **low,
                  PyObject **high) noexcept {
    try {
        LimitPair pair = limit_pair(kind, self, {selector[0], selector[1], selector[2], selector[3]});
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

}  // namespace tesvan::joint_limits
