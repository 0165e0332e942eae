"""A simulated joint motor speaking the private 29-bit extended-frame protocol.

Identifier of a request: bits 24-28 communication type, bits 16-23 type data
(the new id of a CAN-id change), bits 8-15 host id, bits 0-7 target motor.
The motor acts on a frame addressed to it and answers from its own id in bits
8-15, as the real motor does:

- status request (2), enable (3), stop (4), set zero (6) and parameter write
  (0x12) with a feedback frame of type 2: mode in bits 22-23, fault flags in
  bits 16-21, and angle, velocity, torque (16-bit codes over the model's
  ranges, big-endian) and temperature x10 in the data;
- parameter read (0x11) with type 0x11: the index in bytes 0-1, the value in
  bytes 4-7 (a float32 least significant byte first, or one byte in byte 4);
- CAN-id change (7) with a device-id frame (type 0) from the new id, carrying
  the motor's 64-bit unique id;
- MIT command (1): torque code in identifier bits 8-23, position, velocity, Kp
  and Kd codes big-endian in the data, all over the model's firmware ranges;
  answered with a feedback frame, which stays queued on the bus when the
  sender does not wait for it.

Physics, on the clock shared with the module under test (`clock`): once an
enabled motor has an MIT command, the joint moves. Its drive torque is
kp*(position - angle) + kd*(velocity - speed) + torque, saturating at the
model's torque range, and it balances a viscous load (`damping`), so the
joint settles at the speed where the two are equal. At a mechanical end stop
(`end_stops`) the joint stalls: speed 0, the drive torque pressing on the
stop. The state moves on lazily, to the clock's reading, whenever a frame
reaches the motor. A stop frees the joint (speed and torque 0); set-zero
shifts the angle frame, the end stops with it. Without a command (or a
clock) the state stays exactly as set.

Knobs: silence (whole motor, per communication type, or after a number of
answers; a silenced frame is lost), commands carried out but unanswered (per
type), short and long replies (per type), frames from foreign senders ahead
of the reply, the angle left after each set-zero command, and stale
frames of its own (`stale_reply`, for `FakeBus.queue`). Send failures are
the bus's (`FakeBus.fail_sends`).
"""
import struct

import can

HOST_ID = 0xFD
DEVICE_ID_HOST = 0xFE  # bits 0-7 of the answer to a CAN-id change

# Communication types.
DEVICE_ID = 0x00
MIT_COMMAND = 0x01
STATUS_TYPE = 0x02  # status request, and the feedback frame that answers several commands
ENABLE = 0x03
STOP = 0x04
SET_ZERO = 0x06
SET_CAN_ID = 0x07
PARAM_READ = 0x11
PARAM_WRITE = 0x12

# Modes reported in bits 22-23 of a feedback frame.
RESET_MODE, CALI_MODE, MOTOR_MODE = 0, 1, 2

# Fault flags reported in bits 16-21.
UNDERVOLTAGE, DRIVER_FAULT, OVERTEMP, ENCODER_FAULT, STALL_OVERLOAD, NOT_CALIBRATED = (
    0x01, 0x02, 0x04, 0x08, 0x10, 0x20)

# Parameter indices.
RUN_MODE = 0x7005
LOC_REF = 0x7016
LIMIT_SPD = 0x7017
LIMIT_CUR = 0x7018
MECH_POS = 0x7019
IQF = 0x701A
MECH_VEL = 0x701B
VBUS = 0x701C
ZERO_STA = 0x7029
FLOAT_PARAMETERS = range(LOC_REF, VBUS + 1)  # held as float32; the others as one byte
MEASURED = (MECH_POS, IQF, MECH_VEL, VBUS)  # read-only, taken from the motor's state

