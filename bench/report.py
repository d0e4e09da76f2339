"""Figures of the exchange benchmark: per row medians and ratios, the issue's
targets, the printed table and the JSON document."""

import statistics

# Client CPU per askWord at most this many times the floor's.
FLOOR_TARGET = {"CPython": 1.25, "PyPy": 1.5}
BASELINE_TARGET = 6.0          # pyserial at least this many times pytavik's CPU
# askWord over socket:// (a TCP connection): CPU per call at most this many
# times the floor's, and pyserial's socket:// port at least this many times ours.
NETWORK_OP = "askWord socket://"
NETWORK_FLOOR_TARGET = 1.3
NETWORK_BASELINE_TARGET = 3.0
RSS_TARGET = 1 << 20           # growth over the measured calls, bytes

UNIT = {"readData": "frame"}


def _cpu_us(block):
    return (block["user"] + block["sys"]) / block["calls"] * 1e6


def _quantile(values, q):
    s = sorted(values)
    i = q * (len(s) - 1)
    lo = int(i)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (i - lo)


def summarize(op, rows):
    """rows: name -> {"kind", "interpreter", "blocks", "rss_before", "rss_after"};
    returns one figure dict per row, in the same order."""
    out = []
    for name, row in rows.items():
        cpu = [_cpu_us(b) for b in row["blocks"]]
        rate = [b["calls"] / b["wall"] for b in row["blocks"] if b["wall"] > 0]
        out.append({
            "op": op,
            "client": name,
            "kind": row["kind"],
            "interpreter": row.get("interpreter"),
            "blocks": len(cpu),
            "calls": sum(b["calls"] for b in row["blocks"]),
            "failed": sum(b["failed"] for b in row["blocks"]),
            "cpu_us": {
                "median": statistics.median(cpu),
                "min": min(cpu),
                "max": max(cpu),
                "q1": _quantile(cpu, 0.25),
                "q3": _quantile(cpu, 0.75),
                "per_block": cpu,
            },
            "calls_per_s": statistics.median(rate) if rate else None,
            "rss_growth_bytes": row["rss_after"] - row["rss_before"],
            "rss_bytes": row["rss_after"],
            "warmup_calls": row["warmup"],
            "warmup_held": row["warmup_held"],
            "rss_at_start_bytes": row["rss_start"],
        })
    floor = next((f for f in out if f["kind"] == "floor"), None)
    for f in out:
        if floor and f is not floor:
            f["over_floor"] = _paired(f, floor)
            f["over_floor_of_medians"] = f["cpu_us"]["median"] / floor["cpu_us"]["median"]
        if f["kind"] == "pyserial":
            ours = next((g for g in out if g["client"] == "pytavik %s" % f["interpreter"]), None)
            if ours:
                f["baseline_over_pytavik"] = _paired(f, ours)
                f["baseline_over_pytavik_of_medians"] = f["cpu_us"]["median"] / ours["cpu_us"]["median"]
    return out


def _paired(a, b):
    """The median over the turns of a's CPU over b's in the same turn: a
    spell of load that lasts a turn or longer disturbs both alike."""
    return statistics.median(x / y for x, y in zip(a["cpu_us"]["per_block"], b["cpu_us"]["per_block"]))


def _implementation(interpreter):
    return (interpreter or "").split()[0]


