"""Per-call cost of sdo_drive's SDO client (read and write) against the same
exchange written as plain Python on the host's socket and struct modules, on
the same in-memory socket module (the socket calls themselves cost next to
nothing here, so the figures are the client's own overhead).

Run: .venv/bin/python bench/sdo_exchange.py
"""
import socket as host_socket
import struct
import time
import timeit

from tesvan_driver._lib import sdo_drive

NODE_ID = 5
FRAME = struct.Struct("=IB3x8s")


class AnsweringSocket:
    """A bound raw CAN socket whose node answers every request at once, after
    one foreign frame (so each exchange also drops one frame)."""

    def __init__(self, *args):
        self.pending = []

    def bind(self, address):
        pass

    def settimeout(self, value):
        pass

    def close(self):
        pass

    def send(self, record):
        _, _, data = FRAME.unpack(record)
        if data[0] == 0x40:
            reply = bytes([0x43]) + data[1:4] + b"\x39\x30\x00\x00"
        else:
            reply = bytes([0x60]) + data[1:4] + b"\x00\x00\x00\x00"
        self.pending = [FRAME.pack(0x580 + NODE_ID, 8, reply), FRAME.pack(0x184, 8, bytes(8))]
        return len(record)

    def recv(self, size):
        return self.pending.pop()


class SocketModule:
    AF_CAN = 29
    SOCK_RAW = 3
    CAN_RAW = 1
    timeout = host_socket.timeout
    socket = AnsweringSocket


sockets = SocketModule()


def python_exchange(can_interface, node_id, index, subindex, command=0x40, value=0, size=0, timeout=0.15):
    """The reference: one expedited exchange written directly in Python."""
    s = sockets.socket(sockets.AF_CAN, sockets.SOCK_RAW, sockets.CAN_RAW)
    try:
        s.bind((can_interface,))
    except OSError as error:
        s.close()
        raise RuntimeError(f"无法绑定 CAN 接口 {can_interface}: {error}")
    try:
        data = bytearray(8)
        data[0], data[1], data[2], data[3] = command, index & 0xFF, (index >> 8) & 0xFF, subindex
        for i in range(size):
            data[4 + i] = (value >> (8 * i)) & 0xFF
        s.send(FRAME.pack(0x600 + node_id, 8, bytes(data)))
        s.settimeout(timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                record = s.recv(16)
            except sockets.timeout:
                break
            can_id, _, reply = FRAME.unpack(record)
            if can_id & 0x1FFFFFFF != 0x580 + node_id or reply[1:4] != data[1:4]:
                continue
            if size:
                return reply[0] == 0x60
            if reply[0] == 0x43:
                return int.from_bytes(reply[4:8], "little")
            return None
        return False if size else None
    finally:
        s.close()


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    sdo_drive.socket = sockets
    assert sdo_drive.sdo_read_um("can4", NODE_ID, 0x6063, 0) == python_exchange("can4", NODE_ID, 0x6063, 0) == 12345
    assert sdo_drive.sdo_write_um("can4", NODE_ID, 0x60FF, 0, -1000, 4) is True
    number = 20000
    rows = [
        ("sdo_read_um", lambda: sdo_drive.sdo_read_um("can4", NODE_ID, 0x6063, 0),
         lambda: python_exchange("can4", NODE_ID, 0x6063, 0)),
        ("sdo_write_um", lambda: sdo_drive.sdo_write_um("can4", NODE_ID, 0x60FF, 0, -1000, 4),
         lambda: python_exchange("can4", NODE_ID, 0x60FF, 0, 0x23, -1000, 4)),
    ]
    for name, ours, reference in rows:
        a, b = per_call(ours, number), per_call(reference, number)
        print(f"{name:14s} {a * 1e6:7.2f} us/call   plain Python {b * 1e6:7.2f} us/call   ratio {a / b:.2f}")


if __name__ == "__main__":
    main()