# The firmware's ranges of the 16-bit command and feedback fields per model.
MODEL_RANGES = {
    "RS00": {"position": (-12.57, 12.57), "velocity": (-33.0, 33.0), "torque": (-14.0, 14.0),
             "kp": (0.0, 500.0), "kd": (0.0, 5.0)},
    "RS03": {"position": (-12.57, 12.57), "velocity": (-20.0, 20.0), "torque": (-60.0, 60.0),
             "kp": (0.0, 500.0), "kd": (0.0, 5.0)},
    "RS04": {"position": (-12.57, 12.57), "velocity": (-15.0, 15.0), "torque": (-120.0, 120.0),
             "kp": (0.0, 5000.0), "kd": (0.0, 100.0)},
}
DEFAULT_RANGES = MODEL_RANGES["RS00"]

PHYSICS_STEP = 0.001  # s, longest integration step

PAD_BYTE = 0xA5  # filler of replies longer than eight bytes


def encode_u16(value, low, high):
    """The motor's own 16-bit code of a value on [low, high]."""
    value = min(max(value, low), high)
    return int((value - low) / (high - low) * 65535)


def decode_u16(code, low, high):
    """The value a 16-bit code stands for on [low, high], as the firmware reads it."""
    return low + code / 65535 * (high - low)


class MitCommand:
    """One decoded MIT command frame."""

    FIELDS = ("position", "velocity", "torque", "kp", "kd")

    def __init__(self, position, velocity, torque, kp, kd):
        self.position = position
        self.velocity = velocity
        self.torque = torque
        self.kp = kp
        self.kd = kd

    def __repr__(self):
        return "MitCommand(" + ", ".join(f"{name}={getattr(self, name)!r}" for name in self.FIELDS) + ")"


def float32_bytes(value):
    return struct.pack("<f", value)


