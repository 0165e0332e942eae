"""A simulated UM hub (wheel) drive on CANopen.

Object dictionary: the CiA 402 objects the driver uses (control and status
word, modes, target and actual velocity, profile times, position, current),
the vendor parameters (control mode 0x2102, node id 0x4506, write protection
0x450A, CAN watchdog 0x450B/0x450C, alarm clear 0x4602, reboot 0x4603) and
display values (alarm code 0x5012, temperatures 0x501B/0x501D), and the TPDO1
communication (0x1800) and mapping (0x1A00) records.

Behaviour:
- the control mode and the node id are write-protected: a write is refused
  (abort 0x08000022) unless 1 was written to 0x450A before;
- writing 1 to 0x4603 restarts the drive: it confirms, then answers nothing
  for `boot_time` seconds, comes back pre-operational with the node id
  stored in 0x4506 and its TPDO1 set-up back at the defaults;
- control words move the CiA 402 state machine; in Operation Enabled and
  profile-velocity mode (3) the measured velocity follows the target;
- an alarm (`raise_alarm`) puts the drive in FAULT; 0x4602 clears the alarm
  code and the fault-reset control word then leaves FAULT;
- TPDO1 follows the CiA 301 remapping rules (mapping changes only while the
  PDO is invalid and its count is 0) and, once valid, mapped and the node is
  operational, sends its mapped objects every event-timer period.
"""
from sim.canopen_net import raw_frame
from sim.canopen_node import (
    ABORT_DEVICE_STATE, ABORT_VALUE_RANGE, OPERATION_ENABLED, PRE_OPERATIONAL, Cia402, CanopenNode)

CONTROL_WORD, STATUS_WORD, ERROR_CODE = 0x6040, 0x6041, 0x603F
MODE_OF_OPERATION, MODE_DISPLAY = 0x6060, 0x6061
TARGET_VELOCITY, PROFILE_ACCEL, PROFILE_DECEL = 0x60FF, 0x6083, 0x6084
POSITION_ACTUAL, VELOCITY_SENSOR, CURRENT_ACTUAL = 0x6063, 0x6069, 0x6078
CONTROL_MODE, NODE_ID, WRITE_PROTECT = 0x2102, 0x4506, 0x450A
WATCHDOG_MS, WATCHDOG_ACTION, ALARM_CLEAR, REBOOT = 0x450B, 0x450C, 0x4602, 0x4603
ALARM_CODE, MOTOR_TEMP, DRIVER_TEMP = 0x5012, 0x501B, 0x501D
TPDO1_COMM, TPDO1_MAPPING = 0x1800, 0x1A00
CANOPEN_CONTROL = 20
PROFILE_VELOCITY = 3


