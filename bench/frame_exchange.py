"""Per-exchange cost of frame_link.send_extended_frame_main against the same
python-can calls written as a plain Python loop, on the same answering bus.

Run: .venv/bin/python bench/frame_exchange.py
"""
import time
import timeit

import can

from tesvan_driver._lib import frame_link

MOTOR_ID = 5
REQUEST_ID = 0x0200FD00 + MOTOR_ID
REQUEST_DATA = [1, 0, 0, 0, 0, 0, 0, 0]


class AnsweringBus:
    """Answers every frame at once with one foreign frame and the motor's reply,
    so each exchange also drops one frame from another sender."""

    def __init__(self):
        self.foreign = can.Message(arbitration_id=0x020007FD, data=bytes(8), is_extended_id=True)
        self.reply = can.Message(arbitration_id=0x02000500 | 0xFD, data=bytes(range(8)), is_extended_id=True)
        self.pending = []

    def send(self, msg, timeout=None):
        self.pending = [self.reply, self.foreign]

    def recv(self, timeout=None):
        return self.pending.pop() if self.pending else None


def python_exchange(bus, arbitration_id, data, timeout=1.0):
    """The reference: the same exchange written directly in Python."""
    bus.send(can.Message(arbitration_id=arbitration_id, data=data, is_extended_id=True))
    start = time.monotonic()
    expected = arbitration_id & 0xFF
    while True:
        remaining = timeout - (time.monotonic() - start)
        if remaining <= 0:
            return 1, None, None
        msg = bus.recv(timeout=remaining if remaining < 0.1 else 0.1)
        if msg is None:
            continue
        rx_data = list(msg.data)
        if (msg.arbitration_id >> 8) & 0xFF == expected:
            return 0, rx_data, msg.arbitration_id


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    bus = AnsweringBus()
    assert frame_link.send_extended_frame_main(bus, REQUEST_ID, REQUEST_DATA) == python_exchange(
        bus, REQUEST_ID, REQUEST_DATA
    )
    number = 20000
    ours = per_call(lambda: frame_link.send_extended_frame_main(bus, REQUEST_ID, REQUEST_DATA), number)
    reference = per_call(lambda: python_exchange(bus, REQUEST_ID, REQUEST_DATA), number)
    print(f"frame_link.send_extended_frame_main: {ours * 1e6:8.2f} us per exchange")
    print(f"plain Python loop                  : {reference * 1e6:8.2f} us per exchange")
    print(f"ratio (Python / frame_link)        : {reference / ours:8.2f}x")


if __name__ == "__main__":
    main()
