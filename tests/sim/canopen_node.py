"""A simulated CANopen node: object dictionary, expedited SDO server, NMT,
and the CiA 402 device-control state machine, as the drives share them.

`CanopenNode.handle(record)` takes one 16-byte raw CAN frame record and
returns the node's replies (records, or `Delayed` records): it knows nothing
of the network it sits on. SDO requests to 0x600 + node id are answered from
0x580 + node id with the CiA 301 command bytes: 0x4F/0x4B/0x47/0x43 for an
upload of 1/2/3/4 bytes, 0x60 for a confirmed download, 0x80 with an abort
code for a refused access (unknown object, read-only, wrong length, value out
of range, write-protected). NMT commands to identifier 0 move the NMT state. Like a real 11-bit node it
takes no frame with the extended, remote or error flag for its own, and a
silent or restarting node hears nothing at all.

Knobs for tests (all keyed by (index, subindex)):
- `silent`: the node answers nothing at all (an absent node);
- `mute`: entries whose requests go unanswered;
- `refuse(index, sub, code, access)`: abort with `code` instead of serving;
- `reply_command`: a reply command byte of the test's choosing (say 0x47);
- `preface`: records sent ahead of the reply (foreign frames, wrong echoes);
- `reply_delay` / `delays`: the reply reaches the bus that much later;
- `extended_replies`: replies carry the extended-format flag.
Every SDO access is logged in `accesses` (time, kind, index, sub, value,
size), every NMT command in `nmt_log`.
"""
from collections import namedtuple

from sim.canopen_net import EFF_FLAG, FRAME, ID_MASK, Delayed, raw_frame

# SDO abort codes (CiA 301).
ABORT_COMMAND = 0x05040001
ABORT_WRITE_ONLY = 0x06010001
ABORT_READ_ONLY = 0x06010002
ABORT_NO_OBJECT = 0x06020000
ABORT_LENGTH = 0x06070010
ABORT_NO_SUBINDEX = 0x06090011
ABORT_VALUE_RANGE = 0x06090030
ABORT_GENERAL = 0x08000000
ABORT_STORE = 0x08000020
ABORT_DEVICE_STATE = 0x08000022

NMT_START, NMT_STOP, NMT_PRE_OPERATIONAL, NMT_RESET_NODE, NMT_RESET_COMM = 0x01, 0x02, 0x80, 0x81, 0x82
PRE_OPERATIONAL, OPERATIONAL, STOPPED = "pre-operational", "operational", "stopped"

UPLOAD_COMMANDS = {1: 0x4F, 2: 0x4B, 3: 0x47, 4: 0x43}
DOWNLOAD_SIZES = {0x2F: 1, 0x2B: 2, 0x27: 3, 0x23: 4}

Access = namedtuple("Access", "at kind index subindex value size")


class Entry:
    """One object: its size in bytes, access ('rw', 'ro', 'wo'), the raw
    (unsigned) value, and whether it is signed (for `signed()`)."""

    def __init__(self, size, value=0, access="rw", signed=False, protected=False):
        self.size = size
        self.access = access
        self.signed = signed
        self.protected = protected  # writable only while the write protection is open
        self.value = 0
        self.set(value)

    def set(self, value):
        self.value = value & ((1 << (8 * self.size)) - 1)

    def get(self):
        if self.signed and self.value & (1 << (8 * self.size - 1)):
            return self.value - (1 << (8 * self.size))
        return self.value


