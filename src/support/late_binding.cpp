#include "support/late_binding.hpp"

namespace tesvan::support {

void ModuleRef::bind(const py::module_ &module) {
    Py_XDECREF(module_);
    module_ = module.inc_ref().ptr();
}

py::object ModuleRef::attr(const char *name) const { return py::handle(module_).attr(name); }

double ModuleRef::monotonic() const { return attr("time").attr("monotonic")().cast<double>(); }

void ModuleRef::sleep(py::handle seconds) const { attr("time").attr("sleep")(seconds); }

void ModuleRef::sleep(double seconds) const { sleep(py::float_(seconds)); }

}  // namespace tesvan::support