def targets(figures, planned_calls):
    """The issue's targets, each with its verdict."""
    checks = []
    by = {(f["op"], f["client"]): f for f in figures}
    ours = [f for f in figures if f["client"] == "pytavik %s" % f["interpreter"]]
    for f in ours:
        impl = _implementation(f["interpreter"])
        if f["op"] == "askWord" and impl in FLOOR_TARGET and "over_floor" in f:
            limit = FLOOR_TARGET[impl]
            checks.append({"target": "askWord CPU / floor <= %.2f (%s)" % (limit, f["interpreter"]),
                           "value": round(f["over_floor"], 2), "met": f["over_floor"] <= limit})
        if f["op"] == NETWORK_OP and "over_floor" in f:
            checks.append({"target": "%s CPU / floor <= %.2f (%s)" % (NETWORK_OP, NETWORK_FLOOR_TARGET,
                                                                     f["interpreter"]),
                           "value": round(f["over_floor"], 2),
                           "met": f["over_floor"] <= NETWORK_FLOOR_TARGET})
    for f in figures:
        if "baseline_over_pytavik" in f:
            v = f["baseline_over_pytavik"]
            target = NETWORK_BASELINE_TARGET if f["op"] == NETWORK_OP else BASELINE_TARGET
            # pytavik cannot cost less than the floor: pyserial / floor is the
            # most this ratio could be.
            reach = " (at most %.1f, at the floor)" % f["over_floor"] if "over_floor" in f else ""
            checks.append({"target": "%s: pyserial CPU / pytavik >= %g (%s)" % (
                f["op"], target, f["interpreter"]), "value": "%.1f%s" % (v, reach),
                "met": v >= target})
    for f in ours:
        if f["op"] == "readData":
            word = by.get(("askWord", f["client"]))
            if word:
                checks.append({"target": "readData CPU per frame <= askWord CPU (%s)" % f["interpreter"],
                               "value": "%.2f vs %.2f us" % (f["cpu_us"]["median"], word["cpu_us"]["median"]),
                               "met": f["cpu_us"]["median"] <= word["cpu_us"]["median"]})
    over = [f for f in figures if f["rss_growth_bytes"] >= RSS_TARGET]
    full = all(f["calls"] >= planned_calls for f in figures)
    checks.append({"target": "RSS growth < 1 MiB over %s calls, every row" % (
        "100,000" if full and planned_calls >= 100000 else "the measured"),
        "value": ", ".join("%s %s: %+d KiB" % (f["op"], f["client"], f["rss_growth_bytes"] // 1024)
                           for f in over) or "max %+d KiB" % (
            max(f["rss_growth_bytes"] for f in figures) // 1024),
        "met": not over})
    # The growth above is measured after the warm-up; a size that never held
    # during the warm-up is growth all the same.
    growing = [f for f in figures if not f["warmup_held"]]
    checks.append({"target": "resident size held during the warm-up, every row",
                   "value": ", ".join("%s %s still growing after %s calls (%.0f MiB at the start, "
                                      "%.0f MiB at the end)" % (
                       f["op"], f["client"], "{:,}".format(f["warmup_calls"]),
                       f["rss_at_start_bytes"] / 2**20, f["rss_bytes"] / 2**20) for f in growing) or "yes",
                   "met": not growing})
    return checks


def table(figures, checks):
    """The table as text."""
    lines = []
    header = "%-30s %8s %13s %9s %6s %9s %7s %10s %6s" % (
        "", "CPU us", "(quartiles)", "per s", "/floor", "pyserial/", "RSS", "RSS", "failed")
    sub = "%-30s %8s %13s %9s %6s %9s %7s %10s %6s" % (
        "", "median", "", "", "", "pytavik", "MiB", "growth", "")
    ops = []
    for f in figures:
        if f["op"] not in ops:
            ops.append(f["op"])
    for op in ops:
        lines.append("%s (per %s)" % (op, UNIT.get(op, "call")))
        lines.append(header)
        lines.append(sub)
        for f in figures:
            if f["op"] != op:
                continue
            c = f["cpu_us"]
            lines.append("  %-28s %8.2f %13s %9s %6s %9s %7.0f %10s %6d" % (
                f["client"], c["median"], "(%.1f-%.1f)" % (c["q1"], c["q3"]),
                "{:,.0f}".format(f["calls_per_s"]) if f["calls_per_s"] else "-",
                "%.2f" % f["over_floor"] if "over_floor" in f else "1" if f["kind"] == "floor" else "",
                "%.1f" % f["baseline_over_pytavik"] if "baseline_over_pytavik" in f else "",
                f["rss_bytes"] / 2**20, "%+d KiB" % (f["rss_growth_bytes"] // 1024), f["failed"]))
        lines.append("")
    lines.append("Targets")
    for c in checks:
        lines.append("  %-4s %s: %s" % ("met" if c["met"] else "NOT", c["target"], c["value"]))
    return "\n".join(lines)


def spread(figures):
    """The largest relative spread of a row's blocks, (q3 - q1) / median."""
    worst = max(figures, key=lambda f: (f["cpu_us"]["q3"] - f["cpu_us"]["q1"]) / f["cpu_us"]["median"])
    c = worst["cpu_us"]
    return {"row": "%s %s" % (worst["op"], worst["client"]),
            "iqr_over_median": (c["q3"] - c["q1"]) / c["median"]}
