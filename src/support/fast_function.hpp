// Module functions on the hot path, called without pybind11's dispatcher.
//
// A motor command is one Python call into a binding plus a few calls back
// into python-can; pybind11's generic dispatch (argument vectors, overload
// resolution) costs about as much as the exchange itself. These functions are
// plain METH_FASTCALL builtins that bind arguments by name into slots, with
// Python's own TypeError texts for missing, surplus or unknown arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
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
template <typename... Handles, std::size_t... I>
py::object call_with(py::object (*function)(Handles...), const Arguments &a, std::index_sequence<I...>) {
    return function(a[I]...);
}
}  // namespace detail

// A body that passes the bound arguments, in declaration order, to `function`.
template <typename... Handles>
FastBody body_of(py::object (*function)(Handles...)) {
    return [function](const Arguments &a) {
        return detail::call_with(function, a, std::index_sequence_for<Handles...>{});
    };
}

// A builtin function object named `name` (`qualname` in argument errors, as
// Python shows "Class.method()"). `summary` becomes the docstring after a text
// signature built from the parameters, so inspect.signature() works.
py::object make_fast(const py::module_ &module, const char *name, const char *qualname,
                     std::vector<Parameter> parameters, const char *summary, FastBody body);

// Adds make_fast(...) to `module` under `name`.
void def_fast(py::module_ &module, const char *name, std::vector<Parameter> parameters, const char *summary,
              FastBody body);

}  // namespace tesvan::support
