"""Fake `sudo [-S] COMMAND...`: authenticates as the state says (no password
needed, or a password read line by line from standard input with -S, three
attempts, with sudo's prompt and messages on standard error), then runs the
command from the search path as "root" (it sets $FAKE_SYSTEM_UID=0 for it)."""

import importlib
import os
import sys

import fake_system

ATTEMPTS = 3
LAUNCHER_MARK = b"# fake system tool: "
USAGE = ("usage: sudo -h | -K | -k | -V\n"
         "usage: sudo [-AbEHknPS] [-C num] [-D directory] [-g group] [-h host] [-p prompt] [-R directory] "
         "[-T timeout] [-u user] [VAR=value] [-i|-s] [<command>]")


def read_line():
    """One line from standard input, byte by byte so nothing after it is consumed."""
    data = b""
    while True:
        byte = os.read(0, 1)
        if not byte:
            return data.decode(), False
        if byte == b"\n":
            return data.decode(), True
        data += byte


def authenticate(user, password, from_stdin):
    """The text read from standard input, or exits as sudo does on a refusal."""
    if not from_stdin:
        fake_system.record("sudo", sys.argv[1:])
        fake_system.fail("sudo: a terminal is required to read the password; either use the -S option to read "
                         "from standard input or configure an askpass helper\nsudo: a password is required", 1)
    consumed = ""
    failures = 0
    while failures < ATTEMPTS:
        sys.stderr.write(f"[sudo] password for {user}: ")
        sys.stderr.flush()
        line, complete = read_line()
        consumed += line + ("\n" if complete else "")
        if not complete and not line:
            fake_system.record("sudo", sys.argv[1:], consumed)
            message = "\nsudo: no password was provided"
            if failures:
                message += f"\nsudo: {failures} incorrect password attempt{'s' if failures > 1 else ''}"
            fake_system.fail(message, 1)
        if line == password:
            return consumed
        failures += 1
        sys.stderr.write("Sorry, try again.\n")
    fake_system.record("sudo", sys.argv[1:], consumed)
    fake_system.fail(f"sudo: {ATTEMPTS} incorrect password attempts", 1)


def main(argv):
    args = list(argv)
    from_stdin = False
    while args and args[0].startswith("-"):
        option = args.pop(0)
        if option == "--":
            break
        if option == "-S":
            from_stdin = True
        else:
            fake_system.record("sudo", argv)
            fake_system.fail(f"sudo: invalid option -- '{option.lstrip('-')[:1]}'\n{USAGE}", 1)
    if not args:
        fake_system.record("sudo", argv)
        fake_system.fail(USAGE, 1)
    state = fake_system.load()
    sudo = state["sudo"]
    consumed = None
    if sudo.get("password") is not None:
        consumed = authenticate(sudo.get("user", "robot"), sudo["password"], from_stdin)
    fake_system.record("sudo", argv, consumed)
    program = which(args[0])
    if program is None:
        fake_system.fail(f"sudo: {args[0]}: command not found", 1)
    sys.stderr.flush()
    os.environ["FAKE_SYSTEM_UID"] = "0"
    tool = fake_tool(program)
    if tool:
        # Another fake tool: run it in this process, as exec would, without
        # starting a second interpreter (keeps the tests fast).
        sys.argv = [program, *args[1:]]
        importlib.import_module(f"fake_{tool}").main(args[1:])
        return
    os.execv(program, args)


def which(name):
    if "/" in name:
        return name if os.access(name, os.X_OK) else None
    for directory in os.environ.get("PATH", os.defpath).split(os.pathsep):
        path = os.path.join(directory or ".", name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def fake_tool(program):
    """The name of the fake tool behind an executable (its second line says so), or None."""
    try:
        with open(program, "rb") as file:
            head = file.read(256).split(b"\n")
    except OSError:
        return None
    if len(head) > 2 and head[1].startswith(LAUNCHER_MARK):
        return head[1][len(LAUNCHER_MARK):].decode()
    return None
