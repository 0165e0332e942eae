// Late-bound access to a module's own attributes.
//
// Python code looks module globals up at call time, so a host (or a test) can
// replace `time`, a sibling module, a loader or one of the module's own
// functions. Bindings reach all of these through ModuleRef instead of holding
// C++ references captured at import.
#pragma once

#include <pybind11/pybind11.h>

#include "support/fast_call.hpp"

namespace tesvan::support {

namespace py = pybind11;

class ModuleRef {
public:
    // Keeps a reference for the life of the process (never released, so no
    // Python call happens from a static destructor after finalisation).
    void bind(const py::module_ &module);

    py::object attr(const char *name) const;
    py::object attr(const Name &name) const;
    py::handle module() const { return module_; }

    // The host's clock and sleep, through the module's `time` attribute.
    double monotonic() const;
    void sleep(py::handle seconds) const;
    void sleep(double seconds) const;

private:
    PyObject *module_ = nullptr;
};

}  // namespace tesvan::support
