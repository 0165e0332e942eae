// console_echo: the levelled log call shared by the motor-facing modules.
#include <pybind11/pybind11.h>

#include <string>

#include "support/fast_function.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/package_errors.hpp"
#include "support/python_output.hpp"

namespace py = pybind11;
using tesvan::support::text_of;

namespace {

// Provides one levelled log call and four fixed-level shortcuts for Python callers. log_output
// either hands the message to a caller-supplied sink or prints it, prefixing the level in brackets
// for the success, warning and error levels. The shortcuts go back through the module's own
// log_output attribute and level constants at each call, so rebinding either on the module changes
// their behaviour. self holds the module for those lookups and is bound first thing in module
// initialisation.
tesvan::support::ModuleRef self;

void log_output(py::object message, py::object level, py::object log) {
    if (!log.is_none()) {
        try {
            // With a sink, nothing is printed. Any TypeError from the two-argument call leads to
            // one retry with the message alone, including a TypeError raised inside the sink
            // itself. Other errors propagate.
            log(message, level);
        } catch (py::error_already_set &error) {
            // A sink that takes the message alone fails on two arguments.
            if (!error.matches(PyExc_TypeError)) throw;
            const tesvan::support::Handling handling(error);
            log(message);
        }
        return;
    }
    // Levels are matched by Python equality against the module's current constants. Level
    // "WARNING" with message "hot" prints "[WARNING] hot", while INFO or any unmatched level
    // prints the bare message.
    for (const char *bracketed : {"LOG_LEVEL_SUCCESS", "LOG_LEVEL_WARNING", "LOG_LEVEL_ERROR"}) {
        if (level.equal(self.attr(bracketed))) {
            tesvan::support::print_line("[" + text_of(level) + "] " + text_of(message));
            return;
        }
    }
    tesvan::support::print_line(py::str(message));
}

void log_at(const char *level_constant, py::object message, py::object log) {
    // Both the function and the level are fetched from the module at call time, so a host that
    // replaces log_output or a LOG_LEVEL_* constant is honoured.
    self.attr("log_output")(message, self.attr(level_constant), log);
}

}  // namespace

TESVAN_MODULE(console_echo, m) {
    self.bind(m);
    m.doc() =
        "Levelled log output shared by the motor-facing modules: a message and a level name go to the\n"
        "host's log sink, or to sys.stdout when there is none.\n\n"
        "Late-bound: the LOG_LEVEL_* constants and, in the short forms (log_info, log_success,\n"
        "log_warning, log_error), the module's own log_output are looked up at every call.";
    m.attr("LOG_LEVEL_INFO") = "INFO";
    m.attr("LOG_LEVEL_SUCCESS") = "SUCCESS";
    m.attr("LOG_LEVEL_WARNING") = "WARNING";
    m.attr("LOG_LEVEL_ERROR") = "ERROR";

    using tesvan::support::Arguments;
    using tesvan::support::def_fast;
    using tesvan::support::optional;
    const auto log = optional("log", py::none());
    def_fast(m, "log_output", {{"message"}, optional("level", py::str("INFO")), log},
             "Hand message and level to the sink log(message, level) (on TypeError, log(message)),\n"
             "or without a sink print the message, prefixed \"[LEVEL] \" for SUCCESS, WARNING and ERROR.",
             tesvan::support::body_of(&log_output));
    // The short forms: log_output at one level each, the level's constant looked up at call time.
    struct ShortForm {
        const char *name, *level;
    };
    for (const ShortForm &form : {ShortForm{"log_info", "LOG_LEVEL_INFO"}, ShortForm{"log_success", "LOG_LEVEL_SUCCESS"},
                                  ShortForm{"log_warning", "LOG_LEVEL_WARNING"}, ShortForm{"log_error", "LOG_LEVEL_ERROR"}}) {
        const char *level = form.level;
        const std::string doc = std::string("log_output(message, ") + level + ", log).";
        // The lambda keeps only a pointer to a string literal, which has static storage, so it
        // stays valid after the loop. a[0] and a[1] are message and log, in the order of the
        // parameter list.
        def_fast(m, form.name, {{"message"}, log}, doc.c_str(), [level](const Arguments &a) {
            log_at(level, py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]));
            return py::none();
        });
    }
}
