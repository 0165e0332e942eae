// frame_link: extended-frame exchange with the joint motors on a host bus
// object, and the motors' value encodings.
#include <pybind11/pybind11.h>

#include <cmath>

#include "protocol/value_codes.hpp"
#include "support/fast_call.hpp"
#include "support/fast_function.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/numbers.hpp"
#include "support/package_errors.hpp"
#include "support/python_output.hpp"
#include "support/value_encoding.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using tesvan::support::as_double;
using tesvan::support::bit_field;
using tesvan::support::call;
using tesvan::support::call_method;
using tesvan::support::get_attr;
using tesvan::support::KeywordNames;
using tesvan::support::Name;
using tesvan::support::format_value;
using tesvan::support::hex_byte_list;
using tesvan::support::print_line;
using tesvan::support::raise_builtin;
using tesvan::support::text_of;
using tesvan::support::truthy;

namespace {

// Exchanges frames with motors over a bus object supplied by the host, and converts values to and
// from the motors' encodings. send_extended_frame_main does one send and an optional wait for a
// reply. The no-wait and retry forms call it through the module attribute rather than directly, so
// a replaced send_extended_frame_main reaches them too. The first element of each result is the
// state: 0 for sent or answered, 1 for unanswered. self holds the module so that can and the
// module's own functions are fetched at each call.
tesvan::support::ModuleRef self;

constexpr double kReceiveSlice = 0.1;  // the deadline is re-checked at least this often
// Pause between retry attempts, in seconds. No pause follows the last attempt.
constexpr double kRetryPause = 0.1;

// Formats an identifier as 0x followed by eight uppercase hex digits, so 0x123 gives "0x00000123".
std::string hex_id(py::handle identifier) { return "0x" + format_value(identifier, "08X"); }

// Builds (state, [0]*8, 0) with a new list on each call, so a caller that changes the returned
// data does not affect later results.
py::tuple eight_zeros_result(int state) {
    py::list zeros;
    for (int i = 0; i < 8; ++i) zeros.append(0);
    return py::make_tuple(state, zeros, 0);
}

const Name kCan{"can"};
const Name kMessage{"Message"};
const Name kCanError{"CanError"};
const Name kSend{"send"};
const Name kRecv{"recv"};
const Name kData{"data"};
const Name kArbitrationId{"arbitration_id"};
const Name kExchange{"send_extended_frame_main"};
const Name kTransmissionError{"CANTransmissionError"};
const KeywordNames kMessageFields{"arbitration_id", "data", "is_extended_id"};
const KeywordNames kTimeoutKeyword{"timeout"};
const KeywordNames kNoWaitKeywords{"block_receive", "verbose"};
const KeywordNames kRetryKeywords{"block_receive", "timeout", "verbose"};

py::tuple send_extended_frame_main(py::object bus, py::object arbitration_id, py::object data,
                                   py::object block_receive, py::object timeout, py::object verbose,
                                   py::object expected_motor_id) {
    py::object can = self.attr(kCan);
    // The frame is always built with is_extended_id=True, and can.Message is fetched from the
    // module on each call.
    py::object message = call(get_attr(can, kMessage), {}, kMessageFields, {arbitration_id, data, Py_True});
    try {
        call_method(bus, kSend, {message});
    } catch (py::error_already_set &error) {
        // Only can.CanError is converted. It becomes CANTransmissionError with text such as "CAN
        // message send failed (ID: 0x00000123): <error>", raised while the original is being
        // handled. Anything else propagates unchanged.
        if (!error.matches(get_attr(can, kCanError))) throw;
        const tesvan::support::Handling handling(error);
        std::string text = "CAN message send failed (ID: " + hex_id(arbitration_id) +
                           "): " + text_of(error.value());
        tesvan::support::raise_error(self.attr(kTransmissionError), py::make_tuple(text));
    }
    const bool trace = truthy(verbose);
    if (trace) print_line("[TX] ID: " + hex_id(arbitration_id) + ", Data: " + hex_byte_list(data));

    // Only a value equal to 1 under Python equality waits: True counts, 2 does not. Otherwise the
    // frame is sent and (0, eight zeros, 0) is returned without reading the bus.
    if (!block_receive.equal(py::int_(1))) return eight_zeros_result(0);

    const double wait_total = as_double(timeout);
    const double time_start = self.monotonic();
    // Without an explicit motor id, the reply is matched against the low byte of the request id.
    // Replies are identified by the byte at shift 8 of their own id.
    py::object expected_id =
        expected_motor_id.is_none() ? bit_field(arbitration_id, 0, 0xFF) : expected_motor_id;
    for (;;) {
        // The deadline is fixed at entry and checked before each read. A timeout of 0 therefore
        // returns (1, None, None) without calling recv, and frames from other motors never extend
        // the deadline. With timeout 0.25 and nothing arriving, the reads wait about 0.1, 0.1 and
        // 0.05 s.
        const double remaining = wait_total - (self.monotonic() - time_start);
        if (remaining <= 0) {
            if (trace)
                print_line("[TIMEOUT] Arbitration ID: " + hex_id(arbitration_id) +
                           " no response received (timeout: " + text_of(timeout) + "s)");
            return py::make_tuple(1, py::none(), py::none());
        }
        py::float_ wait(remaining < kReceiveSlice ? remaining : kReceiveSlice);
        py::object received = call_method(bus, kRecv, {}, kTimeoutKeyword, {wait});
        // recv returning None only means the slice elapsed, so the loop goes back to the deadline
        // check.
        if (received.is_none()) continue;

        // The reply data are copied into a list, and that list is what the caller receives as
        // rx_data.
        py::list rx_data(get_attr(received, kData));
        py::object rx_arbitration_id = get_attr(received, kArbitrationId);
        py::object rx_motor_id = bit_field(rx_arbitration_id, 8, 0xFF);
        if (trace) {
            print_line("[RX] ID: " + hex_id(rx_arbitration_id) + ", Data: " + hex_byte_list(rx_data));
            print_line("     Comm type: " + text_of(bit_field(rx_arbitration_id, 24, 0x3F)) +
                       ", Motor ID: " + text_of(rx_motor_id) + ", Expected ID: " + text_of(expected_id));
        }
        // The comparison uses Python equality, so an int and an equal-valued id object match. The
        // reply's full identifier is returned alongside the data.
        if (rx_motor_id.equal(expected_id)) return py::make_tuple(0, rx_data, rx_arbitration_id);
        if (trace)
            print_line("     [IGNORED] Message from unexpected motor (expected ID:" + text_of(expected_id) +
                       ", received ID:" + text_of(rx_motor_id) + ")");
    }
}

py::object send_extended_frame_no_wait(py::object bus, py::object arbitration_id, py::object data,
                                       py::object verbose) {
    // Dispatches through the module attribute with block_receive 0 and returns only the state,
    // discarding the placeholder data.
    py::tuple result = call(self.attr(kExchange), {bus, arbitration_id, data}, kNoWaitKeywords,
                            {py::int_(0), verbose});
    return result[0];
}

py::object send_extended_frame_with_retry(py::object bus, py::object arbitration_id, py::object data,
                                          py::object max_retries, py::object timeout, py::object verbose) {
    const bool trace = truthy(verbose);
    py::object attempts_allowed = max_retries;
    // Attempts are Python ints compared with max_retries by Python ordering. max_retries 3 runs
    // attempts 1, 2 and 3, with a pause after 1 and 2 only. A value of 0 or less runs no attempt
    // and goes straight to the failure result.
    for (py::int_ attempt(1); attempt <= attempts_allowed; attempt = py::int_(attempt + py::int_(1))) {
        py::tuple result = call(self.attr(kExchange), {bus, arbitration_id, data}, kRetryKeywords,
                                {py::int_(1), timeout, verbose});
        // Any state other than 0 counts as unanswered. The success line is printed only when an
        // earlier attempt failed.
        if (py::int_(0).equal(result[0])) {
            if (trace && attempt >= py::int_(2)) print_line("[SUCCESS] Attempt " + text_of(attempt) + " succeeded");
            return std::move(result);
        }
        if (attempt < attempts_allowed) {
            if (trace) print_line("[RETRY] Attempt " + text_of(attempt) + " timed out, retrying...");
            self.sleep(kRetryPause);
        }
    }
    // The failure result carries eight zeros, not the (1, None, None) that a single timed-out
    // exchange returns.
    if (trace) print_line("[FAILED] All " + text_of(max_retries) + " attempts failed");
    return eight_zeros_result(1);
}

py::object float_to_uint16(py::object float_data, py::object float_data_min, py::object float_data_max) {
    return tesvan::support::uint16_code(float_data, float_data_min, float_data_max);
}

// All three arguments are converted to double before decoding, so ints and floats are accepted
// alike.
double uint16_to_float(py::object uint16_data, py::object float_data_min, py::object float_data_max) {
    return tesvan::protocol::decode_code(as_double(uint16_data),
                                         as_double(float_data_min),
                                         as_double(float_data_max));
}

py::bytes float_to_P4hex(py::object float_data) {
    bool overflowed = false;
    auto bytes = tesvan::protocol::float32_le_bytes(as_double(float_data), overflowed);
    // A value outside single-precision range raises OverflowError instead of returning bytes.
    if (overflowed) raise_builtin(PyExc_OverflowError, "float too large to pack with f format");
    return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

double P4hex_to_float(py::object P4hex_data) {
    // Only ints pass, bool included since it is an int subclass. A float raises TypeError.
    if (!PyLong_Check(P4hex_data.ptr())) throw py::type_error("P4hex_data must be an integer");
    const unsigned long long word = PyLong_AsUnsignedLongLong(P4hex_data.ptr());
    // A negative int makes the conversion set OverflowError, which is rethrown here.
    if (PyErr_Occurred()) throw py::error_already_set();
    // Values wider than 32 bits are rejected, so 0x100000000 raises OverflowError.
    if (word > 0xFFFFFFFFull) raise_builtin(PyExc_OverflowError, "int too big to convert");
    return tesvan::protocol::float32_from_be_word(static_cast<std::uint32_t>(word));
}

}  // namespace

TESVAN_MODULE(frame_link, m) {
    self.bind(m);
    m.doc() =
        "Extended-frame (29-bit identifier) exchange with the joint motors on a bus object the host\n"
        "opened (any python-can bus), and the motors' value encodings.\n\n"
        "Late-bound: `can` (can.Message, can.CanError), `time` (time.monotonic, time.sleep) and the\n"
        "module's own send_extended_frame_main are looked up as module attributes at every call, so\n"
        "a host or a test can replace them.";
    // The modules are stored as attributes so that a host or a test can replace them before calls.
    m.attr("can") = py::module_::import("can");
    m.attr("time") = py::module_::import("time");
    m.attr("struct") = py::module_::import("struct");
    m.attr("sys") = py::module_::import("sys");
    m.attr("os") = py::module_::import("os");
    // Makes the package's CANTimeoutError and CANTransmissionError reachable as module attributes.
    // The send path raises CANTransmissionError through that attribute.
    tesvan::support::bind_package_errors(m, {"CANTimeoutError", "CANTransmissionError"});

    using tesvan::support::body_of;
    using tesvan::support::def_fast;
    using tesvan::support::optional;
    // These descriptors and defaults are shared by several definitions, so timeout defaults to 1.0
    // s and verbose to False in each of them.
    const tesvan::support::Parameter bus{"bus"}, arbitration_id{"arbitration_id"}, data{"data"};
    const auto timeout = optional("timeout", py::float_(1.0));
    const auto verbose = optional("verbose", py::bool_(false));

    // The exchange is on every motor command's path: bound without pybind11's dispatcher.
    def_fast(m, "send_extended_frame_main",
             {bus, arbitration_id, data, optional("block_receive", py::int_(1)), timeout, verbose,
              optional("expected_motor_id", py::none())},
             "Send one extended frame on the host's bus; when block_receive == 1, wait up to timeout\n"
             "seconds (polled in slices of at most 0.1 s) for the reply whose sender field (bits 8-15)\n"
             "equals expected_motor_id, or the target field (bits 0-7) of arbitration_id when that is\n"
             "None. Returns (state, rx_data, rx_arbitration_id): (0, reply bytes, reply id), (0, eight\n"
             "zeros, 0) when not waiting, (1, None, None) on a time-out. verbose prints a trace.",
             body_of(&send_extended_frame_main));
    def_fast(m, "send_extended_frame_no_wait", {bus, arbitration_id, data, verbose},
             "Send one extended frame through send_extended_frame_main with block_receive=0; returns 0.",
             body_of(&send_extended_frame_no_wait));
    def_fast(m, "send_extended_frame_with_retry",
             {bus, arbitration_id, data, optional("max_retries", py::int_(3)), timeout, verbose},
             "Send and wait through send_extended_frame_main, up to max_retries attempts in all (not\n"
             "repetitions), each waiting timeout seconds, 0.1 s apart. Returns the answered attempt's\n"
             "(0, rx_data, rx_arbitration_id), or (1, eight zeros, 0) when none was answered.",
             body_of(&send_extended_frame_with_retry));
    def_fast(m, "float_to_uint16", {{"float_data"}, {"float_data_min"}, {"float_data_max"}},
             "Clamp a value into [min, max] and encode it linearly as a 16-bit code 0..65535\n"
             "(truncated toward zero; min encodes as 0, max as 65535).",
             body_of(&float_to_uint16));
    def_fast(m, "uint16_to_float", {{"uint16_data"}, {"float_data_min"}, {"float_data_max"}},
             "Decode a 16-bit code over [min, max] as a float; codes outside 0..65535 extrapolate.",
             body_of(&uint16_to_float));
    def_fast(m, "float_to_P4hex", {{"float_data"}},
             "The value as IEEE-754 single precision: 4 bytes, least significant first.",
             body_of(&float_to_P4hex));
    def_fast(m, "P4hex_to_float", {{"P4hex_data"}},
             "Read an integer 0..0xFFFFFFFF as 4 big-endian bytes holding a little-endian single-precision\n"
             "float (0x0000803F is 1.0).",
             body_of(&P4hex_to_float));
}
