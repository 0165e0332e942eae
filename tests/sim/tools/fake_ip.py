"""Fake `ip` (iproute2): `ip [-details] link show [dev] [NAME]` and
`ip link set [dev] NAME [up|down] [type can bitrate N [loopback on|off]]`,
with iproute2's listing layouts, error texts and exit statuses."""

import sys

import fake_system
from can_bittiming import calc_bittiming, constants

USAGE_STATUS = 255  # iproute2 exits with -1 on bad arguments
NETLINK_STATUS = 2  # "RTNETLINK answers: ..."
CAN_USAGE = """Usage: ip link set DEVICE type can
\t[ bitrate BITRATE [ sample-point SAMPLE-POINT] ] |
\t[ tq TQ prop-seg PROP_SEG phase-seg1 PHASE-SEG1
 \t  phase-seg2 PHASE-SEG2 [ sjw SJW ] ]

\t[ dbitrate BITRATE [ dsample-point SAMPLE-POINT] ] |
\t[ dtq TQ dprop-seg PROP_SEG dphase-seg1 PHASE-SEG1
 \t  dphase-seg2 PHASE-SEG2 [ dsjw SJW ] ]
\t[ tdcv TDCV tdco TDCO tdcf TDCF ]

\t[ loopback { on | off } ]
\t[ listen-only { on | off } ]
\t[ triple-sampling { on | off } ]
\t[ one-shot { on | off } ]
\t[ berr-reporting { on | off } ]
\t[ fd { on | off } ]
\t[ fd-non-iso { on | off } ]
\t[ presume-ack { on | off } ]
\t[ cc-len8-dlc { on | off } ]
\t[ tdc-mode { auto | manual | off } ]

\t[ restart-ms TIME-MS ]
\t[ restart ]

\t[ termination { 0..65535 } ]

\tWhere: BITRATE\t:= { NUMBER in bps }
\t\t  SAMPLE-POINT\t:= { 0.000..0.999 }
\t\t  TQ\t\t:= { NUMBER in ns }
\t\t  PROP-SEG\t:= { NUMBER in tq }
\t\t  PHASE-SEG1\t:= { NUMBER in tq }
\t\t  PHASE-SEG2\t:= { NUMBER in tq }
\t\t  SJW\t\t:= { NUMBER in tq }
\t\t  TDCV\t\t:= { NUMBER in tc }
\t\t  TDCO\t\t:= { NUMBER in tc }
\t\t  TDCF\t\t:= { NUMBER in tc }
\t\t  RESTART-MS\t:= { 0 | NUMBER in ms }"""

LINK_LAYOUT = {
    # kind: (flags down, flags up, mtu, qdisc when up, state when up, qlen, link line)
    "can": ("NOARP,ECHO", "NOARP,UP,LOWER_UP,ECHO", 16, "pfifo_fast", "UP", 10, "    link/can "),
    "vcan": ("NOARP", "NOARP,UP,LOWER_UP", 72, "noqueue", "UNKNOWN", 1000, "    link/can "),
    "ether": ("BROADCAST,MULTICAST", "BROADCAST,MULTICAST,UP,LOWER_UP", 1500, "pfifo_fast", "UP", 1000,
              "    link/ether 02:fc:00:00:00:01 brd ff:ff:ff:ff:ff:ff"),
    "loopback": ("LOOPBACK", "LOOPBACK,UP,LOWER_UP", 65536, "noqueue", "UNKNOWN", 1000,
                 "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00"),
}
QUEUES = ("numtxqueues 1 numrxqueues 1 gso_max_size 65536 gso_max_segs 65535 tso_max_size 65536 "
          "tso_max_segs 65535 gro_max_size 65536")


