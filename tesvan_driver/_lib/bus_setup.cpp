// bus_setup: administration of the machine's CAN interfaces: discovery,
// pairing of channels into arm buses, the CAN kernel driver and its guard,
// bringing interfaces down and up at a bit rate with root rights, and batch
// runs over every real interface with a result report.
//
// Child processes are started through the host's `subprocess` module and the
// directory fallback reads through its `os` module, both module attributes
// looked up at call time, as are `time`, `log_output` and the module's own
// operations that others build on. Programs start from argument lists (never a
// shell) and are found on the search path when they start; a sudo password
// only ever travels on sudo's standard input.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "network/can_links.hpp"
#include "support/fast_call.hpp"
#include "support/fast_function.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/package_errors.hpp"
#include "support/python_class.hpp"
#include "support/python_output.hpp"

namespace py = pybind11;
namespace net = tesvan::network;
using namespace pybind11::literals;
using tesvan::support::Arguments;
using tesvan::support::call;
using tesvan::support::Handling;
using tesvan::support::KeywordNames;
using tesvan::support::Name;
using tesvan::support::Parameter;
using tesvan::support::text_of;
using tesvan::support::truthy;
using tesvan::support::optional;

namespace {

// Bound to the module at import; every attribute read below goes through it at call time, so a
// host or test that replaces subprocess, os, log_output or one of the module's own operations
// changes what these functions do.
tesvan::support::ModuleRef self;

constexpr const char *kSysClassNet = "/sys/class/net";
// Six checks, with a 0.5 s pause after each empty one, give the 3 s that load_can_driver's warning
// names.
constexpr int kDriverPolls = 6;
constexpr double kDriverPollPause = 0.5;
const std::string kBar50(50, '=');
const std::string kBar60(60, '=');

// Module attributes, looked up at call time.
const Name kSubprocess{"subprocess"};
const Name kOs{"os"};
const Name kLogOutput{"log_output"};
// The module's own operations are also reached through their module attributes, so replacing
// _run_privileged_command, for example, changes the enable, disable and driver-loading steps built
// on it.
const Name kRunPrivileged{"_run_privileged_command"};
const Name kIsDriverLoaded{"_is_driver_loaded"};
const Name kLoadDriver{"load_can_driver"};
const Name kAllInterfaces{"get_all_can_interfaces"};
const Name kAvailableInterfaces{"get_available_can_interfaces"};
const Name kCheckType{"check_can_interface_type"};
const Name kEnableOne{"enable_can_interface"};
const Name kDisableOne{"disable_can_interface"};
// The guard reads this at call time as the driver when a call names none.
const Name kDefaultDriver{"CAN_DRIVER_VOBRIX"};
const Name kSupportedDrivers{"SUPPORTED_CAN_DRIVERS"};

const KeywordNames kLogKeyword{"log"};
const KeywordNames kLoadKeywords{"driver", "verbose", "log", "password"};
// Each keyword list is paired by position with the values handed to call, so its order must match
// those value lists in guarded_call and the batch runs.
const KeywordNames kEnableKeywords{"bitrate", "loopback", "driver", "verbose", "log", "password"};
const KeywordNames kDisableKeywords{"verbose", "log", "password"};

// ------------------------------------------------------------------ small helpers

void log_line(py::handle message, const char *level, py::handle log) {
    // Calls log_output(message, level, log) with all three arguments by position.
    call(self.attr(kLogOutput), {message, py::str(level), log});
}

void log_line(const std::string &message, const char *level, py::handle log) {
    log_line(py::str(message), level, log);
}

// Texts are built from Python's own str() of each value, so a name that holds
// what the host keeps of undecodable bytes (lone surrogates) is shown and
// handed on as the host has it.
py::str as_text(const char *part) { return py::str(part); }
py::str as_text(const std::string &part) { return py::str(part); }
py::str as_text(py::handle part) { return py::str(part); }

template <typename... Parts>
py::str text(const Parts &...parts) {
    py::list texts;
    (texts.append(as_text(parts)), ...);
    // Concatenated through ''.join, so every part keeps its Python str() text, surrogates
    // included.
    return py::str("").attr("join")(texts);
}

// A command list, each word in its text form.
template <typename... Parts>
py::list words(const Parts &...parts) {
    py::list list;
    (list.append(as_text(parts)), ...);
    return list;
}

// Unlike words, items go in unconverted, so an interface object reaches subprocess exactly as the
// caller passed it.
py::list argv(std::initializer_list<py::handle> items) {
    py::list list;
    for (py::handle item : items) list.append(item);
    return list;
}

// subprocess.run(command, capture_output=True, text=True, check=check)
py::object run_tool(const py::list &command, bool check) {
    // check=True turns a non-zero exit into CalledProcessError; text=True makes stdout and stderr
    // str.
    return self.attr(kSubprocess).attr("run")(command, "capture_output"_a = true, "text"_a = true,
                                              "check"_a = check);
}

bool is_called_process_error(py::error_already_set &error) {
    // Compared with the class on the current subprocess attribute, so a replaced module's
    // exception type is recognised.
    return error.matches(self.attr(kSubprocess).attr("CalledProcessError"));
}

// What the tool (or sudo) wrote to standard error, without surrounding white space.
py::object stripped_stderr(py::error_already_set &error) {
    return error.value().attr("stderr").attr("strip")();
}

// Raises TypeError when stdout is not a str, for instance bytes from a replaced subprocess; a str
// holding lone surrogates fails to encode and raises UnicodeEncodeError.
std::string utf8_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error("expected the tool's output as text, not " + std::string(Py_TYPE(text.ptr())->tp_name));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// Runs ', '.join, so each element must already be a str.
py::str joined(py::handle names) { return py::str(", ").attr("join")(names); }

py::list as_list(const std::vector<std::string> &names) {
    py::list list;
    for (const std::string &name : names) list.append(py::str(name));
    return list;
}

// ------------------------------------------------------------------ discovery

// The CAN channels that /sys/class/net holds, in directory order; nothing when
// the directory does not exist.
void add_channel_directory_entries(std::vector<std::string> &names) {
    py::object os = self.attr(kOs);
    // A missing directory adds nothing rather than raising.
    if (!truthy(os.attr("path").attr("exists")(kSysClassNet))) return;
    for (py::handle entry : os.attr("listdir")(kSysClassNet)) {
        // Entries that are not str are skipped.
        if (!PyUnicode_Check(entry.ptr())) continue;
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(entry.ptr(), &size);
        if (!data) {  // an undecodable name is no channel name
            PyErr_Clear();
            continue;
        }
        const std::string name(data, static_cast<std::size_t>(size));
        if (net::is_channel_name(name)) names.push_back(name);
    }
}

py::object discover(bool up_only, py::handle log) {
    try {
        py::object listing = run_tool(words("ip", "link", "show"), true);
        const std::string output = utf8_text(listing.attr("stdout"));
        std::vector<std::string> names = up_only ? net::listed_interfaces_up(output) : net::listed_interfaces(output);
        // Only the full listing falls back to the directory, and only when ip listed no CAN
        // interface; the up-only listing stays empty in that case.
        if (!up_only && names.empty()) add_channel_directory_entries(names);
        // Entries from either source are sorted the same way before being returned as a list of
        // str.
        net::sort_by_channel_number(names);
        return as_list(names);
    } catch (py::error_already_set &error) {
        // Errors outside Exception, such as KeyboardInterrupt, propagate untouched.
        if (!error.matches(PyExc_Exception)) throw;
        const Handling handling(error);
        // A non-zero exit of ip gets the first prefix; any other error, such as ip not being
        // found, gets the second.
        const char *prefix = is_called_process_error(error) ? "⚠ Failed to detect CAN interfaces: "
                                                            : "⚠ Error while detecting CAN interfaces: ";
        log_line(text(prefix, error.value()), "ERROR", log);
        return py::list();
    }
}

// ------------------------------------------------------------------ channel pairing

py::object pair_can_channels(py::handle available_channels) {
    std::vector<std::string> numbers;
    const py::str prefix("can");
    // Any iterable is accepted; names not starting with "can" are ignored.
    for (py::handle name : py::iter(available_channels)) {
        if (!truthy(name.attr("startswith")(prefix))) continue;
        py::object rest = name[py::slice(3, PY_SSIZE_T_MAX, 1)];
        // int() of the rest, so "can02" and "can2" give the same number while "can" or "canX" are
        // skipped; only ValueError is swallowed, and other conversion errors propagate.
        PyObject *number = PyNumber_Long(rest.ptr());
        if (!number) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        numbers.push_back(text_of(py::reinterpret_steal<py::object>(number)));
    }
    // Both the pairs and the console report come from net::pair_channels; each report line is
    // printed, then the pairs are returned as tuples of str.
    const net::ChannelPairing pairing = net::pair_channels(numbers);
    py::list pairs;
    for (std::size_t i = 0; i < pairing.pairs.size(); ++i) {
        pairs.append(py::make_tuple(py::str(pairing.pairs[i].first), py::str(pairing.pairs[i].second)));
    }
    for (const std::string &line : pairing.report) tesvan::support::print_line(line);
    return std::move(pairs);
}

// ------------------------------------------------------------------ privileged runs

py::object run_privileged_command(py::handle command, py::handle password) {
    // A text would be taken letter by letter and each letter run as root.
    if (PyUnicode_Check(command.ptr()) || PyBytes_Check(command.ptr()) || PyByteArray_Check(command.ptr()))
        throw py::type_error("the command must be a list of arguments, not " +
                             std::string(Py_TYPE(command.ptr())->tp_name));
    // None leaves out -S, so sudo takes any answer to its prompt from the host's terminal.
    const bool with_password = !password.is_none();
    py::list sudo_argv = words("sudo");
    if (with_password) sudo_argv.append(py::str("-S"));
    // The command's items follow sudo and its option exactly as given.
    for (py::handle item : py::iter(command)) sudo_argv.append(item);

    py::object subprocess = self.attr(kSubprocess);
    py::object run = subprocess.attr("run");
    py::object completed;
    try {
        if (with_password) {
            // The password goes nowhere but into the pipe.
            py::str input = py::str(password) + py::str("\n");
            completed = run(sudo_argv, "input"_a = input, "capture_output"_a = true, "text"_a = true);
        } else {
            // sudo reads from the host's own standard input (a terminal) when it asks.
            completed = run(sudo_argv, "capture_output"_a = true, "text"_a = true);
        }
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_OSError)) {
            // sudo could not be started: a failed run with the system's reason,
            // raised while handling the OSError. With a password the OSError
            // goes without its traceback, whose subprocess.run frame holds the input.
            py::object os_error = tesvan::support::caught_error(error);
            if (with_password) PyException_SetTraceback(os_error.ptr(), Py_None);
            const Handling handling(os_error);
            py::object reason = py::str(os_error);
            // 127 is the shell convention for a command that could not be run; stdout is empty and
            // stderr carries the system's reason, so callers that log the stripped stderr show it.
            py::object failure = subprocess.attr("CalledProcessError")(127, sudo_argv, "output"_a = py::str(""),
                                                                       "stderr"_a = reason);
            tesvan::support::raise_instance(failure);
        }
        if (with_password && error.matches(PyExc_UnicodeError)) {
            // The encoding error would carry the whole input, password included.
            throw py::value_error("the sudo password cannot be encoded for sudo's standard input");
        }
        // Any other error propagates unchanged.
        throw;
    }
    py::object returncode = completed.attr("returncode");
    // Compared with ==, so any non-zero code raises CalledProcessError with the captured output,
    // as check=True would.
    if (!returncode.equal(py::int_(0))) {
        py::object failure = subprocess.attr("CalledProcessError")(returncode, sudo_argv,
                                                                   "output"_a = completed.attr("stdout"),
                                                                   "stderr"_a = completed.attr("stderr"));
        tesvan::support::raise_instance(failure);
    }
    return py::none();
}

