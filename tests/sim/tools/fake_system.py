"""State shared by the fake system tools (ip, lsmod, modprobe, sudo; the
executables of this directory, or the launchers that sim.system_tools writes).

Each tool is a separate process. What one of them changes (a link taken up or
down, a bit rate, a loaded kernel module, links that a driver brings along)
is kept in a state file named by $FAKE_SYSTEM_STATE (a marshal dump: loads
without importing anything, so a tool starts fast), so the next tool sees it.
Every run appends one record {"tool", "argv", "stdin", "root", "stdin_id"},
one Python literal per line, to the file named by $FAKE_SYSTEM_LOG ("stdin"
is what sudo read of its standard input, "stdin_id" which file that input is).

A tool counts as run by root only when the fake sudo started it: sudo sets
$FAKE_SYSTEM_UID to 0 for its child (the test process itself may well be root,
but the driver must not rely on that).

State layout (see sim.system_tools.FakeSystem, which writes it):
  links:    [{"name", "index", "kind": "can"|"vcan"|"ether"|"loopback",
              "up", "bitrate", "loopback", "controller", "ever_up"}]
  next_index, listings (runs of `ip link show` so far)
  pending:  [{"link": {...}, "after_listings": n}]  links a loaded driver brings
            once n more link listings have run
  modules:  kernel modules loaded, in load order
  drivers:  {name: {"links": [names], "after_listings": n}}  modules that
            modprobe can load
  sudo:     {"user", "password"} (password null: no password needed)
  lsmod_error: text lsmod fails with (exit status 1), or null
  netlink_error: text every ip run fails with (exit status 1), or null
  raw_listing: text that `ip link show` prints in place of its own listing
               (a listing captured on some machine), or null
"""

import marshal
import os
import sys

EXIT_MISCONFIGURED = 70


def _path(variable):
    path = os.environ.get(variable)
    if not path:
        sys.stderr.write(f"fake system tools: ${variable} is not set\n")
        sys.exit(EXIT_MISCONFIGURED)
    return path


def load():
    with open(_path("FAKE_SYSTEM_STATE"), "rb") as file:
        return marshal.load(file)


def save(state):
    path = _path("FAKE_SYSTEM_STATE")
    temporary = path + ".new"
    with open(temporary, "wb") as file:
        marshal.dump(state, file)
    os.replace(temporary, path)


def running_as_root():
    return os.environ.get("FAKE_SYSTEM_UID") == "0"


def stdin_id():
    """What the tool's standard input is (device and inode), or None when it has none."""
    try:
        status = os.fstat(0)
    except OSError:
        return None
    return f"{status.st_dev}:{status.st_ino}"


def record(tool, argv, stdin=None):
    entry = {"tool": tool, "argv": list(argv), "stdin": stdin, "root": running_as_root(), "stdin_id": stdin_id()}
    with open(_path("FAKE_SYSTEM_LOG"), "a", encoding="utf-8") as file:
        file.write(repr(entry) + "\n")


def fail(message, status):
    sys.stderr.write(message + "\n")
    sys.exit(status)


def find_link(state, name):
    for link in state["links"]:
        if link["name"] == name:
            return link
    return None


def new_link(state, name, kind="can", up=False, bitrate=None, controller=None):
    link = {
        "name": name,
        "index": state["next_index"],
        "kind": kind,
        "up": up,
        "bitrate": bitrate,
        "loopback": False,
        "controller": controller,
        "ever_up": up,
    }
    state["next_index"] += 1
    return link
