"""Fake `lsmod`: the loaded kernel modules in kmod's layout."""

import sys

import fake_system

SIZES = {"can_dev": 40960, "can_raw": 20480, "can": 24576, "peak_usb": 57344, "vobrix": 32768}


def main(argv):
    fake_system.record("lsmod", argv)
    if argv:
        fake_system.fail("Usage: lsmod", 1)
    state = fake_system.load()
    if state.get("lsmod_error"):
        fake_system.fail(state["lsmod_error"], 1)
    modules = state["modules"]
    users = {name: [] for name in modules}
    for name in modules:
        for dependency in state["drivers"].get(name, {}).get("needs", []):
            if dependency in users:
                users[dependency].append(name)
    lines = ["Module                  Size  Used by"]
    # The kernel lists the most recently loaded module first.
    for name in reversed(modules):
        used = users[name]
        used_by = f"{len(used)} {','.join(used)}" if used else "0"
        lines.append(f"{name:<19} {SIZES.get(name, 16384):>8}  {used_by}")
    sys.stdout.write("\n".join(lines) + "\n")
