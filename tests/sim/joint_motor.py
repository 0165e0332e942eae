"""A simulated joint motor speaking the private 29-bit extended-frame protocol.

The motor answers a frame addressed to it (identifier bits 0-7) with a reply
from its own id in bits 8-15. Knobs make it silent, answer short, or have
foreign frames arrive before its reply.
"""
import can

HOST_ID = 0xFD
STATUS_TYPE = 0x02

# Ranges the simulated motor encodes its state with (position, velocity, torque).
DEFAULT_RANGES = {
    "position": (-12.57, 12.57),
    "velocity": (-33.0, 33.0),
    "torque": (-14.0, 14.0),
}


def encode_u16(value, low, high):
    """The motor's own 16-bit code of a value on [low, high]."""
    value = min(max(value, low), high)
    return int((value - low) / (high - low) * 65535)


class SimJointMotor:
    def __init__(self, motor_id, ranges=None, angle=0.0, velocity=0.0, torque=0.0, temperature=25.0):
        self.motor_id = motor_id
        self.ranges = dict(DEFAULT_RANGES if ranges is None else ranges)
        self.angle = angle
        self.velocity = velocity
        self.torque = torque
        self.temperature = temperature
        self.mode = 0  # identifier bits 22-23 of a reply
        self.fault_bits = 0  # identifier bits 16-21 of a reply
        self.silent = False
        self.reply_length = 8
        self.foreign_before_reply = []  # sender ids whose frames arrive just before the reply
        self.received = []

    # -- frames --------------------------------------------------------------------
    def handle(self, msg):
        if not msg.is_extended_id or (msg.arbitration_id & 0xFF) != self.motor_id:
            return []
        self.received.append(msg)
        if self.silent:
            return []
        replies = [self.foreign_frame(sender) for sender in self.foreign_before_reply]
        replies.append(self.status_reply())
        return replies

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
        data = self.status_bytes()[: self.reply_length]
        return can.Message(arbitration_id=self.reply_id(), data=data, is_extended_id=True)

    @staticmethod
    def foreign_frame(sender_id):
        return can.Message(
            arbitration_id=(STATUS_TYPE << 24) | (sender_id << 8) | HOST_ID,
            data=bytes(8),
            is_extended_id=True,
        )
