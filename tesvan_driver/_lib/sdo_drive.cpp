// sdo_drive: the UM wheel drives over CANopen on SocketCAN raw sockets.
//
// This file holds the module's common ground: the constants, the raw frame
// record, the COB-ids, signed decoding, the receive-queue drain, the expedited
// SDO client and the TPDO1 receiver. The drive operations built on them are in
// src/bindings/sdo_drive/operations.cpp.
//
// Sockets are the host's: made through the module's `socket` attribute
// (socket.socket(AF_CAN, SOCK_RAW, CAN_RAW)) and used only through the socket
// object's own methods, so the operating system's errors and texts reach the
// caller as Python reports them and every wait releases the GIL by itself.
// Each exchange opens, binds and closes its own socket; the socket is closed
// on every way out. Deadlines run on the module's `time.monotonic`.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "protocol/canopen.hpp"
#include "bindings/sdo_drive/shared.hpp"
#include "support/fast_call.hpp"
#include "support/fast_function.hpp"
#include "support/module_init.hpp"
#include "support/numbers.hpp"
#include "support/package_errors.hpp"
#include "support/python_output.hpp"

namespace py = pybind11;
namespace frames = tesvan::protocol::canopen;
using tesvan::support::Arguments;
using tesvan::support::call;
using tesvan::support::call_method;
using tesvan::support::get_attr;
using tesvan::support::Name;
using tesvan::support::Parameter;
using tesvan::support::text_of;

