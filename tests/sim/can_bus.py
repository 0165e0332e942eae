"""A python-can compatible bus for tests.

It records every sent `can.Message`, hands each one to the attached simulated
devices (whose replies are queued in order) and serves queued frames from
`recv`. A `recv` that finds nothing waits its whole time-out on the fake clock.
"""
import contextlib
import threading
from collections import deque

import can


class Silence:
    """A queued stretch of time in which nothing arrives on the bus."""

    def __init__(self, seconds):
        self.left = seconds


class Late:
    """A frame that arrives only after `seconds` of the receive that gets it."""

    def __init__(self, seconds, message):
        self.seconds = seconds
        self.message = message


def frame(arbitration_id, data=(), is_extended_id=True):
    return can.Message(arbitration_id=arbitration_id, data=bytes(data), is_extended_id=is_extended_id)


class FakeBus:
    def __init__(self, clock=None):
        self.clock = clock
        self.sent = []
        self.recv_timeouts = []
        self.pending = deque()
        self.devices = []
        self.send_error = None  # raised by the next sends while set
        self._sends_before_error = None
        self._delayed_send_error = None

    def attach(self, *devices):
        self.devices.extend(devices)
        return self

    def fail_sends(self, error, after=0):
        """Lets `after` more frames through, then refuses every send with `error`."""
        self._sends_before_error = after
        self._delayed_send_error = error

    def queue(self, *items):
        """Frames (or Silence, Late) that arrive before anything the devices answer."""
        self.pending.extend(items)

    # -- python-can bus interface -------------------------------------------------
    def send(self, msg, timeout=None):
        if self._delayed_send_error is not None:
            if self._sends_before_error == 0:
                self.send_error, self._delayed_send_error = self._delayed_send_error, None
            else:
                self._sends_before_error -= 1
        if self.send_error is not None:
            raise self.send_error
        self.sent.append(msg)
        for device in self.devices:
            self.pending.extend(device.handle(msg))

    def recv(self, *, timeout=None):
        # Keyword-only on purpose: the driver must pass its wait by name.
        self.recv_timeouts.append(timeout)
        while self.pending:
            item = self.pending[0]
            if isinstance(item, Late):
                self._wait(item.seconds)
                return self.pending.popleft().message
            if not isinstance(item, Silence):
                return self.pending.popleft()
            waited = item.left if timeout is None else min(item.left, timeout)
            self._wait(waited)
            item.left -= waited
            if item.left <= 0:
                self.pending.popleft()
            if timeout is not None:
                return None
        self._wait(timeout)
        return None

    def _wait(self, seconds):
        if self.clock is not None and seconds:
            self.clock.advance(seconds)

    # -- helpers for assertions ---------------------------------------------------
    @property
    def sent_ids(self):
        return [m.arbitration_id for m in self.sent]

    @property
    def sent_data(self):
        return [list(m.data) for m in self.sent]


def hand_over(request, devices, send, clock=None):
    """Hands a frame that reached the devices' bus to each device and sends
    their replies. With a `clock` (sim.held_clock.HeldClock, the driver's
    time): a reply tells it the peer is alive; a request that a device took
    (its `received` list grew) and left unanswered lets the driver's wait pass."""
    taken = answered = False
    for device in devices:
        before = len(device.received)
        for reply in device.handle(request):
            send(reply)
            answered = True
        taken = taken or len(device.received) > before
    if clock is not None:
        if answered:
            clock.heard_from_peer()
        elif taken:
            clock.leave_unanswered()


@contextlib.contextmanager
def answering(device_bus, device, clock):
    """Lets a simulated device answer every frame that reaches a real python-can
    bus (the `virtual` interface, say) from a thread, until the block ends.

    The thread answers whenever the frames come, so the driver under test must
    wait on `clock` (sim.held_clock.HeldClock, installed as its module's
    `time`): its wait then ends when the answer comes, not at a deadline on
    the real clock (see `hand_over`). An error of the thread is raised when the block
    ends, in place of whatever the block's own wait made of the missing answer."""
    done = threading.Event()
    failures = []

    def serve():
        try:
            while not done.is_set():
                # A short receive only so that the thread sees the end of the block.
                request = device_bus.recv(timeout=0.05)
                if request is None:
                    continue
                hand_over(request, [device], device_bus.send, clock)
        except BaseException as error:
            failures.append(error)
            clock.leave_unanswered()  # nobody will answer the wait in progress

    responder = threading.Thread(target=serve)
    responder.start()
    try:
        yield device
    finally:
        done.set()
        responder.join()
        if failures:
            raise failures[0]