def link_lines(link, details):
    flags_down, flags_up, mtu, qdisc_up, state_up, qlen, link_line = LINK_LAYOUT[link["kind"]]
    up = link["up"]
    qdisc = qdisc_up if up or link["ever_up"] else "noop"
    state = state_up if up else "DOWN"
    lines = [f"{link['index']}: {link['name']}: <{flags_up if up else flags_down}> mtu {mtu} qdisc {qdisc} "
             f"state {state} mode DEFAULT group default qlen {qlen}"]
    if not details:
        return lines + [link_line]
    link_line += " promiscuity 0  allmulti 0 minmtu 0 maxmtu 0 "
    if link["kind"] not in ("can", "vcan"):
        # A link without a kind of its own goes on on the same line.
        lines.append(f"{link_line}addrgenmode eui64 {QUEUES} ")
        return lines
    lines.append(link_line)
    if link["kind"] == "can":
        controller = link.get("controller") or "mcp251x"
        c = constants(controller)
        mode = "<LOOPBACK> " if link["loopback"] else ""
        can_state = "ERROR-ACTIVE" if up else "STOPPED"
        if up or c.get("berr_counter_when_stopped"):
            can_state += " (berr-counter tx 0 rx 0)"
        lines.append(f"    can {mode}state {can_state} restart-ms 0 ")
        timing = calc_bittiming(link["bitrate"], c) if link["bitrate"] else None
        if timing is not None:
            lines.append(f"\t  bitrate {timing['bitrate']} sample-point {timing['sample_point'] / 1000:.3f}")
            lines.append(f"\t  tq {timing['tq']} prop-seg {timing['prop_seg']} phase-seg1 {timing['phase_seg1']} "
                         f"phase-seg2 {timing['phase_seg2']} sjw {timing['sjw']} brp {timing['brp']}")
        lines.append(f"\t  {controller}: tseg1 {c['tseg1_min']}..{c['tseg1_max']} tseg2 {c['tseg2_min']}.."
                     f"{c['tseg2_max']} sjw 1..{c['sjw_max']} brp {c['brp_min']}..{c['brp_max']} "
                     f"brp_inc {c['brp_inc']}")
        lines.append(f"\t  clock {c['clock']} {QUEUES} parentbus usb parentdev 1-1:1.0 ")
    else:
        lines.append(f"    vcan {QUEUES} ")
    return lines


def bring_pending_links(state):
    """A loaded driver's links appear after some listings (the probe takes a while)."""
    still_pending = []
    for entry in state.get("pending", []):
        if entry["after_listings"] <= 0:
            state["links"].append(entry["link"])
        else:
            entry["after_listings"] -= 1
            still_pending.append(entry)
    state["pending"] = still_pending


def show(state, args, details):
    name = None
    while args:
        word = args.pop(0)
        if word == "dev":
            if not args:
                fake_system.fail('Command line is not complete. Try option "help"', USAGE_STATUS)
            word = args.pop(0)
        if name is not None:
            fake_system.fail(f'Error: either "dev" is duplicate, or "{word}" is a garbage.', USAGE_STATUS)
        name = word
    if name is None:
        state["listings"] = state.get("listings", 0) + 1
        bring_pending_links(state)
        fake_system.save(state)
        if state.get("raw_listing") is not None:
            sys.stdout.write(state["raw_listing"])
            return
        links = sorted(state["links"], key=lambda link: link["index"])
    else:
        link = fake_system.find_link(state, name)
        if link is None:
            fake_system.fail(f'Device "{name}" does not exist.', 1)
        links = [link]
    out = []
    for link in links:
        out.extend(link_lines(link, details))
    sys.stdout.write("\n".join(out) + "\n")


def valid_ifname(name):
    """iproute2's check of a device name: not empty, no "/" and no white space."""
    return bool(name) and not any(c == "/" or c in " \t\n\v\f\r" for c in name)