namespace tesvan::sdo_drive {

// Module handle bound at load. It sits outside the anonymous namespace, so it has external
// linkage. Every attribute read through it sees replacements made on the module.
support::ModuleRef self;

namespace {
// Names of the module's socket attribute and of the members used on the socket module and on
// socket objects; each is read at call time.
const Name kSocketModule{"socket"};
const Name kSocketFactory{"socket"};
const Name kAfCan{"AF_CAN"};
const Name kSockRaw{"SOCK_RAW"};
const Name kCanRaw{"CAN_RAW"};
const Name kTimeoutError{"timeout"};
const Name kBind{"bind"};
const Name kSend{"send"};
const Name kRecv{"recv"};
const Name kSetTimeout{"settimeout"};
const Name kClose{"close"};
}  // namespace

// ------------------------------------------------------------------ sockets

py::object socket_module() { return self.attr(kSocketModule); }

// The factory and the three constants are all read from whatever object the module's socket
// attribute holds now, so a replacement supplies its own sockets.
py::object open_raw_socket() {
    py::object sockets = socket_module();
    return call_method(sockets, kSocketFactory,
                       {get_attr(sockets, kAfCan), get_attr(sockets, kSockRaw), get_attr(sockets, kCanRaw)});
}

// The time-out exception class is read from the same socket module that made the socket, so a
// replaced module's own time-out class is the one that matches.
bool is_receive_timeout(py::error_already_set &error) {
    return error.matches(get_attr(socket_module(), kTimeoutError));
}

// Closes through the socket object's own close method, so errors from the close propagate.
void close_socket(py::handle sock) { call_method(sock, kClose, {}); }

// A socket bound to the named interface. A bind that the operating system
// refuses closes the socket and becomes the RuntimeError naming the
// interface; any other bind error passes unchanged after the close.
py::object bound_socket(py::handle can_interface) {
    // The socket exists before bind, which is why a failed bind must close it before the error
    // leaves.
    py::object sock = open_raw_socket();
    try {
        call_method(sock, kBind, {py::make_tuple(can_interface)});
    } catch (py::error_already_set &error) {
        const tesvan::support::Handling handling(error);
        close_socket(sock);
        // Errors other than OSError are rethrown unchanged, after the close.
        if (!error.matches(PyExc_OSError)) throw;
        // The RuntimeError text holds the interface's text and the OSError's text, and the OSError
        // is passed along as its cause.
        const std::string text = "无法绑定 CAN 接口 " + text_of(can_interface) + ": " + text_of(error.value());
        tesvan::support::raise_from(py::handle(PyExc_RuntimeError)(py::str(text)), error.value());
    }
    return sock;
}

// Runs `body` with the socket and closes it on every way out; an error of
// the close itself takes the place of the body's error (which becomes its
// __context__), as a finally clause.
py::object closing(const py::object &sock, const std::function<py::object()> &body) {
    // The close runs after the body whether it returns or throws.
    return tesvan::support::finally(body, [&] { close_socket(sock); });
}

namespace {

// Names of the module functions and dictionary keys that the SDO client reads at call time.
const Name kGetSdoIds{"_get_sdo_ids"};
const Name kPackFrame{"_pack_can_frame"};
const Name kTx{"tx"};
const Name kRx{"rx"};
const Name kPdo1{"pdo1"};

// A strong reference taken once and never released, so it stays valid for the whole process.
PyObject *struct_error = nullptr;  // the host's struct.error, kept for the process

py::object steal(PyObject *object) {
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// Raises the host's struct.error, so callers see the same exception type struct.pack would raise.
[[noreturn]] void raise_struct_error(const char *text) {
    PyErr_SetString(struct_error, text);
    throw py::error_already_set();
}

[[noreturn]] void raise_value_error(const std::string &text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

// ------------------------------------------------------------------ raw frames

frames::RawFrame raw_record(py::handle can_id, py::handle data) {
    // data may be any simple buffer, such as bytes, bytearray or memoryview; the view is released
    // as soon as the bytes are copied.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const auto *bytes = static_cast<const std::uint8_t *>(view.buf);
    const std::size_t length = static_cast<std::size_t>(view.len);
    frames::Data payload{};
    // At most payload.size() bytes are copied and the rest stay zero: 3 bytes give 3 bytes
    // followed by zeros, and 10 bytes keep the first 8.
    for (std::size_t i = 0; i < length && i < payload.size(); ++i) payload[i] = bytes[i];
    PyBuffer_Release(&view);

    // The identifier field as struct's unsigned 32-bit format takes it.
    if (!PyIndex_Check(can_id.ptr())) raise_struct_error("required argument is not an integer");
    py::object number = steal(PyNumber_Index(can_id.ptr()));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Only 0 to 0xFFFFFFFF is accepted: -1 and 2^32 both raise struct.error "argument out of
    // range", and huge ints arrive here through the overflow flag.
    if (overflow != 0 || value < 0 || value > 0xFFFFFFFFLL) raise_struct_error("argument out of range");
    // pack_frame lays out the 16-byte record from the 32-bit identifier and the zero-filled
    // payload.
    return frames::pack_frame(static_cast<std::uint32_t>(value), payload.data(), payload.size());
}

py::object pack_can_frame(py::handle can_id, py::handle data) {
    const auto record = raw_record(can_id, data);
    return py::bytes(reinterpret_cast<const char *>(record.data()), record.size());
}

// One received record taken apart; anything but 16 bytes fails as struct's
// unpacking of the record would.
frames::Received take_apart(py::handle received) {
    char *buffer = nullptr;
    Py_ssize_t length = 0;
    if (!PyBytes_Check(received.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(received.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        frames::RawFrame record{};
        const bool whole = view.len == static_cast<Py_ssize_t>(frames::kRawFrameSize);
        if (whole) std::copy_n(static_cast<const std::uint8_t *>(view.buf), record.size(), record.begin());
        PyBuffer_Release(&view);
        // The view is released before the error is raised, so no buffer export stays held.
        if (!whole) raise_struct_error("unpack requires a buffer of 16 bytes");
        return frames::unpack_frame(record);
    }
    if (PyBytes_AsStringAndSize(received.ptr(), &buffer, &length) != 0) throw py::error_already_set();
    if (length != static_cast<Py_ssize_t>(frames::kRawFrameSize))
        raise_struct_error("unpack requires a buffer of 16 bytes");
    frames::RawFrame record{};
    std::copy_n(reinterpret_cast<const std::uint8_t *>(buffer), record.size(), record.begin());
    return frames::unpack_frame(record);
}

// Each COB-id is node_id plus its base, added with Python arithmetic, so any number type node_id
// supports works.
py::object get_sdo_ids(py::handle node_id) {
    py::dict ids;
    for (auto [key, base] : {std::pair{&kTx, frames::kSdoRequestBase}, std::pair{&kRx, frames::kSdoResponseBase},
                             std::pair{&kPdo1, frames::kTpdo1Base}}) {
        py::object value = steal(PyNumber_Add(py::int_(base).ptr(), node_id.ptr()));
        if (PyDict_SetItem(ids.ptr(), key->get().ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return std::move(ids);
}

py::object decode_signed(py::handle raw, py::handle bits) {
    long long value = 0, width = 0;
    // Fast path for machine-sized values with widths 1 to 40, so every shift stays inside long
    // long. Raw 0xFFFF at 16 bits has sign 0x8000 set, so it gives 0xFFFF - 0x10000 = -1.
    if (support::small_int(raw, value) && support::small_int(bits, width) && width >= 1 && width <= 40) {
        const long long sign = 1LL << (width - 1);
        return py::int_(value & sign ? value - (1LL << width) : value);
    }
    // General path on Python ints, for any width or value type. When the sign bit is clear, raw
    // itself is returned.
    py::object one = py::int_(1);
    py::object sign = steal(PyNumber_Lshift(one.ptr(), steal(PyNumber_Subtract(bits.ptr(), one.ptr())).ptr()));
    py::object full = steal(PyNumber_Lshift(one.ptr(), bits.ptr()));
    if (support::truthy(steal(PyNumber_And(raw.ptr(), sign.ptr())))) return steal(PyNumber_Subtract(raw.ptr(), full.ptr()));
    return py::reinterpret_borrow<py::object>(raw);
}

// The longest receive time-out a host socket takes (2^63 ns).
constexpr double kLongestTimeout = 9223372036.0;

// A time-out that a receive can honour and that a deadline can be built on.
// Checked before any socket is opened, so a wrong one never leaves a request
// on the bus without its answer being awaited; the socket is then given this
// float, which it takes whatever number type the caller used.
double checked_timeout(py::handle timeout) {
    // NaN, infinities and negative values raise ValueError. Zero is allowed and gives a deadline
    // that is already past.
    const double seconds = support::as_double(timeout);
    if (!std::isfinite(seconds) || seconds < 0.0)
        raise_value_error("timeout 必须是不小于 0 的有限秒数，当前为 " + text_of(timeout));
    if (seconds >= kLongestTimeout) raise_value_error("timeout 超出套接字可接受的范围，当前为 " + text_of(timeout));
    return seconds;
}

// Mirrors the conversion to unsigned char: a non-integer raises TypeError from PyNumber_Index,
// below 0 or above 255 raises OverflowError, and huge ints are caught through the overflow flag.
std::uint8_t unsigned_char(py::handle value) {
    py::object number = steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned char");
        throw py::error_already_set();
    }
    if (overflow > 0 || v > 255) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned char");
        throw py::error_already_set();
    }
    return static_cast<std::uint8_t>(v);
}

// The low `bits` of an integer of any width and sign (two's complement), with
// Python's TypeError for anything that is not an integer.
std::uint32_t low_bits(py::handle value, std::uint32_t mask) {
    long long v = 0;
    // A negative long long cast to uint32 keeps its low 32 bits in two's complement, so -1 masked
    // with 0xFFFF gives 0xFFFF.
    if (support::small_int(value, v)) return static_cast<std::uint32_t>(v) & mask;
    py::object masked = steal(PyNumber_And(value.ptr(), py::int_(mask).ptr()));
    // Large ints are masked in Python first, so the result always fits the mask.
    return static_cast<std::uint32_t>(PyLong_AsUnsignedLongMask(steal(PyNumber_Index(masked.ptr())).ptr()));
}

bool same_identifier(std::uint32_t received, py::handle expected) {
    long long value = 0;
    // Machine-sized identifiers are compared directly. Anything else goes through Python equality,
    // so an expected value of another number type that equals the identifier still matches.
    if (support::small_int(expected, value)) return value == received;
    const int equal = PyObject_RichCompareBool(py::int_(received).ptr(), expected.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// A missing key raises KeyError, and mapping may be any object with item access.
py::object dict_item(py::handle mapping, const Name &key) { return steal(PyObject_GetItem(mapping.ptr(), key.get().ptr())); }

// ------------------------------------------------------------------ SDO client

// The module's own _get_sdo_ids and _pack_can_frame as created at import; a
// host that puts others in their place has them called instead.
PyObject *own_get_sdo_ids = nullptr;
// Borrowed from references released at load, so both stay valid. They are compared by identity to
// tell whether the module attribute is still the original.
PyObject *own_pack_frame = nullptr;

struct CobIds {
    py::object tx;
    py::object rx;
};

CobIds cob_ids(py::handle node_id) {
    py::object get_ids = self.attr(kGetSdoIds);
    long long node = 0;
    // The C arithmetic is used only while _get_sdo_ids is still the module's own and node_id fits
    // a long long; otherwise the current function is called and its tx and rx entries are taken.
    if (get_ids.ptr() == own_get_sdo_ids && support::small_int(node_id, node))
        return {py::int_(frames::kSdoRequestBase + node), py::int_(frames::kSdoResponseBase + node)};
    py::object ids = call(get_ids, {node_id});
    return {dict_item(ids, kTx), dict_item(ids, kRx)};
}

py::object packed(py::handle can_id, const frames::Data &data) {
    py::object pack = self.attr(kPackFrame);
    long long identifier = 0;
    // The record is packed in C only while _pack_can_frame is the module's own; a replacement
    // receives the identifier and the 8 data bytes as bytes.
    if (pack.ptr() == own_pack_frame && support::small_int(can_id, identifier) && identifier <= 0xFFFFFFFFLL) {
        const auto record = frames::pack_frame(static_cast<std::uint32_t>(identifier), data.data(), data.size());
        return py::bytes(reinterpret_cast<const char *>(record.data()), record.size());
    }
    return call(pack, {can_id, py::bytes(reinterpret_cast<const char *>(data.data()), data.size())});
}

// value and size are borrowed handles to the caller's arguments, and they are valid only for the
// duration of that call.
struct Request {
    bool write = false;
    py::handle value;
    py::handle size;  // already known to equal 1, 2 or 4
};

// The byte count of a size equal to 1, 2 or 4; one that is no integer (2.0)
// cannot count bytes.
int byte_count(py::handle size) { return steal(PyNumber_Index(size.ptr())).cast<int>(); }

// One expedited exchange on a socket of its own: the upload's value (None for
// no usable answer) or the download's confirmation.
py::object sdo_exchange(py::handle can_interface, py::handle node_id, py::handle index, py::handle subindex,
                        const Request &request, py::handle timeout) {
    // Runs before bound_socket, so a wrong time-out raises before any socket is opened or frame
    // sent.
    const double seconds = checked_timeout(timeout);
    py::object sock = bound_socket(can_interface);
    return closing(sock, [&]() -> py::object {
        // The ids, field conversions and packing run inside closing, so an error in any of them
        // still closes the socket.
        const CobIds ids = cob_ids(node_id);
        // Only the low 16 bits of index are sent, so 0x16040 goes out as 0x6040.
        const auto index_bits = static_cast<std::uint16_t>(low_bits(index, 0xFFFF));
        const std::uint8_t sub = unsigned_char(subindex);
        // A read sends size 0 and the upload command; a write's size picks the download command.
        const int size = request.write ? byte_count(request.size) : 0;
        const std::uint8_t command = request.write ? frames::download_command(size) : frames::kSdoUploadRequest;
        // The value's low 32 bits in two's complement, so -1 becomes 0xFFFFFFFF; the size decides
        // how many of those bytes the request carries.
        const std::uint32_t value = request.write ? low_bits(request.value, 0xFFFFFFFF) : 0;
        const auto data = frames::sdo_request(command, index_bits, sub, value, size);
        py::object frame = packed(ids.tx, data);
        const py::object &rx = ids.rx;
        // The request is sent before the receive time-out is set, and the deadline is counted from
        // after the send.
        call_method(sock, kSend, {frame});
        call_method(sock, kSetTimeout, {py::float_(seconds)});
        // The overall deadline bounds the total wait, since each recv's own time-out restarts with
        // every unrelated frame that arrives.
        const double deadline = self.monotonic() + seconds;
        const py::object no_answer = request.write ? py::object(py::bool_(false)) : py::object(py::none());
        py::object frame_size = py::int_(frames::kRawFrameSize);
        while (self.monotonic() < deadline) {
            py::object received;
            try {
                received = call_method(sock, kRecv, {frame_size});
            } catch (py::error_already_set &error) {
                // On a receive time-out the result is False for a write and None for a read; every
                // other socket error propagates.
                if (is_receive_timeout(error)) return no_answer;
                throw;
            }
            const auto reply = take_apart(received);
            // Frames with another identifier, or that do not echo this index and subindex, are
            // skipped and the wait goes on.
            if (!same_identifier(reply.identifier, rx) || !frames::sdo_echoes(reply.data, index_bits, sub)) continue;
            // The first matching reply decides a write: True only when it confirms the download.
            if (request.write) return py::bool_(frames::sdo_download_confirmed(reply.data));
            const auto answer = frames::sdo_upload_value(reply.data);
            // A matching reply that is not a usable upload answer gives None at once, without
            // waiting for another frame.
            return answer ? py::object(py::int_(*answer)) : py::object(py::none());
        }
        return no_answer;
    });
}

// Python equality against a C long, so 2.0 equals 2; a comparison error raises.
bool equals_int(py::handle value, long number) {
    const int equal = PyObject_RichCompareBool(value.ptr(), py::int_(number).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

py::object sdo_read_um(py::handle can_interface, py::handle node_id, py::handle index, py::handle subindex,
                       py::handle timeout) {
    return sdo_exchange(can_interface, node_id, index, subindex, Request{}, timeout);
}

py::object sdo_write_um(py::handle can_interface, py::handle node_id, py::handle index, py::handle subindex,
                        py::handle value, py::handle size, py::handle timeout) {
    // Sizes are compared by equality, so 2.0 passes here and then raises TypeError in byte_count
    // when the byte count is taken.
    if (!equals_int(size, 1) && !equals_int(size, 2) && !equals_int(size, 4))
        raise_value_error("size 必须是 1, 2, 或 4，当前为 " + text_of(size));
    return sdo_exchange(can_interface, node_id, index, subindex, Request{true, value, size}, timeout);
}

// ------------------------------------------------------------------ TPDO1 receiver

py::object read_um_motor_pdo(py::handle can_interface, py::handle node_id, py::handle timeout) {
    // Same shape as the SDO exchange, but nothing is sent: it only waits for the node's TPDO1
    // identifier.
    const double seconds = checked_timeout(timeout);
    py::object sock = bound_socket(can_interface);
    return closing(sock, [&]() -> py::object {
        // The awaited identifier is the TPDO1 base plus node_id, added with Python arithmetic.
        py::object awaited = steal(PyNumber_Add(py::int_(frames::kTpdo1Base).ptr(), node_id.ptr()));
        call_method(sock, kSetTimeout, {py::float_(seconds)});
        const double deadline = self.monotonic() + seconds;
        py::object frame_size = py::int_(frames::kRawFrameSize);
        while (self.monotonic() < deadline) {
            py::object received;
            try {
                received = call_method(sock, kRecv, {frame_size});
            } catch (py::error_already_set &error) {
                if (is_receive_timeout(error)) return py::none();
                throw;
            }
            const auto frame = take_apart(received);
            // Returns the 8 data bytes of the first frame whose identifier matches.
            if (same_identifier(frame.identifier, awaited))
                return py::bytes(reinterpret_cast<const char *>(frame.data.data()), frame.data.size());
        }
        return py::none();
    });
}

// ------------------------------------------------------------------ receive-queue drain

py::object flush_can_rx(py::handle sock, py::handle timeout, py::handle max_frames) {
    // The time-out is handed to the socket as given, with no check, and the socket keeps it after
    // the drain returns.
    call_method(sock, kSetTimeout, {timeout});
    py::object limit = steal(PyNumber_Index(max_frames.ptr()));
    int overflow = 0;
    // max_frames must be an integer. Zero or a negative number reads nothing, and a value beyond
    // long long is clamped to LLONG_MAX.
    long long count = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) count = LLONG_MAX;
    py::object frame_size = py::int_(frames::kRawFrameSize);
    for (long long i = 0; i < count; ++i) {
        try {
            // Each received frame is discarded. The loop ends at the first time-out or when the
            // count runs out.
            call_method(sock, kRecv, {frame_size});
        } catch (py::error_already_set &error) {
            if (is_receive_timeout(error)) break;
            throw;
        }
    }
    return py::none();
}

// ------------------------------------------------------------------ constants

void define_constants(py::module_ &m) {
    // The SDO command bytes from the protocol layer, exported as module constants.
    m.attr("SDO_CMD_READ") = frames::kSdoUploadRequest;
    m.attr("SDO_CMD_WRITE_1BYTE") = frames::kSdoDownload1;
    m.attr("SDO_CMD_WRITE_2BYTE") = frames::kSdoDownload2;
    m.attr("SDO_CMD_WRITE_4BYTE") = frames::kSdoDownload4;
    m.attr("SDO_RESP_WRITE_OK") = frames::kSdoDownloadConfirm;
    m.attr("SDO_TIMEOUT") = kSdoTimeout;
    m.attr("SAVE_WRITE_DELAY_S") = kSaveWriteDelay;
    // Each object-dictionary entry is exported as an (index, subindex) tuple under its own name.
    for (const Entry &entry :
         {od::kControlWord, od::kStatusWord, od::kErrorCode, od::kModeOfOperation, od::kModeDisplay,
          od::kTargetVelocity, od::kProfileAccel, od::kProfileDecel, od::kPositionActual, od::kVelocitySensor,
          od::kCurrentActual, od::kControlMode, od::kNodeId, od::kWriteProtect, od::kWatchdogMs, od::kWatchdogAction,
          od::kAlarmClear, od::kReboot, od::kAlarmCode, od::kMotorTemp, od::kDriverTemp})
        m.attr(entry.name) = py::make_tuple(entry.index, entry.subindex);
    m.attr("OD_TPDO1_COMM") = od::kTpdo1Comm;
    m.attr("OD_TPDO1_MAPPING") = od::kTpdo1Mapping;
    m.attr("MAP_I32_VELOCITY_SENSOR") = od::kMapVelocity;
    m.attr("MAP_I32_POSITION_ACTUAL") = od::kMapPosition;
    m.attr("CW_SHUTDOWN") = kCwShutdown;
    m.attr("CW_SWITCH_ON") = kCwSwitchOn;
    m.attr("CW_ENABLE_OPERATION") = kCwEnableOperation;
    m.attr("CW_DISABLE_OPERATION") = kCwDisableOperation;
    m.attr("CW_CLEAR_FAULT") = kCwClearFault;
    m.attr("CONTROL_MODE_CANOPEN") = kControlModeCanopen;
    m.attr("MODE_PROFILE_VELOCITY") = kModeProfileVelocity;
}

// ------------------------------------------------------------------ module text

constexpr const char *kModuleDoc =
    "UM wheel drives over CANopen on SocketCAN raw sockets, addressed by CAN interface name\n"
    "(such as \"can4\") and node id (1-127).\n"
    "\n"
    "Expedited SDO read and write (sdo_read_um, sdo_write_um) and, on top of them, the CiA 402\n"
    "enable sequence with CAN watchdog and profile settings, profile-velocity commands in rpm or\n"
    "rad/s, stop, disable and alarm clear, position, speed, status and temperature reads, TPDO1\n"
    "configuration, reception and decoding, presence check, bus scan and node-id change.\n"
    "\n"
    "Every exchange opens, binds and closes its own raw CAN socket; time-outs are in seconds.\n"
    "A drive that does not answer gives None from a read and False from a write; an interface\n"
    "that cannot be bound raises RuntimeError naming it.\n"
    "\n"
    "Late-bound: the module attributes socket (the raw CAN sockets) and time (monotonic\n"
    "deadlines and pauses), and the module's own functions that the operations call\n"
    "(sdo_read_um, sdo_write_um, _get_sdo_ids, _pack_can_frame, _decode_signed,\n"
    "set_um_motor_speed_rpm), are looked up at every call, so a host or a test can replace them.";

}  // namespace

}  // namespace tesvan::sdo_drive

TESVAN_MODULE(sdo_drive, m) {
    using namespace tesvan::sdo_drive;
    using tesvan::support::def_fast;
    self.bind(m);
    m.doc() = kModuleDoc;
    // socket and time are plain module attributes, so a host can replace them for every function
    // in the module.
    m.attr("socket") = py::module_::import("socket");
    m.attr("time") = py::module_::import("time");
    // struct.error is fetched at most once per process, even when the module is initialised again.
    if (!struct_error) struct_error = py::object(py::module_::import("struct").attr("error")).release().ptr();
    define_constants(m);

    // Defaults taken from SDO_TIMEOUT as it stands at load.
    const py::object sdo_timeout = m.attr("SDO_TIMEOUT");
    auto optional = [](const char *name, py::object value) { return Parameter{name, std::move(value)}; };

    // data defaults to 8 zero bytes.
    def_fast(m, "_pack_can_frame", {{"can_id"}, optional("data", py::bytes(std::string(8, '\0')))},
             "The 16-byte SocketCAN frame record: can_id (host byte order), length 8, three zero bytes,\n"
             "data zero-filled to 8 bytes (only its first 8 used).",
             [](const Arguments &a) { return pack_can_frame(a[0], a[1]); });
    def_fast(m, "_get_sdo_ids", {{"node_id"}}, "COB-ids of a node: {'tx': 0x600+n, 'rx': 0x580+n, 'pdo1': 0x180+n}.",
             [](const Arguments &a) { return get_sdo_ids(a[0]); });
    def_fast(m, "_decode_signed", {{"raw"}, {"bits"}}, "Two's-complement value of an unsigned reading `bits` wide.",
             [](const Arguments &a) { return decode_signed(a[0], a[1]); });
    // The drain defaults to 0.02 s per receive and 500 frames at most.
    def_fast(m, "_flush_can_rx", {{"sock"}, optional("timeout", py::float_(0.02)), optional("max_frames", py::int_(500))},
             "Discard up to max_frames received frames from the raw CAN socket sock, waiting at most\n"
             "timeout seconds for each; stops at the first receive time-out (the socket keeps that\n"
             "time-out).",
             [](const Arguments &a) { return flush_can_rx(a[0], a[1], a[2]); });
    // timeout defaults to SDO_TIMEOUT as read at load.
    def_fast(m, "sdo_read_um",
             {{"can_interface"}, {"node_id"}, {"index"}, {"subindex"}, optional("timeout", sdo_timeout)},
             "Expedited SDO upload (read) of object index:subindex of node node_id on the CAN interface\n"
             "can_interface, waiting at most timeout seconds for the answer. Returns the unsigned value\n"
             "(1, 2 or 4 bytes), or None on time-out, abort or an answer of another form.",
             [](const Arguments &a) { return sdo_read_um(a[0], a[1], a[2], a[3], a[4]); });
    def_fast(m, "sdo_write_um",
             {{"can_interface"}, {"node_id"}, {"index"}, {"subindex"}, {"value"}, {"size"},
              optional("timeout", sdo_timeout)},
             "Expedited SDO download (write) of the integer value, size 1, 2 or 4 bytes (little-endian,\n"
             "two's complement), into object index:subindex of node node_id on can_interface; timeout in\n"
             "seconds. True when the drive confirmed the write; False on time-out, abort or any other\n"
             "reply.",
             [](const Arguments &a) { return sdo_write_um(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); });
    def_fast(m, "read_um_motor_pdo", {{"can_interface"}, {"node_id"}, optional("timeout", py::float_(0.1))},
             "The 8 data bytes of the next TPDO1 frame of node node_id (identifier 0x180 + node_id) on\n"
             "can_interface, or None when none arrives within timeout seconds. Sends nothing.",
             [](const Arguments &a) { return read_um_motor_pdo(a[0], a[1], a[2]); });

    // Recorded after the functions are defined and before define_operations runs. A later match by
    // identity means the attribute was not replaced, which allows the fast paths.
    own_get_sdo_ids = py::object(m.attr("_get_sdo_ids")).release().ptr();
    own_pack_frame = py::object(m.attr("_pack_can_frame")).release().ptr();
    define_operations(m);
}
