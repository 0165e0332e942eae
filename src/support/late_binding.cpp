/*
 * ModuleRef keeps a strong reference to a module and looks its attributes up on every use, so
 * replacing the module's time attribute changes the clock and sleep used.
 */
#include "support/late_binding.hpp"

#include "support/numbers.hpp"

namespace tesvan::support {

void ModuleRef::bind(const py::module_ &module) {
    // Rebinding releases the module held before; on the first bind the pointer is null.
    Py_XDECREF(module_);
    module_ = module.inc_ref().ptr();
}

py::object ModuleRef::attr(const char *name) const { return py::handle(module_).attr(name); }

namespace {
const Name kTime{"time"};
const Name kMonotonic{"monotonic"};
const Name kSleep{"sleep"};
}  // namespace

py::object ModuleRef::attr(const Name &name) const { return get_attr(module_, name); }

double ModuleRef::monotonic() const { return as_double(call_method(attr(kTime), kMonotonic, {})); }

void ModuleRef::sleep(py::handle seconds) const { call_method(attr(kTime), kSleep, {seconds}); }

void ModuleRef::sleep(double seconds) const { sleep(py::float_(seconds)); }

}  // namespace tesvan::support