void run_privileged(const py::list &command, py::handle password) {
    // Goes through the module attribute, so every privileged step uses whatever
    // _run_privileged_command currently is.
    call(self.attr(kRunPrivileged), {command, password});
}

// ------------------------------------------------------------------ kernel driver

py::object is_driver_loaded(py::handle driver) {
    try {
        // The first field of each lsmod line is the module name and must match exactly: "can" does
        // not match "can_raw".
        py::object listing = run_tool(words("lsmod"), true);
        for (py::handle line : listing.attr("stdout").attr("splitlines")()) {
            if (!truthy(line)) continue;
            py::object first_field = line.attr("split")()[py::int_(0)];
            if (first_field.equal(driver)) return py::bool_(true);
        }
        return py::bool_(false);
    } catch (py::error_already_set &error) {
        // Any ordinary failure, such as lsmod being missing, reads as not loaded, which sends the
        // guard on to modprobe.
        if (!error.matches(PyExc_Exception)) throw;
        return py::bool_(false);
    }
}

py::object load_can_driver(py::handle driver, py::handle verbose, py::handle log, py::handle password) {
    // Checked against the module's current tuple; an unsupported name is logged and returns False
    // before anything runs.
    py::object supported = self.attr(kSupportedDrivers);
    if (!supported.contains(driver)) {
        log_line(text("✗ Unsupported driver: '", driver, "'. Supported: ", supported), "ERROR", log);
        return py::bool_(false);
    }
    const py::str name(driver);
    if (truthy(verbose)) {
        log_line(kBar50, "INFO", log);
        log_line(text("Loading CAN driver: ", name), "INFO", log);
        log_line(kBar50, "INFO", log);
    }
    try {
        run_privileged(words("modprobe", name), password);
    } catch (py::error_already_set &error) {
        // Only a failing modprobe is logged and turned into False; other errors, such as the
        // ValueError for an unencodable password, propagate.
        if (!is_called_process_error(error)) throw;
        const Handling handling(error);
        log_line(text("✗ modprobe ", name, " failed: ", stripped_stderr(error)), "ERROR", log);
        return py::bool_(false);
    }
    if (truthy(verbose)) log_line(text("✓ modprobe ", name, " executed, waiting for interfaces..."), "INFO", log);
    // Any CAN interface counts, whichever driver brought it. Discovery runs with log None, so its
    // failure lines go to standard output rather than to the caller's sink.
    for (int poll = 0; poll < kDriverPolls; ++poll) {
        py::object interfaces = call(self.attr(kAllInterfaces), {}, kLogKeyword, {py::none()});
        if (truthy(interfaces)) {
            if (truthy(verbose)) log_line(text("✓ Driver loaded, detected: ", joined(interfaces)), "SUCCESS", log);
            return py::bool_(true);
        }
        // The pause follows every empty check, the last one included.
        self.sleep(kDriverPollPause);
    }
    log_line("✗ Driver loaded but no CAN interfaces detected after 3s", "WARNING", log);
    return py::bool_(false);
}

