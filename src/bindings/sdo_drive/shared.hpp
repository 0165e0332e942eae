// What the two source files of sdo_drive share: the module reference through
// which every late-bound call goes, the object dictionary, and the
// definitions of the drive operations.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>

#include "support/fast_call.hpp"
#include "support/late_binding.hpp"

namespace tesvan::sdo_drive {

namespace py = pybind11;

extern support::ModuleRef self;

// An object-dictionary entry of the UM drives (every one used has subindex 0).
struct Entry {
    const char *name;
    std::uint16_t index;
    std::uint8_t subindex;
};

namespace od {
inline constexpr Entry kControlWord{"OD_CONTROL_WORD", 0x6040, 0};
inline constexpr Entry kStatusWord{"OD_STATUS_WORD", 0x6041, 0};
inline constexpr Entry kErrorCode{"OD_ERROR_CODE", 0x603F, 0};
inline constexpr Entry kModeOfOperation{"OD_MODE_OF_OPERATION", 0x6060, 0};
inline constexpr Entry kModeDisplay{"OD_MODE_DISPLAY", 0x6061, 0};
inline constexpr Entry kTargetVelocity{"OD_TARGET_VELOCITY", 0x60FF, 0};
inline constexpr Entry kProfileAccel{"OD_PROFILE_ACCEL", 0x6083, 0};
inline constexpr Entry kProfileDecel{"OD_PROFILE_DECEL", 0x6084, 0};
inline constexpr Entry kPositionActual{"OD_POSITION_ACTUAL", 0x6063, 0};
inline constexpr Entry kVelocitySensor{"OD_VELOCITY_SENSOR", 0x6069, 0};
inline constexpr Entry kCurrentActual{"OD_CURRENT_ACTUAL", 0x6078, 0};
inline constexpr Entry kControlMode{"OD_FN_CONTROL_MODE", 0x2102, 0};
inline constexpr Entry kNodeId{"OD_PN_CAN_NODE_ID", 0x4506, 0};
inline constexpr Entry kWriteProtect{"OD_PN_WRITE_PROTECT", 0x450A, 0};
inline constexpr Entry kWatchdogMs{"OD_PN_CAN_WATCHDOG_MS", 0x450B, 0};
inline constexpr Entry kWatchdogAction{"OD_PN_CAN_WATCHDOG_ACT", 0x450C, 0};
inline constexpr Entry kAlarmClear{"OD_PN_ALARM_CLEAR", 0x4602, 0};
inline constexpr Entry kReboot{"OD_PN_REBOOT", 0x4603, 0};
inline constexpr Entry kAlarmCode{"OD_DN_ALARM_CODE", 0x5012, 0};
inline constexpr Entry kMotorTemp{"OD_DN_MOTOR_TEMP", 0x501B, 0};
inline constexpr Entry kDriverTemp{"OD_DN_DRIVER_TEMP", 0x501D, 0};

inline constexpr std::uint16_t kTpdo1Comm = 0x1800;
inline constexpr std::uint16_t kTpdo1Mapping = 0x1A00;
inline constexpr std::uint32_t kMapVelocity = 0x60690020;
inline constexpr std::uint32_t kMapPosition = 0x60630020;
}  // namespace od

inline constexpr int kCwShutdown = 0x06;
inline constexpr int kCwSwitchOn = 0x07;
inline constexpr int kCwEnableOperation = 0x0F;
inline constexpr int kCwDisableOperation = 0x07;
inline constexpr int kCwClearFault = 0x80;
inline constexpr int kControlModeCanopen = 20;
inline constexpr int kModeProfileVelocity = 3;
inline constexpr double kSdoTimeout = 0.15;
inline constexpr double kSaveWriteDelay = 0.2;

// A raw CAN socket from the module's `socket` (its creation errors pass unchanged).
py::object open_raw_socket();

// body(), with the socket closed on every way out (an error of the close
// itself takes the place of the body's, as in a finally clause).
py::object closing(const py::object &sock, const std::function<py::object()> &body);

// Adds the drive operations (reads, enable, commands, TPDO1, scan, id change).
void define_operations(py::module_ &module);

}  // namespace tesvan::sdo_drive
