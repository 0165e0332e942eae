"""Where the kernel group runs, and its helpers: system tools for the set-up,
simulated devices served from a real bus, descriptor counts.

The group drives the modules on a real Linux SocketCAN stack. Nothing stands
in for the host's `socket`, `subprocess` or bus objects; only the devices at
the far end of the bus are simulated, fed by the frames that the kernel
delivers to a socket of their own.

It runs where the kernel has CAN: inside the guest of scripts/can-vm (which
scripts/test starts after the unit suite), or directly on a machine with a
vcan interface (TESVAN_VCAN, default vcan0, up). Elsewhere it is left out of
the collection, so the unit run is unchanged.

Tests that reconfigure controllers (bring-up at a bit rate) run only on the
emulated controllers of the guest, or on a pair that the user names in
TESVAN_CAN_PAIR ("can0 can1": two controllers on one bus that may be taken
down and reconfigured), and only as root; tests that load and unload kernel
modules run only in the guest.
"""
import os
import socket
import struct
import subprocess
import threading

VCAN = os.environ.get("TESVAN_VCAN", "vcan0")
IN_GUEST = os.environ.get("CAN_VM_GUEST") == "1"

# How long the group waits for something that is sure to come: an answer the
# simulated device gives, a frame already sent. A passing test never waits it
# out; it only turns a fault into a failure instead of a hang.
SURE_TO_COME = 10.0


def kernel_can_missing():
    """Why this machine cannot run the group, or None when it can."""
    if not hasattr(socket, "AF_CAN"):
        return "this Python has no AF_CAN"
    try:
        sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    except OSError as error:
        return f"the kernel has no SocketCAN ({error.strerror})"
    try:
        sock.bind((VCAN,))
    except OSError as error:
        return f"no usable {VCAN} ({error.strerror})"
    finally:
        sock.close()
    with open(f"/sys/class/net/{VCAN}/flags") as flags:
        if not int(flags.read(), 16) & 0x1:  # IFF_UP
            return f"{VCAN} is down"
    return None


def _controller_pair():
    """The two controllers on one bus that tests may reconfigure, or (None, reason)."""
    if os.geteuid() != 0:
        return None, "reconfiguring controllers needs root"
    named = os.environ.get("TESVAN_CAN_PAIR", "can0 can1" if IN_GUEST else "").split()
    if len(named) != 2:
        return None, "no controller pair (set TESVAN_CAN_PAIR, or run through scripts/can-vm)"
    return tuple(named), None


CONTROLLER_PAIR, NO_CONTROLLER_PAIR = _controller_pair()
KERNEL_CAN_MISSING = kernel_can_missing()


def run(*argv, check=True):
    """Runs a system tool (argv list) as the test's own set-up, not through the driver."""
    return subprocess.run(argv, capture_output=True, text=True, check=check, timeout=30)


def link_details(interface):
    return run("ip", "-details", "link", "show", interface).stdout


class _ServingThread:
    """Simulated devices served from a thread until stop(); an error of the
    thread is raised again by stop()."""

    def __init__(self):
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            self._serve()
        except BaseException as error:  # surfaced by stop()
            self.error = error

    def _serve(self):
        raise NotImplementedError

    def _release(self):
        pass

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._release()
        if self.error is not None:
            raise self.error


class Responder(_ServingThread):
    """Simulated devices behind a bus of their own: a thread takes every frame
    that the bus receives, hands it to each device and sends their replies.

    With a `clock` (sim.held_clock.HeldClock, the driver's time), the driver
    waits for their answers however long they take (see sim.can_bus.hand_over)."""

    def __init__(self, bus, devices, clock=None):
        super().__init__()
        self.bus = bus
        self.devices = list(devices)
        self.clock = clock

    def _serve(self):
        from sim.can_bus import hand_over

        while not self._stop.is_set():
            request = self.bus.recv(timeout=0.05)
            if request is None:
                continue
            hand_over(request, self.devices, lambda reply: self.bus.send(reply, timeout=1.0), self.clock)


class CanopenServer(_ServingThread):
    """Simulated CANopen devices behind a raw CAN socket of their own on a real
    interface: sim.canopen_net.serve_socket in a thread, on the real clock."""

    def __init__(self, interface, devices):
        super().__init__()
        self.devices = list(devices)
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.bind((interface,))  # bound before anything is sent to the devices
        self.sock.settimeout(0.005)  # how soon a due TPDO frame goes out

    def _serve(self):
        from sim.canopen_net import serve_socket

        serve_socket(self.devices, self.sock, self._stop)

    def _release(self):
        self.sock.close()


def open_fds():
    """The file descriptors this process holds open."""
    return sorted(os.listdir("/proc/self/fd"))


class Sniffer:
    """A raw CAN socket that keeps what passes on an interface, for checking frames as the kernel carried them.

    The kernel hands a frame to its receiving sockets one after another, so a
    device may answer a request, and the driver send its next one, before the
    sniffer has the first: only the frames of one sender reach it in the order
    they were sent. Compare them per sender (`by_sender`)."""

    FRAME = struct.Struct("=IB3x8s")

    def __init__(self, interface):
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.bind((interface,))

    def frames(self, until, quiet=0.05):
        """(identifier word, dlc, data) of every frame seen: those up to the one with
        which `until(seen)` holds, however long they take, then any that follow
        within `quiet` seconds, so that a frame too many shows."""
        seen = []
        while not until(seen):
            frame = self._next(SURE_TO_COME)
            if frame is None:
                raise AssertionError(f"the awaited frames did not come; seen: {seen}")
            seen.append(frame)
        frame = self._next(quiet)
        while frame is not None:
            seen.append(frame)
            frame = self._next(quiet)
        return seen

    def _next(self, wait):
        """The next frame within `wait` seconds, or None."""
        self.sock.settimeout(wait)
        try:
            return self.FRAME.unpack(self.sock.recv(16))
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


def by_sender(frames):
    """{identifier word: [(dlc, data), ...] in the order seen}: a sender's frames keep their order."""
    senders = {}
    for identifier, dlc, data in frames:
        senders.setdefault(identifier, []).append((dlc, data))
    return senders
