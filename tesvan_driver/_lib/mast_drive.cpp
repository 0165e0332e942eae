// mast_drive: the CiA 402 layer of the lift drive. Object-dictionary and
// control-word constants, status-word decoding, the digital-input record, and
// signed 32-bit SDO access through sdo_drive's client.
//
// sdo_read_um, sdo_write_um and to_i32 are module attributes looked up at
// every call, so a host can put its own in their place. Typed parameters are
// checked at the call: integers as int() converts them, the interface name
// exactly a str, the time-out as float() of a number.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "protocol/canopen.hpp"
#include "support/fast_call.hpp"
#include "support/fast_function.hpp"
#include "support/late_binding.hpp"
#include "support/module_init.hpp"
#include "support/numbers.hpp"
#include "support/python_class.hpp"
#include "support/python_output.hpp"

namespace py = pybind11;
namespace frames = tesvan::protocol::canopen;
using tesvan::support::Arguments;
using tesvan::support::call;
using tesvan::support::call_method;
using tesvan::support::int_argument;
using tesvan::support::KeywordNames;
using tesvan::support::Name;
using tesvan::support::Parameter;
using tesvan::support::truthy;

namespace {

// Module handle bound at load; the functions below read SW_FAULT, sdo_read_um, sdo_write_um and
// to_i32 through it on every call, so a value assigned to the module attribute takes effect at the
// next call.
tesvan::support::ModuleRef self;

// Attribute names read on the module at call time rather than bound once, so the module's current
// attribute is always the one used.
const Name kSdoRead{"sdo_read_um"};
const Name kSdoWrite{"sdo_write_um"};
const Name kToI32{"to_i32"};
const Name kSwFault{"SW_FAULT"};
const Name kRaw{"raw"};
const Name kSiLevels{"si_levels"};
const Name kPhysicalLevel{"physical_di_level_high"};
// The time-out reaches sdo_read_um and sdo_write_um as the keyword argument timeout, never by
// position.
const KeywordNames kTimeoutKeyword{"timeout"};
// from_raw passes its five values by these keywords, in this order, so a subclass with the same
// field names builds the same way.
const KeywordNames kRecordFields{"raw", "cia_not", "cia_pot", "cia_home", "si_levels"};

// Takes ownership of a new reference from a C API call; a null result means Python already holds
// an error, which is rethrown as error_already_set.
py::object steal(PyObject *object) {
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// Python rich comparison of an int against a C long, so an int of any width compares correctly; a
// comparison error (-1 from the C API) is raised.
bool compare(py::handle a, long b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The low bits of an int of any width and sign (two's complement).
std::uint32_t masked(py::handle integer, unsigned long mask) {
    // A non-negative mask gives a non-negative result no larger than the mask, so it fits an
    // unsigned long: -1 & 0xFFFF is 65535, and 0x1_0237 & 0xFFFF is 0x0237.
    py::object low = steal(PyNumber_And(integer.ptr(), py::int_(mask).ptr()));
    return static_cast<std::uint32_t>(PyLong_AsUnsignedLong(low.ptr()));
}

// ------------------------------------------------------------------ CiA 402 state

py::object parse_cia402_state(py::handle statusword) {
    // A non-integer status word raises here, with the parameter named, before any bit is tested.
    py::object word = int_argument(statusword, "statusword");
    // Only the low 16 bits are used, so -1 becomes 0xFFFF and 0x10237 becomes 0x0237.
    py::object sw = py::int_(masked(word, 0xFFFF));
    // The fault mask is read from SW_FAULT at this call. With the default 0x08, the word 0x0237
    // gives 0x0237 & 0x08 = 0, so it is not a fault; 0x0208 is a fault.
    const bool fault = truthy(steal(PyNumber_And(sw.ptr(), self.attr(kSwFault).ptr())));
    // frames::cia402_state turns the 16-bit word and the fault flag into the state name, and that
    // name comes back as a Python str.
    return py::str(frames::cia402_state(static_cast<std::uint16_t>(sw.cast<unsigned>()), fault));
}

// ------------------------------------------------------------------ digital inputs

bool channel_in_range(py::handle channel) { return !compare(channel, 1, Py_LT) && !compare(channel, frames::kDigitalChannels, Py_GT); }

// Body of the from_raw classmethod. cls is the class it was called on, so a subclass gets an
// instance of itself. The raw field stores the word already reduced to 32 bits.
py::object from_raw(py::handle cls, py::handle raw, py::handle di_active_low) {
    const std::uint32_t word = masked(int_argument(raw, "raw"), 0xFFFFFFFF);
    // With di_active_low true, the channel flags are decoded inverted. The limit and home flags
    // come from the same decoded inputs.
    const auto inputs = frames::digital_inputs(word, truthy(di_active_low));
    // One bool per channel, with channel n at index n-1, which matches how channel_active indexes
    // si_levels.
    py::tuple levels(frames::kDigitalChannels);
    for (int i = 0; i < frames::kDigitalChannels; ++i) levels[i] = py::bool_(inputs.channels[i]);
    // The class is called with keywords only, and the values follow the order of kRecordFields:
    // raw, cia_not, cia_pot, cia_home, si_levels.
    return call(cls, {}, kRecordFields,
                {py::int_(word), py::bool_(inputs.negative_limit), py::bool_(inputs.positive_limit),
                 py::bool_(inputs.home), levels});
}

// Reads the level straight from raw instead of from si_levels, so active-low inversion is never
// applied here.
py::object physical_di_level_high(py::handle record, py::handle channel) {
    py::object number = int_argument(channel, "channel");
    // A channel outside 1 to the channel count gives False and does not raise; a channel that is
    // not an integer still raises in int_argument.
    if (!channel_in_range(number)) return py::bool_(false);
    // The bit index is kPhysicalLevelShift plus the channel number, so channel 1 is the bit one
    // above the shift.
    const long shift = frames::kPhysicalLevelShift + number.cast<long>();
    py::object raw = tesvan::support::get_attr(record, kRaw);  // as stored, not reduced to 32 bits
    // The shift and the mask are done on Python ints, so a raw value assigned to the record
    // directly, wider than 32 bits or negative, still gives a bit.
    py::object bit = steal(PyNumber_And(steal(PyNumber_Rshift(raw.ptr(), py::int_(shift).ptr())).ptr(), py::int_(1).ptr()));
    return py::bool_(truthy(bit));
}

// The validated channel number, not the raw argument, is what gets passed on to the level test.
py::object physical_di_channel_active(py::handle record, py::handle channel, py::handle di_active_low) {
    py::object number = int_argument(channel, "channel");
    py::object level = call_method(record, kPhysicalLevel, {number});  // a subclass's own test counts
    // The inversion applies only when di_active_low is truthy; otherwise the level test's own
    // return object comes back unchanged.
    if (truthy(di_active_low)) return py::bool_(!truthy(level));
    return level;
}

// Uses the flags decoded at construction, so they already reflect the active-low choice made in
// from_raw.
py::object channel_active(py::handle record, py::handle channel) {
    py::object number = int_argument(channel, "channel");
    if (!channel_in_range(number)) return py::bool_(false);
    py::object levels = tesvan::support::get_attr(record, kSiLevels);
    // Channel 1 is index 0. si_levels may be any sequence; one shorter than the channel raises
    // IndexError instead of giving False.
    return steal(PySequence_GetItem(levels.ptr(), number.cast<Py_ssize_t>() - 1));
}

// Builds the DigitalInputState class once at import with dataclasses.make_dataclass, placing the
// four methods and the docstring in its namespace.
py::object digital_input_state(const py::module_ &m) {
    using tesvan::support::instance_method;
    using tesvan::support::make_fast;
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object builtins = py::module_::import("builtins");
    // The default si_levels is an all-False tuple. Being immutable, it can be a shared dataclass
    // default, which dataclasses refuses for a list.
    py::tuple no_levels(frames::kDigitalChannels);
    for (int i = 0; i < frames::kDigitalChannels; ++i) no_levels[i] = py::bool_(false);
    py::list fields;
    // Field order raw, cia_not, cia_pot, cia_home, si_levels is the positional order of the
    // generated __init__; every field has a default, so DigitalInputState() works.
    fields.append(py::make_tuple("raw", builtins.attr("int"), dataclasses.attr("field")(py::arg("default") = 0)));
    for (const char *flag : {"cia_not", "cia_pot", "cia_home"})
        fields.append(py::make_tuple(flag, builtins.attr("bool"), dataclasses.attr("field")(py::arg("default") = false)));
    fields.append(py::make_tuple("si_levels", builtins.attr("tuple"),
                                 dataclasses.attr("field")(py::arg("default") = no_levels)));

    // di_active_low defaults to True in both from_raw and physical_di_channel_active.
    const py::object yes = py::bool_(true);
    py::dict body;
    // Wrapped in classmethod, so the first Arguments entry is the class, whether the call comes
    // through the class or an instance.
    body["from_raw"] = builtins.attr("classmethod")(make_fast(
        m, "from_raw", "DigitalInputState.from_raw", {{"cls"}, {"raw"}, {"di_active_low", yes}},
        "Decode the digital-input word (reduced to 32 bits); channel flags of bits 4-9 inverted when\n"
        "di_active_low.",
        [](const Arguments &a) { return from_raw(a[0], a[1], a[2]); }));
    // instance_method makes the fast function bind the instance as self when looked up on a
    // record.
    body["physical_di_level_high"] = instance_method(make_fast(
        m, "physical_di_level_high", "DigitalInputState.physical_di_level_high", {{"self"}, {"channel"}},
        "Level of input DI<channel> (bit 23 + channel of raw); False outside 1-6.",
        [](const Arguments &a) { return physical_di_level_high(a[0], a[1]); }));
    body["physical_di_channel_active"] = instance_method(make_fast(
        m, "physical_di_channel_active", "DigitalInputState.physical_di_channel_active",
        {{"self"}, {"channel"}, {"di_active_low", yes}},
        "Whether input DI<channel> is active: its level, inverted when di_active_low.",
        [](const Arguments &a) { return physical_di_channel_active(a[0], a[1], a[2]); }));
    body["channel_active"] = instance_method(make_fast(
        m, "channel_active", "DigitalInputState.channel_active", {{"self"}, {"channel"}},
        "The decoded flag of channel 1-6 (si_levels); False outside 1-6.",
        [](const Arguments &a) { return channel_active(a[0], a[1]); }));
    body["__doc__"] = "The lift drive's digital-input word, decoded.";

    // namespace=body puts the methods and __doc__ into the class body that the dataclass is built
    // from.
    py::object record = dataclasses.attr("make_dataclass")("DigitalInputState", fields, py::arg("namespace") = body);
    // The class names this module as its home, which pickling and repr use to find it by name.
    record.attr("__module__") = m.attr("__name__");
    return record;
}

// ------------------------------------------------------------------ signed 32-bit access

py::object to_i32(py::handle raw) {
    // None passes through, so a read that got no usable answer stays None after conversion.
    if (raw.is_none()) return py::none();
    py::object value = int_argument(raw, "raw");
    // Values from 2^31 up wrap by subtracting 2^32: 0xFFFFFFFF becomes -1 and 0x80000000 becomes
    // -2147483648. Smaller values, including 1- and 2-byte answers such as 0xFFFF, and negatives
    // are returned as they are.
    if (compare(value, 0x80000000L, Py_GE)) return steal(PyNumber_Subtract(value.ptr(), py::int_(0x100000000LL).ptr()));
    return value;
}

py::object sdo_read_i32(py::handle can_interface, py::handle node_id, py::handle index, py::handle subindex,
                        py::handle timeout) {
    // Every argument is checked before the client is looked up, so a bad type raises before any
    // bus traffic.
    tesvan::support::require_str(can_interface, "can_interface");
    py::object node = int_argument(node_id, "node_id");
    py::object entry = int_argument(index, "index");
    py::object sub = int_argument(subindex, "subindex");
    // The time-out is always passed as a float: an int 1 arrives as 1.0.
    py::object seconds = py::float_(tesvan::support::as_double(timeout));
    // sdo_read_um is read from this module at this call, so a host's replacement is used.
    py::object raw = call(self.attr(kSdoRead), {can_interface, node, entry, sub}, kTimeoutKeyword, {seconds});
    // to_i32 is also looked up now, and it receives whatever the read returned, None included.
    return call(self.attr(kToI32), {raw});
}

// The write passes the integer value on as given. Size validation, byte order and the confirmation
// all belong to sdo_write_um, and its result is returned unchanged.
py::object sdo_write_i32(py::handle can_interface, py::handle node_id, py::handle index, py::handle subindex,
                         py::handle value, py::handle size, py::handle timeout) {
    tesvan::support::require_str(can_interface, "can_interface");
    py::object node = int_argument(node_id, "node_id");
    py::object entry = int_argument(index, "index");
    py::object sub = int_argument(subindex, "subindex");
    py::object number = int_argument(value, "value");
    py::object bytes = int_argument(size, "size");
    py::object seconds = py::float_(tesvan::support::as_double(timeout));
    return call(self.attr(kSdoWrite), {can_interface, node, entry, sub, number, bytes}, kTimeoutKeyword, {seconds});
}

void define_constants(py::module_ &m) {
    const std::pair<const char *, long> constants[] = {
        {"OD_CONTROL_WORD", 0x6040},
        {"OD_STATUS_WORD", 0x6041},
        {"OD_MODE_OF_OPERATION", 0x6060},
        {"OD_MODE_OF_OPERATION_DISPLAY", 0x6061},
        {"OD_POSITION_ACTUAL", 0x6064},
        {"OD_VELOCITY_ACTUAL", 0x606C},
        {"OD_TARGET_VELOCITY", 0x60FF},
        {"OD_DIGITAL_INPUTS", 0x60FD},
        {"OD_TARGET_POSITION", 0x607A},
        {"OD_PROFILE_VELOCITY", 0x6081},
        {"OD_PROFILE_ACCELERATION", 0x6083},
        {"OD_PROFILE_DECELERATION", 0x6084},
    };
    // Each pair becomes a plain int attribute.
    for (const auto &[name, value] : constants) m.attr(name) = value;
    py::dict di_config;
    // Channels 1 to 6 map to consecutive objects, so channel 1 is 0x2400 and channel 3 is 0x2402.
    for (int channel = 1; channel <= 6; ++channel) di_config[py::int_(channel)] = py::int_(0x2400 + channel - 1);
    m.attr("DI_CONFIG_INDICES") = di_config;
    const std::pair<const char *, long> words[] = {
        {"MODE_POSITION", 1},       {"MODE_VELOCITY", 3},       {"CW_NEW_SETPOINT", 0x10},
        {"CW_CHANGE_IMMEDIATELY", 0x20}, {"CW_PP_ONLINE_UPDATE", 0x1000}, {"CW_HALT", 0x100},
        {"CMD_DISABLE_VOLTAGE", 0}, {"CMD_SHUTDOWN", 6},        {"CMD_SWITCH_ON", 7},
        {"CMD_ENABLE_OPERATION", 0x0F}, {"CMD_FAULT_RESET", 0x80},
    };
    for (const auto &[name, value] : words) m.attr(name) = value;
    // Built from the attributes as they stand, the way the word is meant.
    m.attr("CW_POSITION_MOVE") = m.attr("CMD_ENABLE_OPERATION") | m.attr("CW_NEW_SETPOINT") |
                                 m.attr("CW_CHANGE_IMMEDIATELY") | m.attr("CW_PP_ONLINE_UPDATE");
    // SW_FAULT is read back on every parse_cia402_state call, so reassigning it changes the fault
    // test.
    m.attr("SW_OPERATION_ENABLED") = 0x27;
    m.attr("SW_FAULT") = 0x08;
    m.attr("SW_TARGET_REACHED") = 0x400;
}

// Copies the two client functions onto this module at import. A later replacement inside sdo_drive
// does not reach here, but one made on this module does.
void import_client(py::module_ &m) {
    py::module_ sdo_drive = py::module_::import("tesvan_driver._lib.sdo_drive");
    for (const char *name : {"sdo_read_um", "sdo_write_um"}) {
        // A missing name raises ImportError with the wording a from-import would use.
        if (!py::hasattr(sdo_drive, name)) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from 'tesvan_driver._lib.sdo_drive'", name);
            throw py::error_already_set();
        }
        m.attr(name) = sdo_drive.attr(name);
    }
}

constexpr const char *kModuleDoc =
    "The CiA 402 layer of the lift drive, reached over CANopen SDO by CAN interface name (such\n"
    "as \"can4\") and node id.\n"
    "\n"
    "The drive's object-dictionary indices (OD_*), modes (MODE_*), control words and bits\n"
    "(CMD_*, CW_*), status-word patterns (SW_*) and digital-input configuration objects\n"
    "(DI_CONFIG_INDICES) as module constants; the drive state named from a status word\n"
    "(parse_cia402_state); the digital-input word decoded (DigitalInputState);\n"
    "and signed 32-bit SDO access (sdo_read_i32, sdo_write_i32, to_i32) through sdo_drive's SDO\n"
    "client. Time-outs are in seconds.\n"
    "\n"
    "Late-bound: sdo_read_um and sdo_write_um (taken from sdo_drive at import), to_i32 and\n"
    "SW_FAULT are module attributes looked up at every call, so a host or a test can replace them.";

}  // namespace

// self is bound first, so the late-bound lookups work. The client is imported before anything else
// is defined, so a missing client fails the import.
TESVAN_MODULE(mast_drive, m) {
    using tesvan::support::def_fast;
    self.bind(m);
    m.doc() = kModuleDoc;
    import_client(m);
    define_constants(m);
    m.attr("DigitalInputState") = digital_input_state(m);

    const py::object zero = py::int_(0);
    // Both SDO functions share a default time-out of 0.15 s.
    const py::object default_timeout = py::float_(0.15);
    def_fast(m, "parse_cia402_state", {{"statusword"}},
             "CiA 402 state name of a status word (an integer; its low 16 bits are used): FAULT,\n"
             "OPERATION_ENABLED, SWITCHED_ON, READY_TO_SWITCH_ON, SWITCH_ON_DISABLED or UNKNOWN(0x....).",
             [](const Arguments &a) { return parse_cia402_state(a[0]); });
    def_fast(m, "to_i32", {{"raw"}}, "An unsigned 32-bit reading as a signed integer; None stays None.",
             [](const Arguments &a) { return to_i32(a[0]); });
    // Only the read defaults subindex to 0; the write requires it.
    def_fast(m, "sdo_read_i32",
             {{"can_interface"}, {"node_id"}, {"index"}, Parameter{"subindex", zero}, Parameter{"timeout", default_timeout}},
             "Read object index:subindex of node node_id on can_interface through sdo_read_um, waiting at\n"
             "most timeout seconds: the value as a signed 32-bit integer (a 1- or 2-byte answer stays\n"
             "unsigned), or None without a usable answer.",
             [](const Arguments &a) { return sdo_read_i32(a[0], a[1], a[2], a[3], a[4]); });
    def_fast(m, "sdo_write_i32",
             {{"can_interface"}, {"node_id"}, {"index"}, {"subindex"}, {"value"}, {"size"},
              Parameter{"timeout", default_timeout}},
             "Write the integer value, size 1, 2 or 4 bytes, into object index:subindex of node node_id\n"
             "on can_interface through sdo_write_um; timeout in seconds. True when the drive confirmed\n"
             "the write, else False.",
             [](const Arguments &a) { return sdo_write_i32(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); });
}