class SimUmDrive(CanopenNode):
    def __init__(self, node_id=1, control_mode=CANOPEN_CONTROL, position=0, velocity=0, current_ma=0,
                 motor_temp=35, driver_temp=41, alarm_code=0, boot_time=0.5):
        super().__init__(node_id)
        self.boot_time = boot_time
        self.cia402 = Cia402()
        self.reboots = 0
        self._tpdo_next = None
        add = self.add
        add(CONTROL_WORD, 0, 2)
        add(STATUS_WORD, 0, 2, access="ro")
        add(ERROR_CODE, 0, 2, access="ro")
        add(MODE_OF_OPERATION, 0, 1, signed=True)
        add(MODE_DISPLAY, 0, 1, access="ro", signed=True)
        add(TARGET_VELOCITY, 0, 4, signed=True)
        add(PROFILE_ACCEL, 0, 4, 1000)
        add(PROFILE_DECEL, 0, 4, 1000)
        add(POSITION_ACTUAL, 0, 4, position, access="ro", signed=True)
        add(VELOCITY_SENSOR, 0, 4, velocity, access="ro", signed=True)
        add(CURRENT_ACTUAL, 0, 2, current_ma, access="ro", signed=True)
        add(CONTROL_MODE, 0, 2, control_mode, protected=True)
        add(NODE_ID, 0, 2, node_id, protected=True)
        add(WRITE_PROTECT, 0, 2, 0)
        add(WATCHDOG_MS, 0, 2, 0)
        add(WATCHDOG_ACTION, 0, 2, 0)
        add(ALARM_CLEAR, 0, 2, access="wo")
        add(REBOOT, 0, 2, access="wo")
        add(ALARM_CODE, 0, 2, alarm_code, access="ro")
        add(MOTOR_TEMP, 0, 2, motor_temp, access="ro", signed=True)
        add(DRIVER_TEMP, 0, 2, driver_temp, access="ro", signed=True)
        self._tpdo_defaults()
        if alarm_code:
            self.cia402.fault()

    def _tpdo_defaults(self):
        self.add(TPDO1_COMM, 0, 1, 5, access="ro")
        self.add(TPDO1_COMM, 1, 4, 0x80000180 + self.node_id)
        self.add(TPDO1_COMM, 2, 1, 254)
        self.add(TPDO1_COMM, 3, 2, 0)
        self.add(TPDO1_COMM, 5, 2, 0)
        self.add(TPDO1_MAPPING, 0, 1, 0)
        for sub in range(1, 9):
            self.add(TPDO1_MAPPING, sub, 4, 0)
        self._tpdo_next = None

    # -- state seen from outside ----------------------------------------------------
    @property
    def state(self):
        return self.cia402.state

    def raise_alarm(self, code):
        self.set(ALARM_CODE, code)
        self.cia402.fault()
        self.set(VELOCITY_SENSOR, 0)

    @property
    def tpdo_valid(self):
        return not self.value(TPDO1_COMM, 1) & 0x80000000

    # -- hooks ------------------------------------------------------------------------
    def write_protection_open(self):
        return self.value(WRITE_PROTECT) == 1

    def before_read(self, key):
        if key == (STATUS_WORD, 0):
            self.set(STATUS_WORD, self.cia402.statusword())

    def check_write(self, key, value):
        index, sub = key
        if key == (NODE_ID, 0) and not 1 <= value <= 127:
            return ABORT_VALUE_RANGE
        if key in ((WRITE_PROTECT, 0), (REBOOT, 0), (ALARM_CLEAR, 0)) and value not in (0, 1):
            return ABORT_VALUE_RANGE
        if key == (WATCHDOG_ACTION, 0) and value > 2:
            return ABORT_VALUE_RANGE
        if index == TPDO1_MAPPING:
            if self.tpdo_valid:
                return ABORT_DEVICE_STATE
            if sub == 0:
                if value > 8 or sum(self.value(TPDO1_MAPPING, s) & 0xFF for s in range(1, value + 1)) > 64:
                    return ABORT_VALUE_RANGE
            elif self.value(TPDO1_MAPPING, 0) != 0:
                return ABORT_DEVICE_STATE
            elif not self._mappable(value):
                return 0x06040041  # object cannot be mapped
        if index == TPDO1_COMM and self.tpdo_valid:
            if sub == 1 and not value & 0x80000000 and value != self.value(TPDO1_COMM, 1):
                return ABORT_VALUE_RANGE
            if sub == 3:
                return ABORT_DEVICE_STATE
        return 0

    def _mappable(self, mapping):
        entry = self.od.get((mapping >> 16, (mapping >> 8) & 0xFF))
        return entry is not None and entry.size * 8 == mapping & 0xFF

    def after_write(self, key, value, replies):
        if key == (CONTROL_WORD, 0):
            self.cia402.control(value)
            self._follow_target()
        elif key == (TARGET_VELOCITY, 0):
            self._follow_target()
        elif key == (MODE_OF_OPERATION, 0):
            self.set(MODE_DISPLAY, value)
            self._follow_target()
        elif key == (ALARM_CLEAR, 0) and value == 1:
            self.set(ALARM_CODE, 0)
        elif key == (REBOOT, 0) and value == 1:
            self._restart()
        elif key[0] in (TPDO1_COMM, TPDO1_MAPPING):
            self._tpdo_next = None
        return replies

    def _follow_target(self):
        if self.state == OPERATION_ENABLED and self.value(MODE_DISPLAY) == PROFILE_VELOCITY:
            self.set(VELOCITY_SENSOR, self.value(TARGET_VELOCITY))
        else:
            self.set(VELOCITY_SENSOR, 0)

    def _restart(self):
        self.reboots += 1
        self.node_id = self.value(NODE_ID)
        self.silent_until = self.now() + self.boot_time
        self.nmt_state = PRE_OPERATIONAL
        self.cia402 = Cia402()
        self.set(WRITE_PROTECT, 0)
        self.set(CONTROL_WORD, 0)
        self.set(TARGET_VELOCITY, 0)
        self.set(VELOCITY_SENSOR, 0)
        self._tpdo_defaults()

    def on_nmt_start(self):
        self._tpdo_next = None

    # -- TPDO1 stream -----------------------------------------------------------------
    def tpdo_data(self):
        data = b""
        for sub in range(1, self.value(TPDO1_MAPPING, 0) + 1):
            mapping = self.value(TPDO1_MAPPING, sub)
            entry = self.od[(mapping >> 16, (mapping >> 8) & 0xFF)]
            data += entry.value.to_bytes(entry.size, "little")
        return data

    def next_emission(self):
        period_ms = self.value(TPDO1_COMM, 5)
        if (self.nmt_state != "operational" or not self.tpdo_valid or not self.value(TPDO1_MAPPING, 0)
                or not period_ms):
            self._tpdo_next = None
            return None
        if self._tpdo_next is None:
            self._tpdo_next = self.now() + period_ms / 1000.0
        return self._tpdo_next

    def emit_until(self, until):
        if self.next_emission() is None:
            return []
        period_ms = self.value(TPDO1_COMM, 5)
        frames = []
        cob_id = self.value(TPDO1_COMM, 1) & 0x7FF
        while self._tpdo_next <= until:
            frames.append((self._tpdo_next, raw_frame(cob_id, self.tpdo_data())))
            self._tpdo_next += period_ms / 1000.0
        return frames
