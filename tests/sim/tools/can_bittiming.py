"""The kernel's bit-timing calculation (Linux 6.1, drivers/net/can/dev/calc_bittiming.c
in behaviour): what `ip link set DEV type can bitrate N` makes of a bit rate on a
controller with the given timing constants, or None when no timing comes within
5.0 % of it (the kernel then answers EDOM). Unsigned 32-bit arithmetic as there."""

UINT_MAX = 0xFFFFFFFF
SYNC_SEG = 1
MAX_ERROR = 50  # tenths of a percent

# Bit-timing constants and clock of the controllers the fake `ip` shows (and
# whether it lists a stopped one's error counters): the
# SJA1000 as the kernel gives it for a Kvaser PCIcan, and the one it shows for
# every other controller.
CONTROLLERS = {
    "sja1000": {"tseg1_min": 1, "tseg1_max": 16, "tseg2_min": 1, "tseg2_max": 8, "sjw_max": 4,
                "brp_min": 1, "brp_max": 64, "brp_inc": 1, "clock": 8000000,
                "berr_counter_when_stopped": True},  # its error counters are read while stopped too
}
CONTROLLER = {"tseg1_min": 2, "tseg1_max": 16, "tseg2_min": 1, "tseg2_max": 8, "sjw_max": 4,
              "brp_min": 1, "brp_max": 64, "brp_inc": 1, "clock": 8000000}


def constants(controller):
    return CONTROLLERS.get(controller, CONTROLLER)


def _abs_int32(value):
    value &= UINT_MAX
    return abs(value - (1 << 32) if value & 0x80000000 else value)


def _sample_point(c, nominal, tseg):
    """(sample point in tenths of a percent, its error, tseg1, tseg2) closest below the nominal one."""
    best = (0, UINT_MAX, 0, 0)
    for i in (0, 1):
        tseg2 = tseg + SYNC_SEG - (nominal * (tseg + SYNC_SEG)) // 1000 - i
        tseg2 = min(max(tseg2, c["tseg2_min"]), c["tseg2_max"])
        tseg1 = tseg - tseg2
        if tseg1 > c["tseg1_max"]:
            tseg1 = c["tseg1_max"]
            tseg2 = tseg - tseg1
        point = 1000 * (tseg + SYNC_SEG - tseg2) // (tseg + SYNC_SEG)
        error = abs(nominal - point)
        if point <= nominal and error < best[1]:
            best = (point, error, tseg1, tseg2)
    return best


def calc_bittiming(bitrate, c=CONTROLLER):
    """{"bitrate", "sample_point", "tq", "prop_seg", "phase_seg1", "phase_seg2", "sjw", "brp"} for a
    bit rate above 0, or None."""
    nominal = 750 if bitrate > 800000 else 800 if bitrate > 500000 else 875
    best_rate_error = best_point_error = UINT_MAX
    best_tseg = best_brp = 0
    for tseg in range((c["tseg1_max"] + c["tseg2_max"]) * 2 + 1, (c["tseg1_min"] + c["tseg2_min"]) * 2 - 1, -1):
        tsegall = SYNC_SEG + tseg // 2
        divisor = (tsegall * bitrate) & UINT_MAX
        if divisor == 0:
            continue
        brp = (c["clock"] // divisor + tseg % 2) // c["brp_inc"] * c["brp_inc"]
        if brp < c["brp_min"] or brp > c["brp_max"]:
            continue
        rate_error = _abs_int32(bitrate - c["clock"] // (brp * tsegall))
        if rate_error > best_rate_error:
            continue
        if rate_error < best_rate_error:
            best_point_error = UINT_MAX
        point_error = _sample_point(c, nominal, tseg // 2)[1]
        if point_error >= best_point_error:
            continue
        best_point_error, best_rate_error, best_tseg, best_brp = point_error, rate_error, tseg // 2, brp
        if rate_error == 0 and point_error == 0:
            break
    if best_rate_error and best_rate_error * 1000 // bitrate > MAX_ERROR:
        return None
    point, _, tseg1, tseg2 = _sample_point(c, nominal, best_tseg)
    return {"bitrate": c["clock"] // (best_brp * (SYNC_SEG + tseg1 + tseg2)), "sample_point": point,
            "tq": best_brp * 1000000000 // c["clock"], "prop_seg": tseg1 // 2, "phase_seg1": tseg1 - tseg1 // 2,
            "phase_seg2": tseg2, "sjw": 1, "brp": best_brp}