class CanopenNode:
    def __init__(self, node_id):
        self.node_id = node_id
        self.od = {}
        self.clock = None  # set by the network; None: time.monotonic
        self.nmt_state = PRE_OPERATIONAL
        self.silent = False
        self.silent_until = None  # a restarting node answers nothing for a while
        self.mute = set()
        self.refusals = {}
        self.reply_command = {}
        self.preface = {}
        self.reply_delay = 0.0
        self.delays = {}
        self.extended_replies = False
        self.accesses = []
        self.nmt_log = []

    # -- set-up ----------------------------------------------------------------
    def add(self, index, subindex, size, value=0, access="rw", signed=False, protected=False):
        self.od[(index, subindex)] = Entry(size, value, access, signed, protected)

    def set(self, index, value, subindex=0):
        self.od[(index, subindex)].set(value)

    def value(self, index, subindex=0):
        """The entry as the drive means it (signed entries sign-extended)."""
        return self.od[(index, subindex)].get()

    def refuse(self, index, subindex=0, code=ABORT_DEVICE_STATE, access="rw"):
        self.refusals[(index, subindex)] = (code, access)

    def now(self):
        if self.clock is not None:
            return self.clock.now
        import time

        return time.monotonic()

    # -- what the host sent ------------------------------------------------------
    def writes(self, index=None, subindex=0):
        return [a for a in self.accesses
                if a.kind == "write" and (index is None or (a.index, a.subindex) == (index, subindex))]

    def written_values(self, index, subindex=0):
        return [a.value for a in self.writes(index, subindex)]

    # -- frames -------------------------------------------------------------------
    @property
    def sdo_request_id(self):
        return 0x600 + self.node_id

    @property
    def sdo_response_id(self):
        return 0x580 + self.node_id

    def handle(self, record):
        word, _dlc, data = FRAME.unpack(record)
        if word & ~ID_MASK & 0xFFFFFFFF:
            return []  # extended, remote or error frames are no CANopen (11-bit) traffic of this node
        if self.silent:
            return []
        if self.silent_until is not None:
            if self.now() < self.silent_until:
                return []  # still restarting: it hears nothing
            self.silent_until = None
        if word == 0:
            return self._nmt(data)
        if word != self.sdo_request_id:
            return []
        return self._sdo(data)

    def _nmt(self, data):
        command, target = data[0], data[1]
        if target not in (0, self.node_id):
            return []
        self.nmt_log.append((self.now(), command))
        if command == NMT_START:
            self.nmt_state = OPERATIONAL
            self.on_nmt_start()
        elif command == NMT_STOP:
            self.nmt_state = STOPPED
        elif command in (NMT_PRE_OPERATIONAL, NMT_RESET_NODE, NMT_RESET_COMM):
            self.nmt_state = PRE_OPERATIONAL
        return []

    def on_nmt_start(self):
        pass

    def _reply(self, key, data):
        # SDO frames always carry 8 data bytes (unused ones zero).
        record = raw_frame(self.sdo_response_id, bytes(data).ljust(8, b"\0"),
                           flags=EFF_FLAG if self.extended_replies else 0)
        out = [raw_frame(*p) if isinstance(p, tuple) else p for p in self.preface.get(key, [])]
        out.append(record)
        delay = self.delays.get(key, self.reply_delay)
        if delay:
            return [Delayed(delay, r) for r in out]
        return out

    def _abort(self, key, data, code):
        return self._reply(key, bytes([0x80]) + bytes(data[1:4]) + code.to_bytes(4, "little"))

    def _sdo(self, data):
        command = data[0]
        index = data[1] | (data[2] << 8)
        subindex = data[3]
        key = (index, subindex)
        if command == 0x40:
            kind, size, value = "read", None, None
        elif command in DOWNLOAD_SIZES:
            kind, size = "write", DOWNLOAD_SIZES[command]
            value = int.from_bytes(data[4:4 + size], "little")
        else:
            kind, size, value = "other", None, None
        self.accesses.append(Access(self.now(), kind, index, subindex, value, size))
        if key in self.mute:
            return []
        if kind == "other":
            return self._abort(key, data, ABORT_COMMAND)
        refusal = self.refusals.get(key)
        if refusal is not None and (kind[0] in refusal[1]):
            return self._abort(key, data, refusal[0])
        entry = self.od.get(key)
        if entry is None:
            if any(i == index for i, _ in self.od):
                return self._abort(key, data, ABORT_NO_SUBINDEX)
            return self._abort(key, data, ABORT_NO_OBJECT)
        if kind == "read":
            if entry.access == "wo":
                return self._abort(key, data, ABORT_WRITE_ONLY)
            self.before_read(key)
            reply_data = bytes([self.reply_command.get(key, UPLOAD_COMMANDS[entry.size]), *data[1:4]])
            reply_data += entry.value.to_bytes(entry.size, "little")
            return self._reply(key, reply_data)
        if entry.access == "ro":
            return self._abort(key, data, ABORT_READ_ONLY)
        if size != entry.size:
            return self._abort(key, data, ABORT_LENGTH)
        if entry.protected and not self.write_protection_open():
            return self._abort(key, data, ABORT_DEVICE_STATE)
        code = self.check_write(key, value)
        if code:
            return self._abort(key, data, code)
        entry.set(value)
        replies = self._reply(key, bytes([self.reply_command.get(key, 0x60), *data[1:4]]))
        return self.after_write(key, value, replies)

    # -- hooks for device types ----------------------------------------------------
    def before_read(self, key):
        pass

    def check_write(self, key, value):
        """An abort code to refuse the write with, or 0."""
        return 0

    def after_write(self, key, value, replies):
        return replies

    def write_protection_open(self):
        return True


