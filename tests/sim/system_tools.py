"""The fake system tools (tests/sim/tools: ip, lsmod, modprobe, sudo) as a
test sees them: a private bin directory that is the whole search path, the
shared state file the tools read and change, and the log of their runs.

    system = FakeSystem(tmp_path)
    system.add_link("can0", up=True, bitrate=1000000)
    system.add_driver("vobrix", links=["can0", "can1"], after_listings=2)
    system.require_password("secret")
    monkeypatch.setenv(...) for each item of system.environment()
"""

import ast
import marshal
import os
import shutil
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parent / "tools"
TOOL_NAMES = ("ip", "lsmod", "modprobe", "sudo")


class FakeSystem:
    def __init__(self, directory, tools=TOOL_NAMES):
        directory = Path(directory)
        self.bin = directory / "bin"
        self.bin.mkdir(parents=True)
        self.state_file = directory / "system_state.marshal"
        self.log_file = directory / "system_calls.log"
        self.log_file.write_text("")
        for name in tools:
            self.install(name)
        self.save({
            "links": [],
            "next_index": 1,
            "listings": 0,
            "pending": [],
            "modules": [],
            "drivers": {},
            "sudo": {"user": "robot", "password": None},
            "lsmod_error": None,
            "netlink_error": None,
            "raw_listing": None,
        })
        self.add_link("lo", kind="loopback", up=True)

    # -------------------------------------------------------------- tools on the path

    def install(self, name, tool=None):
        """Puts a launcher for the fake tool `tool` (default: name) into the bin
        directory: this interpreter without site packages (a fast start)."""
        launcher = self.bin / name
        launcher.write_text(f"#!{sys.executable} -IS\n# fake system tool: {tool or name}\n"
                            f"import sys\nsys.path.insert(0, {str(TOOLS)!r})\n"
                            f"from fake_{tool or name} import main\nmain(sys.argv[1:])\n")
        launcher.chmod(0o755)

    def remove(self, name):
        (self.bin / name).unlink()

    def environment(self, extra_path=()):
        """PATH (the bin directory only, so no real tool can run) and the tools' files."""
        return {
            "PATH": os.pathsep.join([str(self.bin), *map(str, extra_path)]),
            "FAKE_SYSTEM_STATE": str(self.state_file),
            "FAKE_SYSTEM_LOG": str(self.log_file),
        }

    # -------------------------------------------------------------- state

    def load(self):
        return marshal.loads(self.state_file.read_bytes())

    def save(self, state):
        self.state_file.write_bytes(marshal.dumps(state))

    def update(self, change):
        state = self.load()
        change(state)
        self.save(state)

    def add_link(self, name, kind="can", up=False, bitrate=None, controller=None):
        def add(state):
            state["links"].append({
                "name": name, "index": state["next_index"], "kind": kind, "up": up, "bitrate": bitrate,
                "loopback": False, "controller": controller, "ever_up": up,
            })
            state["next_index"] += 1

        self.update(add)

    def link(self, name):
        for link in self.load()["links"]:
            if link["name"] == name:
                return link
        return None

    def add_driver(self, name, links=(), after_listings=0, loaded=False):
        """A kernel module that modprobe can load; it brings CAN links (after that many
        link listings, as a probe takes its time)."""
        def add(state):
            state["drivers"][name] = {"links": list(links), "after_listings": after_listings, "needs": ["can_dev"]}
            state["drivers"].setdefault("can_dev", {"links": [], "needs": []})
            if loaded:
                for module in ("can_dev", name):
                    if module not in state["modules"]:
                        state["modules"].append(module)

        self.update(add)

    def load_module(self, name):
        self.update(lambda state: state["modules"].append(name))

    def require_password(self, password, user="robot"):
        self.update(lambda state: state.update(sudo={"user": user, "password": password}))

    def break_lsmod(self, message="libkmod: ERROR ../libkmod/libkmod-module.c:1725 kmod_module_new_from_loaded: "
                                  "could not open /proc/modules: No such file or directory\n"
                                  "Error: could not get list of modules: No such file or directory"):
        self.update(lambda state: state.update(lsmod_error=message))

    def break_netlink(self, message="Cannot open netlink socket: Address family not supported by protocol"):
        self.update(lambda state: state.update(netlink_error=message))

    def use_listing(self, text):
        """`ip link show` prints this text (a captured listing) from now on."""
        self.update(lambda state: state.update(raw_listing=text))

    # -------------------------------------------------------------- runs

    def calls(self, tool=None):
        entries = [ast.literal_eval(line) for line in self.log_file.read_text().splitlines()]
        return [entry for entry in entries if tool is None or entry["tool"] == tool]

    def argvs(self, tool=None):
        return [[entry["tool"], *entry["argv"]] for entry in self.calls(tool)]

    def clear_calls(self):
        self.log_file.write_text("")


def real_tool(name):
    """The machine's own program of that name, or None."""
    return shutil.which(name, path=os.defpath + os.pathsep + "/usr/sbin:/sbin")


SYS_CLASS_NET = "/sys/class/net"


class SysClassNet:
    """The host's `os` module, except that /sys/class/net is a private directory
    (install it as bus_setup.os). Records each listing of that directory."""

    def __init__(self, directory):
        self.directory = Path(directory)
        self.listings = 0
        self.path = _PathWithNet(self)

    def add(self, *names):
        for name in names:
            (self.directory / name).mkdir(parents=True)

    def listdir(self, path="."):
        if path == SYS_CLASS_NET:
            self.listings += 1
            return os.listdir(self.directory)
        return os.listdir(path)

    def __getattr__(self, name):
        return getattr(os, name)


class _PathWithNet:
    def __init__(self, owner):
        self._owner = owner

    def exists(self, path):
        return self._owner.directory.exists() if path == SYS_CLASS_NET else os.path.exists(path)

    def __getattr__(self, name):
        return getattr(os.path, name)