// The names under which `func` takes its arguments by position, in order;
// none when its signature cannot be read.
std::vector<py::object> positional_parameter_names(py::handle func) {
    py::module_ inspect = py::module_::import("inspect");
    py::object signature;
    try {
        signature = inspect.attr("signature")(func);
    } catch (py::error_already_set &error) {
        // inspect.signature raises these for callables it cannot describe; the guard then reads
        // options only from keywords or its defaults.
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) return {};
        throw;
    }
    py::object kinds = inspect.attr("Parameter");
    py::object positional_only = kinds.attr("POSITIONAL_ONLY");
    py::object positional_or_keyword = kinds.attr("POSITIONAL_OR_KEYWORD");
    std::vector<py::object> names;
    for (py::handle parameter : signature.attr("parameters").attr("values")()) {
        py::object kind = parameter.attr("kind");
        // Stops at the first parameter that cannot take a value by position, such as *args or a
        // keyword-only one, since nothing after it binds by position.
        if (!kind.equal(positional_only) && !kind.equal(positional_or_keyword)) break;
        names.push_back(parameter.attr("name"));
    }
    return names;
}

// An option of the guarded operation: by keyword, else by position (as the
// operation itself will bind it), else the guard's default.
py::object guard_option(const char *name, py::handle default_value, const py::tuple &args, const py::dict &kwargs,
                        const std::vector<py::object> &positional_names) {
    // Example: for f(interface, bitrate, driver) called as f("can0", 500000, "peak_usb"), driver
    // is not a keyword, the positional names put it at index 2, and "peak_usb" is returned.
    py::str key(name);
    if (kwargs.contains(key)) return kwargs[key];
    const std::size_t given = static_cast<std::size_t>(args.size());
    for (std::size_t i = 0; i < positional_names.size() && i < given; ++i)
        if (positional_names[i].equal(key)) return args[i];
    return py::reinterpret_borrow<py::object>(default_value);
}

