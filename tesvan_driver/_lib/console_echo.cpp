// console_echo: the levelled log call shared by the motor-facing modules.
#include <pybind11/pybind11.h>

#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/package_errors.hpp"
#include "support/python_output.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using tesvan::support::text_of;

namespace {

tesvan::support::ModuleRef self;

void log_output(py::object message, py::object level, py::object log) {
    if (!log.is_none()) {
        try {
            log(message, level);
        } catch (py::error_already_set &error) {
            // A sink that takes the message alone fails on two arguments.
            if (!error.matches(PyExc_TypeError)) throw;
            const tesvan::support::Handling handling(error);
            log(message);
        }
        return;
    }
    for (const char *bracketed : {"LOG_LEVEL_SUCCESS", "LOG_LEVEL_WARNING", "LOG_LEVEL_ERROR"}) {
        if (level.equal(self.attr(bracketed))) {
            tesvan::support::print_line("[" + text_of(level) + "] " + text_of(message));
            return;
        }
    }
    tesvan::support::print_line(py::str(message));
}

void log_at(const char *level_constant, py::object message, py::object log) {
    self.attr("log_output")(message, self.attr(level_constant), log);
}

}  // namespace

TESVAN_MODULE(console_echo, m) {
    self.bind(m);
    m.attr("LOG_LEVEL_INFO") = "INFO";
    m.attr("LOG_LEVEL_SUCCESS") = "SUCCESS";
    m.attr("LOG_LEVEL_WARNING") = "WARNING";
    m.attr("LOG_LEVEL_ERROR") = "ERROR";

    m.def("log_output", &log_output, "message"_a, "level"_a = "INFO", "log"_a = py::none(),
          "Hand a message and level to the log sink, or print it without one.");
    m.def("log_info", [](py::object message, py::object log) { log_at("LOG_LEVEL_INFO", message, log); },
          "message"_a, "log"_a = py::none());
    m.def("log_success", [](py::object message, py::object log) { log_at("LOG_LEVEL_SUCCESS", message, log); },
          "message"_a, "log"_a = py::none());
    m.def("log_warning", [](py::object message, py::object log) { log_at("LOG_LEVEL_WARNING", message, log); },
          "message"_a, "log"_a = py::none());
    m.def("log_error", [](py::object message, py::object log) { log_at("LOG_LEVEL_ERROR", message, log); },
          "message"_a, "log"_a = py::none());
}
