"""A simulated SocketCAN network for the CANopen drivers.

`CanNetwork` stands in for the host's `socket` module (tests install it as a
driver module's `socket` attribute): it has AF_CAN, SOCK_RAW, CAN_RAW, a
`timeout` error and `socket()`, whose sockets behave like Linux raw CAN
sockets without filters:

- `bind((name,))` to an interface of the network; an unknown name fails with
  OSError(19, 'No such device'), as the kernel answers, a name of 16 bytes or
  more with the host's OSError('AF_CAN interface name too long'), and the
  empty name binds to every interface at once (ifindex 0: it receives from
  all of them, and a send on it fails with ENXIO);
- a bound socket receives every frame on its interface from the bind on,
  except the frames it sent itself and error frames (the kernel defaults),
  as 16-byte `struct can_frame` records;
- `settimeout(t)` takes what the host's sockets take (a float, or an integer
  through __index__; NaN, negative and out-of-range values refused with the
  host's errors) and bounds each `recv`; a receive that finds nothing within
  t seconds moves the fake clock on by t and raises the network's `timeout`
  (not the builtin TimeoutError: a driver must use its socket module's);
- a socket that was never bound receives nothing and cannot send (ENXIO).

Simulated devices are frame-in, frames-out objects (`handle(record)` returns
replies as records, or `Delayed` records) that know nothing of this network,
so the same objects can answer on a real raw CAN socket (`serve_socket`).
A device may also send by itself: `next_emission()` gives the time of its
next frame and `emit_until(t)` the frames it sends up to time t (a TPDO
stream, foreign chatter).

The network counts open sockets (and the most open at one time), so a test
can check that nothing is left open or held across exchanges, and every
frame on an interface is kept in its `log`.
"""
import math
import operator
import struct

FRAME = struct.Struct("=IB3x8s")
EFF_FLAG = 0x80000000
RTR_FLAG = 0x40000000
ERR_FLAG = 0x20000000
ID_MASK = 0x1FFFFFFF

AF_CAN = 29
SOCK_RAW = 3
CAN_RAW = 1


def raw_frame(can_id, data=b"", dlc=None, flags=0):
    """A 16-byte struct can_frame record, data zero-filled to 8 bytes."""
    data = bytes(data)
    return FRAME.pack(can_id | flags, len(data) if dlc is None else dlc, data.ljust(8, b"\0")[:8])


class Frame:
    """One frame as seen on an interface."""

    def __init__(self, at, record, source):
        self.at = at
        self.record = record
        self.source = source
        word, self.dlc, self.data = FRAME.unpack(record)
        self.can_id = word & ID_MASK
        self.flags = word & ~ID_MASK & 0xFFFFFFFF

    @property
    def from_host(self):
        return isinstance(self.source, SimSocket)

    def __repr__(self):
        return f"Frame(at={self.at!r}, id=0x{self.can_id:X}, dlc={self.dlc}, data={self.data.hex(' ')})"


class Delayed:
    """A reply record that reaches the bus `seconds` after the request."""

    def __init__(self, seconds, record):
        self.seconds = seconds
        self.record = record


class Chatter:
    """Foreign traffic: one frame every `period` seconds from `start` on."""

    def __init__(self, can_id, data=b"\x00" * 8, period=0.01, start=0.0, flags=0):
        self.record = raw_frame(can_id, data, flags=flags)
        self.period = period
        self.next_at = start

    def handle(self, record):
        return []

    def next_emission(self):
        return self.next_at

    def emit_until(self, until):
        frames = []
        while self.next_at <= until:
            frames.append((self.next_at, self.record))
            self.next_at += self.period
        return frames


class SimTimeout(OSError):
    """The network's receive time-out (the host's is socket.timeout)."""


