// Module functions and methods, called without pybind11's dispatcher.
//
// A motor command is one Python call into a binding plus a few calls back
// into python-can; pybind11's generic dispatch (argument vectors, overload
// resolution) costs about as much as the exchange itself, and it shows hosts
// neither a signature nor Python's error texts. These functions are plain
// METH_FASTCALL builtins that bind arguments by name into slots as CPython
// binds a Python function's, with its TypeError texts for missing, surplus or
// unknown arguments, and carry a text signature for inspect and help().
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tesvan::support {

namespace py = pybind11;

struct Parameter {
    const char *name;
    py::object default_value = py::object();  // empty: required
    bool keyword_only = false;                // only after every positional parameter
};

// The bound arguments, in declaration order (defaults filled in). Held
// inline: no allocation per call.
class Arguments {
public:
    static constexpr std::size_t kCapacity = 24;
    py::handle operator[](std::size_t index) const { return values_[index]; }
    py::handle &slot(std::size_t index) { return values_[index]; }

private:
    py::handle values_[kCapacity];
};

using FastBody = std::function<py::object(const Arguments &)>;

// A parameter with a default, and one that can only be given by keyword.
inline Parameter optional(const char *name, py::object default_value) { return {name, std::move(default_value)}; }
inline Parameter keyword_only(const char *name, py::object default_value) {
    return {name, std::move(default_value), true};
}

namespace detail {
// A bound argument as the body's parameter type: a borrowed handle, or a new
// reference for a py::object parameter.
template <typename T>
T argument_as(py::handle value) {
    static_assert(std::is_same_v<T, py::handle> || std::is_same_v<T, py::object>,
                  "fast bodies take py::handle or py::object parameters");
    if constexpr (std::is_same_v<T, py::handle>)
        return value;
    else
        return py::reinterpret_borrow<py::object>(value);
}

template <typename Result, typename... Params, std::size_t... I>
py::object call_with(Result (*function)(Params...), const Arguments &a, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<Result>) {
        function(argument_as<std::decay_t<Params>>(a[I])...);
        return py::none();
    } else if constexpr (std::is_same_v<Result, double>) {
        return py::float_(function(argument_as<std::decay_t<Params>>(a[I])...));
    } else {
        return function(argument_as<std::decay_t<Params>>(a[I])...);
    }
}
}  // namespace detail

// A body that passes the bound arguments, in declaration order, to
// `function`; a void result is None and a double a float.
template <typename Result, typename... Params>
FastBody body_of(Result (*function)(Params...)) {
    return [function](const Arguments &a) {
        return detail::call_with(function, a, std::index_sequence_for<Params...>{});
    };
}

// The text signature CPython reads from the start of a builtin's docstring
// ("name(a, b=1, *, c=None)\n--\n\n"), over parameters[first:]. One builder
// for functions, methods and classes, so inspect.signature shows the same
// parameters and defaults that binding accepts.
std::string text_signature(const std::string &name, const std::vector<Parameter> &parameters,
                           std::size_t first = 0);

// A builtin function object named `name` (`qualname` in argument errors, as
// Python shows "Class.method()"). `summary` becomes the docstring after a text
// signature built from the parameters, so inspect.signature() works.
py::object make_fast(const py::module_ &module, const char *name, const char *qualname,
                     std::vector<Parameter> parameters, const char *summary, FastBody body);

// Adds make_fast(...) to `module` under `name`.
void def_fast(py::module_ &module, const char *name, std::vector<Parameter> parameters, const char *summary,
              FastBody body);

}  // namespace tesvan::support