# CiA 402 device control: status word patterns and the control-word commands.
NOT_READY, SWITCH_ON_DISABLED, READY_TO_SWITCH_ON, SWITCHED_ON, OPERATION_ENABLED, QUICK_STOP, FAULT = (
    "NOT_READY_TO_SWITCH_ON", "SWITCH_ON_DISABLED", "READY_TO_SWITCH_ON", "SWITCHED_ON",
    "OPERATION_ENABLED", "QUICK_STOP_ACTIVE", "FAULT")
STATUS_BITS = {
    NOT_READY: 0x0000,
    SWITCH_ON_DISABLED: 0x0040,
    READY_TO_SWITCH_ON: 0x0021,
    SWITCHED_ON: 0x0023,
    OPERATION_ENABLED: 0x0027,
    QUICK_STOP: 0x0007,
    FAULT: 0x0008,
}
VOLTAGE_ENABLED = 0x0010
REMOTE = 0x0200


class Cia402:
    """The device-control state machine driven by control-word writes."""

    def __init__(self):
        self.state = SWITCH_ON_DISABLED
        self.last_control = 0
        self.transitions = []  # (control word, state after)

    def statusword(self, extra=0):
        return STATUS_BITS[self.state] | VOLTAGE_ENABLED | REMOTE | extra

    def fault(self):
        self.state = FAULT

    def control(self, word):
        previous, self.last_control = self.last_control, word
        s = self.state
        if s == FAULT:
            if word & 0x80 and not previous & 0x80:  # rising edge of fault reset
                self.state = SWITCH_ON_DISABLED
        elif not word & 0x02:  # disable voltage
            self.state = SWITCH_ON_DISABLED
        elif not word & 0x04:  # quick stop
            self.state = QUICK_STOP if s == OPERATION_ENABLED else SWITCH_ON_DISABLED
        elif word & 0x8F == 0x06:  # shutdown
            if s in (SWITCH_ON_DISABLED, READY_TO_SWITCH_ON, SWITCHED_ON, OPERATION_ENABLED):
                self.state = READY_TO_SWITCH_ON
        elif word & 0x8F == 0x07:  # switch on / disable operation
            if s in (READY_TO_SWITCH_ON, OPERATION_ENABLED):
                self.state = SWITCHED_ON
        elif word & 0x8F == 0x0F:  # enable operation (also from ready, through switched on)
            if s in (READY_TO_SWITCH_ON, SWITCHED_ON, QUICK_STOP):
                self.state = OPERATION_ENABLED
        self.transitions.append((word, self.state))
        return self.state