class Interface:
    def __init__(self, network, name):
        self.network = network
        self.name = name
        self.devices = []
        self.log = []  # every Frame, in the order it was put on the bus
        self.sockets = []  # sockets bound to it (those bound to every interface included)
        self._down = False
        self.tx_full = False  # sends fail with a full transmit queue
        self._seq = 0

    @property
    def down(self):
        """A link that is down carries nothing and every send on it fails with
        ENETDOWN. As on the kernel, a socket bound to it gets ENETDOWN once, at
        its next send or receive after the link went down (or after a bind to
        it while down); its later receives only find nothing."""
        return self._down

    @down.setter
    def down(self, down):
        if down and not self._down:
            for sock in self.sockets:
                sock.pending_error = True
        self._down = bool(down)

    def attach(self, *devices):
        for device in devices:
            device.clock = self.network.clock
            self.devices.append(device)
        return devices[0] if len(devices) == 1 else devices

    def inject(self, can_id, data=b"", at=None, flags=0, dlc=None):
        """A foreign frame on the bus at `at` (default: now)."""
        self._put(self.network.clock.now if at is None else at, raw_frame(can_id, data, dlc, flags), "foreign")

    # -- assertions ---------------------------------------------------------
    def host_frames(self):
        return [f for f in self.log if f.from_host]

    # -- inside the network -------------------------------------------------
    def _put(self, at, record, source):
        frame = Frame(at, record, source)
        frame.seq = self._seq
        frame.interface = self.name
        self._seq += 1
        self.log.append(frame)
        return frame

    def _transmit(self, record, sender):
        now = self.network.clock.now
        self._put(now, record, sender)
        for device in self.devices:
            for reply in device.handle(record):
                if isinstance(reply, Delayed):
                    self._put(now + reply.seconds, reply.record, device)
                else:
                    self._put(now, reply, device)

    def _emit_until(self, until):
        for device in self.devices:
            emit = getattr(device, "emit_until", None)
            if emit is not None:
                for at, record in emit(until):
                    self._put(at, record, device)

    def _next_emission(self):
        times = [device.next_emission() for device in self.devices if hasattr(device, "next_emission")]
        times = [t for t in times if t is not None]
        return min(times) if times else None

    def _next_for(self, sock):
        best = None
        for frame in self.log:
            if frame.source is sock or (self.name, frame.seq) in sock.seen:
                continue
            if frame.flags & ERR_FLAG:
                continue  # error frames reach only sockets that ask for them (CAN_RAW_ERR_FILTER)
            bound_seq = sock.bound_seq[self.name]
            if frame.at < sock.bound_at or (frame.at == sock.bound_at and frame.seq < bound_seq):
                continue  # on the bus before the bind
            if best is None or (frame.at, frame.seq) < (best.at, best.seq):
                best = frame
        return best