def set_link(state, args):
    name = None
    flag = None
    kind = None
    kind_args = []
    while args:
        word = args.pop(0)
        if word in ("up", "down"):
            flag = word
        elif word == "type":
            if not args:
                fake_system.fail('Command line is not complete. Try option "help"', USAGE_STATUS)
            kind = args.pop(0)
            kind_args, args = args, []
        else:
            if word == "dev":
                if not args:
                    fake_system.fail('Command line is not complete. Try option "help"', USAGE_STATUS)
                word = args.pop(0)
            if name is not None:
                fake_system.fail(f'Error: either "dev" is duplicate, or "{word}" is a garbage.', USAGE_STATUS)
            if not valid_ifname(word):
                fake_system.fail(f'Error: argument "{word}" is wrong: "dev" not a valid ifname', USAGE_STATUS)
            name = word
    if name is None:
        fake_system.fail('Not enough information: "dev" argument is required.', USAGE_STATUS)
    # The device is looked up before the options of its type are read.
    link = fake_system.find_link(state, name)
    if link is None:
        fake_system.fail(f'Cannot find device "{name}"', 1)
    settings = {}
    if kind is not None:
        if kind != "can":
            fake_system.fail(f'Error: Unknown device type "{kind}".', USAGE_STATUS)  # only CAN is emulated
        while kind_args:
            key = kind_args.pop(0)
            value = kind_args.pop(0) if kind_args else None
            if key not in ("bitrate", "loopback"):
                fake_system.fail(f'can: unknown option "{key}"\n{CAN_USAGE}', 1)
            if value is None:
                fake_system.fail('Command line is not complete. Try option "help"', USAGE_STATUS)
            if key == "bitrate":
                if not value.isascii() or not value.isdigit() or int(value) >= 2**32:
                    # iproute2's own message ends in a line break of its own.
                    fake_system.fail(f'Error: argument "{value}" is wrong: invalid "bitrate" value\n', USAGE_STATUS)
                settings["bitrate"] = int(value)
            else:
                if value not in ("on", "off"):
                    fake_system.fail(f'Error: argument of "loopback" must be "on" or "off", not "{value}"',
                                     USAGE_STATUS)
                settings["loopback"] = value == "on"
    if not fake_system.running_as_root():
        fake_system.fail("RTNETLINK answers: Operation not permitted", NETLINK_STATUS)
    if kind is not None:
        if link["kind"] != "can":
            fake_system.fail("RTNETLINK answers: Operation not supported", NETLINK_STATUS)
        if link["up"]:
            fake_system.fail("RTNETLINK answers: Device or resource busy", NETLINK_STATUS)
        if settings.get("bitrate") == 0:
            del settings["bitrate"]  # iproute2 sends no bit timing for rate 0: the link keeps its own
        elif "bitrate" in settings:
            timing = calc_bittiming(settings["bitrate"], constants(link.get("controller")))
            if timing is None:  # no bit timing within 5 % of the rate: the kernel's EDOM
                fake_system.fail("RTNETLINK answers: Numerical argument out of domain", NETLINK_STATUS)
            settings["bitrate"] = timing["bitrate"]  # the rate the controller really runs at
        link.update(settings)
    if flag == "up":
        if link["kind"] == "can" and link["bitrate"] is None:
            fake_system.fail("RTNETLINK answers: Invalid argument", NETLINK_STATUS)  # no bit timing yet
        link["up"] = True
        link["ever_up"] = True
    elif flag == "down":
        link["up"] = False
    fake_system.save(state)


def main(argv):
    fake_system.record("ip", argv)
    args = list(argv)
    details = False
    while args and args[0].startswith("-"):
        option = args.pop(0)
        if option in ("-d", "-details", "-detail", "-det"):
            details = True
        else:
            fake_system.fail(f'Option "{option}" is unknown, try "ip -help".', USAGE_STATUS)
    if not args or args[0] != "link":
        fake_system.fail(f'Object "{args[0] if args else ""}" is unknown, try "ip help".', USAGE_STATUS)
    args.pop(0)
    command = args.pop(0) if args else "show"
    state = fake_system.load()
    if state.get("netlink_error"):
        fake_system.fail(state["netlink_error"], 1)  # iproute2 exits 1 when it cannot talk to the kernel
    if command in ("show", "list", "lst"):
        show(state, args, details)
    elif command == "set":
        set_link(state, args)
    else:
        fake_system.fail(f'Command "{command}" is unknown, try "ip link help".', USAGE_STATUS)