py::object guarded_call(py::handle guard, const py::tuple &args, const py::dict &kwargs) {
    // Read from the instance dict, where update_wrapper stored it.
    py::object func = guard.attr("__dict__")["__wrapped__"];
    // When the guard runs as a bound method, MethodType puts the instance first in args, lining it
    // up with the wrapped function's self parameter.
    const auto names = positional_parameter_names(func);
    // The defaults follow the module's parameter defaults, except that driver is read from
    // CAN_DRIVER_VOBRIX at call time.
    py::object driver = guard_option("driver", self.attr(kDefaultDriver), args, kwargs, names);
    py::object verbose = guard_option("verbose", Py_True, args, kwargs, names);
    py::object log = guard_option("log", Py_None, args, kwargs, names);
    py::object password = guard_option("password", Py_None, args, kwargs, names);

    // Both the check and the load go through module attributes; a driver that is already loaded
    // skips modprobe entirely.
    if (truthy(call(self.attr(kIsDriverLoaded), {driver}))) {
        if (truthy(verbose))
            log_line(text("✓ CAN driver '", driver, "' already loaded, skipping modprobe"), "INFO", log);
    } else if (!truthy(call(self.attr(kLoadDriver), {}, kLoadKeywords, {driver, verbose, log, password}))) {
        // The wrapped operation is not called when loading fails.
        return py::bool_(false);
    }
    // The arguments go through as received, including the options read above, and the operation's
    // result is returned untouched.
    PyObject *result = PyObject_Call(func.ptr(), args.ptr(), py::dict(kwargs).ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Guarded operations behave as functions that functools.wraps built: callable,
// bound as methods inside classes, with the wrapped operation's name, module,
// documentation and __wrapped__. The class is kept for the life of the process
// (never released, so nothing runs after interpreter finalisation).
PyObject *guard_class = nullptr;

// The three methods make instances callable, bindable and printable like functions; their other
// attributes come from update_wrapper.
py::object make_guard_class(const py::module_ &module) {
    tesvan::support::PythonClass cls(module, "_DriverGuarded",
                                     "An operation that runs only once its CAN kernel driver is loaded.");
    cls.attribute("__call__", tesvan::support::instance_method(py::cpp_function(
                                  [](py::handle guard, py::args args, py::kwargs kwargs) {
                                      return guarded_call(guard, args, kwargs);
                                  },
                                  py::name("__call__"))));
    cls.attribute("__get__", tesvan::support::instance_method(py::cpp_function(
                                 [](py::object guard, py::object instance, py::object) -> py::object {
                                     // Access through the class returns the guard itself; access
                                     // through an instance binds it, as for a plain function.
                                     if (instance.is_none()) return guard;
                                     return py::module_::import("types").attr("MethodType")(guard, instance);
                                 },
                                 py::name("__get__"), "self"_a, "instance"_a, "owner"_a = py::none())));
    cls.attribute("__repr__", tesvan::support::instance_method(py::cpp_function(
                                  [](py::handle guard) {
                                      py::object id = py::module_::import("builtins").attr("id")(guard);
                                      // The '#x' format writes id() in hex with a 0x prefix, like
                                      // a function's repr.
                                      return text("<function ", guard.attr("__qualname__"), " at ",
                                                  tesvan::support::format_value(id, "#x"), ">");
                                  },
                                  py::name("__repr__"))));
    return cls.create();
}

py::object require_can_driver(py::handle func) {
    py::handle cls(guard_class);
    // Calling __new__ without __init__ gives a bare instance for the attributes set below.
    py::object guard = cls.attr("__new__")(cls);
    // The wrapper's own names, kept where `func` has none of its own.
    guard.attr("__name__") = py::str("wrapper");
    guard.attr("__qualname__") = py::str("require_can_driver.<locals>.wrapper");
    // update_wrapper replaces the placeholder names with func's where func has them and merges
    // func's __dict__ into the guard's.
    py::module_::import("functools").attr("update_wrapper")(guard, func);  // sets __wrapped__ to func
    return guard;
}

// ------------------------------------------------------------------ single interface

py::object enable_can_interface(py::handle interface, py::handle bitrate, py::handle loopback, py::handle /*driver*/,
                                py::handle verbose, py::handle log, py::handle password) {
    const py::str name(interface);
    if (truthy(verbose)) {
        log_line("\n" + kBar50, "INFO", log);
        log_line(text("Configuring: ", name), "INFO", log);
        log_line(kBar50, "INFO", log);
    }
    // The link goes down first because SocketCAN accepts a bit timing change only on a down
    // interface. bitrate goes through str(), so 500000 becomes "500000", and loopback's truthiness
    // picks "on" or "off".
    const std::vector<py::list> steps{
        words("ip", "link", "set", "down", name),
        words("ip", "link", "set", name, "type", "can", "bitrate", bitrate, "loopback", truthy(loopback) ? "on" : "off"),
        words("ip", "link", "set", "up", name),
    };
    // Steps run in order and stop at the first failure, leaving the link as that step left it, for
    // example down when setting the bit rate fails.
    for (const py::list &command : steps) {
        if (truthy(verbose)) log_line(text("  Executing: sudo ", py::str(" ").attr("join")(command)), "INFO", log);
        try {
            run_privileged(command, password);
        } catch (py::error_already_set &error) {
            if (!is_called_process_error(error)) throw;
            const Handling handling(error);
            // Failures are logged only when verbose; otherwise False is the only signal.
            if (truthy(verbose)) log_line(text("  ✗ Failed: ", stripped_stderr(error)), "ERROR", log);
            return py::bool_(false);
        }
        if (truthy(verbose)) log_line("  ✓ Success", "SUCCESS", log);
    }
    if (truthy(verbose)) log_line(text("  Waiting for ", name, " to be fully ready..."), "INFO", log);
    if (truthy(verbose)) log_line(text("✓ ", name, " enabled successfully!"), "SUCCESS", log);
    return py::bool_(true);
}

py::object disable_can_interface(py::handle interface, py::handle verbose, py::handle log, py::handle password) {
    const py::str name(interface);
    if (truthy(verbose)) {
        log_line("\n" + kBar50, "INFO", log);
        log_line(text("Disabling: ", name), "INFO", log);
        log_line(kBar50, "INFO", log);
    }
    try {
        // This is a single privileged step, and the link's state is not checked afterwards.
        run_privileged(words("ip", "link", "set", "down", name), password);
    } catch (py::error_already_set &error) {
        if (!is_called_process_error(error)) throw;
        const Handling handling(error);
        if (truthy(verbose)) log_line(text("✗ Failed to disable ", name, ": ", stripped_stderr(error)), "ERROR", log);
        return py::bool_(false);
    }
    if (truthy(verbose)) log_line(text("✓ ", name, " disabled successfully"), "SUCCESS", log);
    return py::bool_(true);
}

// ------------------------------------------------------------------ type and state checks

py::object check_can_interface_type(py::handle interface) {
    try {
        // With check=False a non-zero exit does not raise, so an unknown interface with empty
        // stdout counts as real.
        py::object details = run_tool(argv({py::str("ip"), py::str("-details"), py::str("link"), py::str("show"), interface}),
                                      false);
        py::object lowered = details.attr("stdout").attr("lower")();
        // The output is lower-cased first, so "VCAN" is caught as well.
        return py::bool_(!lowered.contains(py::str("vcan")));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::bool_(true);  // a type that cannot be told counts as real
    }
}

py::object verify_can_interface(py::handle interface) {
    py::object listing;
    try {
        listing = run_tool(argv({py::str("ip"), py::str("link"), py::str("show"), interface}), true);
    } catch (py::error_already_set &error) {
        if (!is_called_process_error(error)) throw;
        // A non-zero exit, such as for an unknown interface, gives False; other errors propagate.
        return py::bool_(false);
    }
    // Any "UP" substring in the output counts, such as the UP flag or "state UP".
    return py::bool_(listing.attr("stdout").contains(py::str("UP")));
}

// ------------------------------------------------------------------ batch runs

struct BatchTexts {
    // The log texts that differ between the enable and disable batches.
    const char *title;
    const char *nothing_found;
    const char *hint;  // after nothing_found, or null
    const char *detected;
    const char *summary;
};

const BatchTexts kEnableTexts{"      Enabling CAN Interfaces in Batch", "✗ No CAN interfaces detected", nullptr,
                              " real CAN interface(s): ", "Enable result: "};
const BatchTexts kDisableTexts{"      Disabling CAN Interfaces in Batch", "✗ No active CAN interfaces detected",
                               "Hint: All CAN interfaces may already be in DOWN state",
                               " active real CAN interface(s): ", "Disable result: "};

template <typename RunOne>
py::object batch(const BatchTexts &texts, const Name &discovery, py::handle verbose, py::handle log, RunOne run_one) {
    if (truthy(verbose)) {
        log_line(kBar60, "INFO", log);
        log_line(texts.title, "INFO", log);
        log_line(kBar60, "INFO", log);
    }
    // The caller names the discovery operation: every interface for enabling, only those that are
    // up for disabling.
    py::object found = call(self.attr(discovery), {}, kLogKeyword, {log});
    if (!truthy(found)) {
        if (truthy(verbose)) {
            log_line(texts.nothing_found, "WARNING", log);
            if (texts.hint) log_line(texts.hint, "INFO", log);
        }
        // An empty dict both when nothing is found and, below, when only virtual interfaces are
        // found.
        return py::dict();
    }
    py::list real_interfaces;
    for (py::handle name : py::iter(found))
        if (truthy(call(self.attr(kCheckType), {name}, kLogKeyword, {log}))) real_interfaces.append(name);
    if (real_interfaces.size() == 0) {
        if (truthy(verbose)) log_line("✗ No real CAN interfaces found (only virtual interfaces)", "WARNING", log);
        return py::dict();
    }
    if (truthy(verbose)) {
        log_line(text("Detected ", std::to_string(real_interfaces.size()), texts.detected, joined(real_interfaces)),
                 "INFO", log);
        log_line("", "INFO", log);
    }
    py::dict results;
    // Interfaces run one after another; a False result does not stop the rest, but a raised
    // exception ends the batch. A name listed twice keeps its last result, so total counts
    // distinct names.
    for (py::handle name : real_interfaces) results[name] = run_one(name);
    if (truthy(verbose)) {
        log_line("\n" + kBar60, "INFO", log);
        std::size_t success_count = 0;
        for (auto entry : results)
            if (truthy(entry.second)) ++success_count;
        const std::size_t total = results.size();
        // Example: 2 true results out of 3 give "2/3 succeeded" at WARNING; 0 out of 3 gives
        // ERROR.
        const char *level = success_count == total ? "SUCCESS" : success_count > 0 ? "WARNING" : "ERROR";
        log_line(texts.summary + std::to_string(success_count) + "/" + std::to_string(total) + " succeeded", level,
                 log);
        log_line(kBar60, "INFO", log);
    }
    return std::move(results);
}

py::object enable_all_can_interfaces(const Arguments &a) {
    // bitrate, loopback, driver, verbose, log, password
    return batch(kEnableTexts, kAllInterfaces, a[3], a[4], [&](py::handle name) {
        return call(self.attr(kEnableOne), {name}, kEnableKeywords, {a[0], a[1], a[2], a[3], a[4], a[5]});
    });
}

py::object disable_all_can_interfaces(const Arguments &a) {
    // verbose, log, password
    return batch(kDisableTexts, kAvailableInterfaces, a[0], a[1], [&](py::handle name) {
        return call(self.attr(kDisableOne), {name}, kDisableKeywords, {a[0], a[1], a[2]});
    });
}


}  // namespace

TESVAN_MODULE(bus_setup, m) {
    using tesvan::support::def_fast;
    // This must come first, because every function resolves its attributes through self.
    self.bind(m);
    m.doc() =
        "Administration of the machine's CAN interfaces: discovery, pairing of channels into arm\n"
        "buses, the CAN kernel driver (\"vobrix\" or \"peak_usb\") and its guard, bringing interfaces\n"
        "down and up at a bit rate with root rights, and batch runs over every real interface.\n"
        "\n"
        "Tools run from argument lists, never through a shell: `ip` and `lsmod` plainly, `modprobe`\n"
        "and `ip link set` through sudo. password is the sudo password or None (sudo then asks on\n"
        "the terminal when it needs one); it goes only to `sudo -S` on its standard input and is\n"
        "never logged, printed or returned. log is the log sink handed to log_output (None: standard\n"
        "output); verbose (default True) switches the progress lines.\n"
        "\n"
        "Looked up on this module at call time, so a host or a test may replace them: `subprocess`\n"
        "(run, CalledProcessError), `os` (the /sys/class/net fallback of discovery), `time` (sleep),\n"
        "console_echo's log_output, CAN_DRIVER_VOBRIX and SUPPORTED_CAN_DRIVERS, and the module's\n"
        "own operations that others build on.";
    // Stored as attributes so that the functions look them up when called, which lets a host or
    // test replace them.
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("os") = py::module_::import("os");
    m.attr("time") = py::module_::import("time");
    // Imported once here, so the module fails to import if console_echo cannot be loaded.
    m.attr("log_output") = py::module_::import("tesvan_driver._lib.console_echo").attr("log_output");

    const py::str vobrix("vobrix");
    m.attr("CAN_DRIVER_VOBRIX") = vobrix;
    m.attr("CAN_DRIVER_PEAK_USB") = py::str("peak_usb");
    // Built from the two constants at import: replacing a constant later leaves this tuple
    // unchanged, but replacing the tuple changes which drivers load_can_driver accepts.
    m.attr("SUPPORTED_CAN_DRIVERS") = py::make_tuple(m.attr("CAN_DRIVER_VOBRIX"), m.attr("CAN_DRIVER_PEAK_USB"));

    const py::object none = py::none();
    const py::object yes = py::bool_(true);
    const Parameter log = optional("log", none);
    const Parameter verbose = optional("verbose", yes);
    const Parameter password = optional("password", none);
    const Parameter driver = optional("driver", vobrix);
    // The rate is 1,000,000 bits/s unless the caller gives another.
    const Parameter bitrate = optional("bitrate", py::int_(1000000));
    const Parameter loopback = optional("loopback", py::bool_(false));

    // Each lambda reads a[i] in the order of the parameter list registered with it.
    def_fast(m, "get_all_can_interfaces", {log},
             "Every CAN interface (up or down) by number, from `ip link show`, else from /sys/class/net;\n"
             "[] when there is none or the listing failed.",
             [](const Arguments &a) { return discover(false, a[0]); });
    def_fast(m, "get_available_can_interfaces", {log},
             "The CAN interfaces that are up, by number; [] when there is none or the listing failed.",
             [](const Arguments &a) { return discover(true, a[0]); });
    def_fast(m, "pair_can_channels", {{"available_channels"}},
             "Group channels into (right_arm, left_arm) buses: can<N> with can<N+1> for even N; only\n"
             "complete groups, ascending, with one console line per group seen.",
             [](const Arguments &a) { return pair_can_channels(a[0]); });

    // The underscore operations are those the module itself calls through its attributes.
    def_fast(m, "_run_privileged_command", {{"command"}, {"password"}},
             "Run a command list (not a text) as root through sudo; the password, when not None, goes\n"
             "only to sudo -S on its standard input. None on success; CalledProcessError with the\n"
             "captured stderr when it fails.",
             [](const Arguments &a) { return run_privileged_command(a[0], a[1]); });
    def_fast(m, "_is_driver_loaded", {{"driver"}}, "Whether lsmod lists a kernel module of this name.",
             [](const Arguments &a) { return is_driver_loaded(a[0]); });
    def_fast(m, "load_can_driver", {driver, verbose, log, password},
             "Load a supported CAN driver (\"vobrix\" or \"peak_usb\") with modprobe as root and wait up\n"
             "to 3 s for CAN interfaces; True when some appeared, False otherwise. password: the sudo\n"
             "password or None, given only to sudo -S on its standard input.",
             [](const Arguments &a) { return load_can_driver(a[0], a[1], a[2], a[3]); });

    // Created before require_can_driver is first used below, and released from its owner so that
    // the class is never freed.
    guard_class = make_guard_class(m).release().ptr();
    def_fast(m, "require_can_driver", {{"func"}},
             "Wrap an operation so that it runs only once the CAN driver named by its `driver` option is\n"
             "loaded (loading it when needed); the wrapped call returns False when loading fails.",
             [](const Arguments &a) { return require_can_driver(a[0]); });

    def_fast(m, "enable_can_interface",
             {{"interface"}, bitrate, loopback, driver, verbose, log, password},
             "Take an interface (such as \"can0\") down, set it to CAN at bitrate bits/s and loopback\n"
             "on or off, and bring it up, each as root; True when all three steps succeeded. password:\n"
             "the sudo password or None, given only to sudo -S on its standard input.",
             [](const Arguments &a) { return enable_can_interface(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); });
    def_fast(m, "disable_can_interface", {{"interface"}, verbose, log, password},
             "Take an interface (such as \"can0\") down as root; True when that succeeded. password:\n"
             "the sudo password or None, given only to sudo -S on its standard input.",
             [](const Arguments &a) { return disable_can_interface(a[0], a[1], a[2], a[3]); });
    def_fast(m, "check_can_interface_type", {{"interface"}, log},
             "False for a virtual CAN interface (vcan), True for a real one or when it cannot be told.",
             [](const Arguments &a) { return check_can_interface_type(a[0]); });
    def_fast(m, "verify_can_interface", {{"interface"}, log}, "Whether `ip link show` reports the interface up.",
             [](const Arguments &a) { return verify_can_interface(a[0]); });

    // Built without being registered, so that the module attribute can be the guarded wrapper
    // instead.
    py::object enable_all = tesvan::support::make_fast(
        m, "enable_all_can_interfaces", "enable_all_can_interfaces",
        {bitrate, loopback, driver, verbose, log, password},
        "Bring every real CAN interface up at bitrate bits/s; {interface: True/False}. Runs only once\n"
        "the CAN driver is loaded (False when it cannot be). password: the sudo password or None,\n"
        "given only to sudo -S on its standard input.",
        &enable_all_can_interfaces);
    // Enabling therefore checks for the driver named by its driver option, and loads it when
    // needed, before the batch runs.
    py::object guarded = require_can_driver(enable_all);
    // A native function's own __qualname__ names its holder object; a module
    // function's is its name.
    guarded.attr("__qualname__") = enable_all.attr("__name__");
    m.attr("enable_all_can_interfaces") = guarded;
    // Not guarded: taking interfaces down runs without any driver check.
    def_fast(m, "disable_all_can_interfaces", {verbose, log, password},
             "Take every real CAN interface that is up down; {interface: True/False}. password: the sudo\n"
             "password or None, given only to sudo -S on its standard input.",
             &disable_all_can_interfaces);
}