class SimJointMotor:
    def __init__(self, motor_id, ranges=None, angle=0.0, velocity=0.0, torque=0.0, temperature=25.0, model=None,
                 clock=None, end_stops=None, damping=1.0):
        self.motor_id = motor_id
        if ranges is None:
            ranges = MODEL_RANGES[model] if model is not None else DEFAULT_RANGES
        self.ranges = dict(DEFAULT_RANGES)
        self.ranges.update(ranges)
        self.clock = clock  # the fake clock of the module under test; none: time stands still
        self.end_stops = end_stops  # (lowest, highest) angle the joint can reach; none: a free joint
        self.damping = damping  # N·m per rad/s of the joint's viscous load, above 0
        self.command = None  # the MitCommand in force while enabled; none: the joint is left alone
        self.mit_commands = []  # every MIT command received, decoded
        self._updated = None  # clock reading the state was last moved on to
        self.angle = angle
        self.velocity = velocity
        self.torque = torque
        self.temperature = temperature
        self.iq = 0.0
        self.vbus = 48.0
        self.unique_id = bytes(range(0x11, 0x19))
        self.mode = RESET_MODE  # identifier bits 22-23 of a feedback frame
        self.fault_bits = 0  # identifier bits 16-21 of a feedback frame
        self.parameters = {RUN_MODE: 0, ZERO_STA: 0, LOC_REF: 0.0, LIMIT_SPD: 2.0, LIMIT_CUR: 2.0}
        self.zero_residuals = []  # angle left by each set-zero in turn; the last one stays; none: 0.0
        self.silent = False
        self.silent_types = set()  # communication types the motor leaves unanswered
        self.quiet_types = set()  # communication types it carries out without answering
        self.answers_left = None  # when a number: frames it still answers before falling silent
        self.reply_length = 8  # data bytes of every reply: fewer cut it, more pad it
        self.reply_lengths = {}  # per request type, over reply_length
        self.foreign_before_reply = []  # sender ids whose frames arrive just before the reply
        self.received = []

    # -- frames --------------------------------------------------------------------
    def handle(self, msg):
        if not msg.is_extended_id or (msg.arbitration_id & 0xFF) != self.motor_id:
            return []
        self.received.append(msg)
        self.advance()
        comm_type = (msg.arbitration_id >> 24) & 0x1F
        if self.silent or comm_type in self.silent_types or self.answers_left == 0:
            return []
        if self.answers_left is not None:
            self.answers_left -= 1
        reply = self.act(comm_type, msg.arbitration_id, bytes(msg.data))
        if reply is None or comm_type in self.quiet_types:
            return []
        replies = [self.foreign_frame(sender) for sender in self.foreign_before_reply]
        replies.append(self.shaped(reply, comm_type))
        return replies

    def act(self, comm_type, arbitration_id, data):
        """Carries a request out; returns the reply message, or None for an unknown type."""
        if comm_type == MIT_COMMAND:
            if len(data) != 8:
                return None  # a malformed command is dropped unanswered
            command = self.decode_mit(arbitration_id, data)
            self.mit_commands.append(command)
            if self.mode == MOTOR_MODE:
                self.command = command
            return self.status_reply()
        if comm_type == STATUS_TYPE:
            return self.status_reply()
        if comm_type == ENABLE:
            self.mode = MOTOR_MODE
            self.command = None
            return self.status_reply()
        if comm_type == STOP:
            self.mode = RESET_MODE
            if self.command is not None:
                self.command = None
                self.velocity = 0.0
                self.torque = 0.0
            return self.status_reply()
        if comm_type == SET_ZERO:
            if data[:1] == b"\x01":
                self.set_zero(self.next_zero_residual())
            return self.status_reply()
        if comm_type == SET_CAN_ID:
            self.motor_id = (arbitration_id >> 16) & 0xFF
            return can.Message(
                arbitration_id=(DEVICE_ID << 24) | (self.motor_id << 8) | DEVICE_ID_HOST,
                data=self.unique_id,
                is_extended_id=True,
            )
        if comm_type == PARAM_READ:
            index = int.from_bytes(data[0:2], "little")
            return can.Message(
                arbitration_id=(PARAM_READ << 24) | (self.motor_id << 8) | HOST_ID,
                data=data[0:2] + bytes(2) + self.parameter_bytes(index),
                is_extended_id=True,
            )
        if comm_type == PARAM_WRITE:
            self.write_parameter(int.from_bytes(data[0:2], "little"), data[4:8])
            return self.status_reply()
        return None

    def set_zero(self, new_angle):
        shift = new_angle - self.angle
        self.angle = new_angle
        if self.end_stops is not None:
            self.end_stops = (self.end_stops[0] + shift, self.end_stops[1] + shift)

    def decode_mit(self, arbitration_id, data):
        def field(code, name):
            return decode_u16(code, *self.ranges[name])

        return MitCommand(
            position=field(int.from_bytes(data[0:2], "big"), "position"),
            velocity=field(int.from_bytes(data[2:4], "big"), "velocity"),
            torque=field((arbitration_id >> 8) & 0xFFFF, "torque"),
            kp=field(int.from_bytes(data[4:6], "big"), "kp"),
            kd=field(int.from_bytes(data[6:8], "big"), "kd"),
        )

    # -- physics -------------------------------------------------------------------
    def advance(self):
        """Moves the joint on to the clock's present reading."""
        if self.clock is None:
            return
        now = self.clock.monotonic()
        last, self._updated = self._updated, now
        if last is None or now <= last or self.command is None or self.mode != MOTOR_MODE:
            return
        left = now - last
        while left > 0:
            step = min(left, self.step_length())
            self.step(step)
            left -= step

    def step_length(self):
        # Short enough that a stiff position gain cannot overshoot in one step.
        command = self.command
        if command.kp <= 0:
            return PHYSICS_STEP
        return min(PHYSICS_STEP, 0.5 * (self.damping + command.kd) / command.kp)

    def drive(self, speed):
        """The motor's torque at the present angle and the given speed, saturated."""
        command = self.command
        wanted = command.kp * (command.position - self.angle) + command.kd * (command.velocity - speed) + command.torque
        low, high = self.ranges["torque"]
        return min(max(wanted, low), high)

    def step(self, seconds):
        command = self.command
        # The joint settles at once where the drive torque and the viscous load
        # balance: damping * speed = drive(speed), the drive saturating.
        free = (command.kp * (command.position - self.angle) + command.kd * command.velocity + command.torque) / (
            self.damping + command.kd)
        low, high = self.ranges["torque"]
        torque = min(max(self.damping * free, low), high)
        speed = torque / self.damping
        angle = self.angle + speed * seconds
        if self.end_stops is not None:
            lowest, highest = self.end_stops
            if angle >= highest and speed >= 0 or angle <= lowest and speed <= 0:
                self.angle = min(max(angle, lowest), highest)
                self.velocity = 0.0
                self.torque = self.drive(0.0)  # pressing on the stop
                return
        self.angle = angle
        self.velocity = speed
        self.torque = torque

    def next_zero_residual(self):
        if not self.zero_residuals:
            return 0.0
        if len(self.zero_residuals) > 1:
            return self.zero_residuals.pop(0)
        return self.zero_residuals[0]

    # -- parameters ----------------------------------------------------------------
    def parameter(self, index):
        measured = {MECH_POS: self.angle, IQF: self.iq, MECH_VEL: self.velocity, VBUS: self.vbus}
        if index in measured:
            return measured[index]
        return self.parameters.get(index, 0.0 if index in FLOAT_PARAMETERS else 0)

    def parameter_bytes(self, index):
        value = self.parameter(index)
        if index in FLOAT_PARAMETERS:
            return float32_bytes(value)
        return bytes([value & 0xFF, 0, 0, 0])

    def write_parameter(self, index, value_bytes):
        if index in MEASURED:
            return
        if index == RUN_MODE and self.mode == MOTOR_MODE:
            return  # the mode switches only while the motor is stopped
        if index in FLOAT_PARAMETERS:
            self.parameters[index] = struct.unpack("<f", value_bytes)[0]
        else:
            self.parameters[index] = value_bytes[0]

    # -- replies -------------------------------------------------------------------
    def reply_id(self, comm_type=STATUS_TYPE):
        return (
            (comm_type << 24)
            | ((self.mode & 0x3) << 22)
            | ((self.fault_bits & 0x3F) << 16)
            | (self.motor_id << 8)
            | HOST_ID
        )

    def status_bytes(self):
        angle = encode_u16(self.angle, *self.ranges["position"])
        velocity = encode_u16(self.velocity, *self.ranges["velocity"])
        torque = encode_u16(self.torque, *self.ranges["torque"])
        temperature = int(round(self.temperature * 10))
        words = (angle, velocity, torque, temperature)
        return bytes(b for word in words for b in word.to_bytes(2, "big"))

    def status_reply(self):
        return can.Message(arbitration_id=self.reply_id(), data=self.status_bytes(), is_extended_id=True)

    def shaped(self, reply, request_type):
        length = self.reply_lengths.get(request_type, self.reply_length)
        data = bytes(reply.data)[:length]
        data += bytes([PAD_BYTE]) * (length - len(data))
        return can.Message(arbitration_id=reply.arbitration_id, data=data, is_extended_id=True)

    def stale_reply(self, **state):
        """A feedback frame of this motor made with the given state (angle=...,
        mode=...) in place of the present one: an answer from earlier that is
        still waiting on the bus when queued there (`FakeBus.queue`)."""
        saved = {name: getattr(self, name) for name in state}
        for name, value in state.items():
            setattr(self, name, value)
        try:
            message = self.status_reply()
        finally:
            for name, value in saved.items():
                setattr(self, name, value)
        return message

    @staticmethod
    def foreign_frame(sender_id):
        return can.Message(
            arbitration_id=(STATUS_TYPE << 24) | (sender_id << 8) | HOST_ID,
            data=bytes(8),
            is_extended_id=True,
        )