class SimSocket:
    def __init__(self, network):
        self.network = network
        self.interface = None  # the interface bound by name
        self.interfaces = []  # what the socket receives from (all of them when bound to "")
        self.timeout = None
        self.closed = False
        self.seen = set()
        self.bound_at = None
        self.bound_seq = None
        self.pending_error = False  # the kernel's socket error (ENETDOWN), reported once
        network.open_sockets += 1
        network.peak_open = max(network.peak_open, network.open_sockets)
        network.sockets_made += 1

    def _check_open(self):
        if self.closed:
            raise OSError(9, "Bad file descriptor")

    def bind(self, address):
        self._check_open()
        # As the host's socket module takes an AF_CAN address apart.
        if not isinstance(address, tuple):
            raise TypeError(f"bind(): AF_CAN address must be tuple, not {type(address).__name__}")
        if len(address) != 1:
            raise TypeError("AF_CAN address must be a tuple (interface, )")
        name = address[0]
        if not isinstance(name, (str, bytes)):
            raise TypeError(f"expected str, bytes or os.PathLike object, not {type(name).__name__}")
        if isinstance(name, str):
            name = name.encode()
        if b"\0" in name:
            raise ValueError("embedded null byte")
        if len(name) >= 16:
            raise OSError("AF_CAN interface name too long")
        if name:
            interface = self.network.interfaces.get(name.decode(errors="replace"))
            if interface is None:
                raise OSError(19, "No such device")
            self.interfaces = [interface]
            self.interface = interface
        else:
            self.interface = None
            self.interfaces = list(self.network.interfaces.values())  # ifindex 0: every interface
        for interface in self.network.interfaces.values():  # a raw CAN socket may be bound again
            if self in interface.sockets:
                interface.sockets.remove(self)
        for interface in self.interfaces:
            interface.sockets.append(self)
        self.pending_error = any(interface.down for interface in self.interfaces)
        self.bound_at = self.network.clock.now
        self.bound_seq = {interface.name: interface._seq for interface in self.interfaces}
        self.network.binds.append(name.decode(errors="replace"))

    def settimeout(self, value):
        self._check_open()
        if value is None:
            self.timeout = None
            return
        # The host's rules: a float, or an integer through __index__ (a
        # Decimal or a Fraction is refused); whole nanoseconds, rounded up.
        if isinstance(value, float):
            if math.isnan(value):
                raise ValueError("Invalid value NaN (not a number)")
            if not -(2.0 ** 63) <= value * 1e9 < 2.0 ** 63:
                raise OverflowError("timestamp out of range for platform time_t")
            if 0 < value < 1e-9:
                value = 1e-9
        else:
            value = operator.index(value)
            if not -(2 ** 63) < value * 10 ** 9 < 2 ** 63:
                raise OverflowError("timestamp too large to convert to C _PyTime_t")
            value = float(value)
        if value < 0:
            raise ValueError("Timeout value out of range")
        self.timeout = value

    def gettimeout(self):
        return self.timeout

    def _report_pending_error(self):
        if self.pending_error:
            self.pending_error = False
            raise OSError(100, "Network is down")

    def send(self, data):
        self._check_open()
        data = bytes(data)
        self._report_pending_error()
        if self.interface is None:
            raise OSError(6, "No such device or address")
        if len(data) != FRAME.size or data[4] > 8:
            raise OSError(22, "Invalid argument")
        if self.interface.down:
            raise OSError(100, "Network is down")
        if self.interface.tx_full:
            raise OSError(105, "No buffer space available")
        self.network.sends += 1
        self.interface._transmit(data, self)
        return len(data)

    def recv(self, bufsize):
        self._check_open()
        self._report_pending_error()
        clock = self.network.clock
        self.network.recvs += 1
        horizon = math.inf if self.timeout is None else clock.now + self.timeout
        # Time runs on event by event, so a device sends what it holds at the
        # moment of sending (a TPDO carries the velocity of its own instant).
        while True:
            frame = None
            emissions = []
            for interface in self.interfaces:
                if not interface.down:  # a link that is down carries nothing new
                    interface._emit_until(clock.now)
                    emissions.append(interface._next_emission())
                candidate = interface._next_for(self)  # what reached the socket before stays queued
                if candidate is not None and (frame is None or candidate.at < frame.at):
                    frame = candidate
            if frame is not None and frame.at <= clock.now:
                self.seen.add((frame.interface, frame.seq))
                return frame.record[:bufsize]
            upcoming = [t for t in (frame.at if frame else None, *emissions) if t is not None]
            if not upcoming or min(upcoming) > horizon:
                break
            clock.advance(min(upcoming) - clock.now)
        if self.timeout is None:
            raise AssertionError("a blocking recv on a simulated bus with nothing to come")
        if self.timeout == 0:
            raise BlockingIOError(11, "Resource temporarily unavailable")
        clock.advance(horizon - clock.now)
        raise self.network.timeout("timed out")

    def close(self):
        if not self.closed:
            self.closed = True
            self.network.open_sockets -= 1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class CanNetwork:
    """The host's `socket` module, as far as raw CAN sockets go."""

    made = []  # every network, for the check that no test leaves a socket open

    AF_CAN = AF_CAN
    SOCK_RAW = SOCK_RAW
    CAN_RAW = CAN_RAW
    timeout = SimTimeout
    error = OSError

    def __init__(self, clock, *names):
        self.clock = clock
        self.interfaces = {}
        self.open_sockets = 0
        self.peak_open = 0  # the most sockets open at one time
        self.sockets_made = 0
        self.sends = 0
        self.recvs = 0
        self.binds = []
        self.create_error = None  # raised by socket() once `creations_before_error` more succeeded
        self.creations_before_error = 0
        CanNetwork.made.append(self)
        for name in names:
            self.add_interface(name)

    def add_interface(self, name):
        interface = Interface(self, name)
        self.interfaces[name] = interface
        return interface

    def __getitem__(self, name):
        return self.interfaces[name]

    def socket(self, family=-1, type=-1, proto=-1):
        if self.create_error is not None:
            if self.creations_before_error == 0:
                raise self.create_error
            self.creations_before_error -= 1
        if (family, type, proto) != (AF_CAN, SOCK_RAW, CAN_RAW):
            raise OSError(97, "Address family not supported by protocol")
        return SimSocket(self)


def serve_socket(devices, sock, stop, sleep=None, clock=None):
    """Lets one device (or a list of them) answer on a real raw CAN socket
    (vcan0, say) until `stop` (a threading.Event) is set, and send what they
    send by themselves (TPDO streams) when it is due. `sock` needs a short
    receive time-out (a few ms) so the loop sees `stop` and due frames.
    Delayed replies wait through `sleep` (time.sleep); `clock` is the
    devices' time source (time.monotonic). A frame a device sends by itself
    that finds no room within the socket's time-out is lost, as a frame on a
    bus is for a receiver that has stopped reading: the stream goes on
    whether or not (and however late) the other end reads it."""
    import socket as host_socket
    import time

    devices = list(devices) if isinstance(devices, (list, tuple)) else [devices]
    sleep = sleep or time.sleep
    clock = clock or time.monotonic
    while not stop.is_set():
        try:
            record = sock.recv(FRAME.size)
        except host_socket.timeout:
            record = None
        for device in devices:
            replies = device.handle(record) if record is not None else []
            for reply in replies:
                if isinstance(reply, Delayed):
                    sleep(reply.seconds)
                    reply = reply.record
                sock.send(reply)
            emit = getattr(device, "emit_until", None)
            if emit is not None:
                for _at, frame in emit(clock()):
                    try:
                        sock.send(frame)
                    except host_socket.timeout:
                        pass
