"""Runs the benchmark suite and prints the side-by-side table with ratios and targets.

    python benchmarks/run.py [--out DIR] [--only REGEX] [--table-only] [-- PYPERF OPTIONS]

Times come from bench_zezuvo.py (pyperf: several worker processes per benchmark, the least of their
values); memory per stored event from memory.py, each measurement in a fresh process.  The table is
also written to DIR/table.txt.  Nothing here fails on a missed target: benchmarks are not tests.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys

import pyperf

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PYPERF = ["--processes", "16", "--values", "3", "--warmups", "1"]

# operation (or its prefix), size (None: every size) -> (ratio limit: module time / baseline time, text)
TARGETS = [
    ("state_update", None, 0.5, "<= 0.5"),
    ("score_summary", "1e5 in order", 0.001, "<= 0.001"),
    ("get_system_health_report", "1000 x 1000", 0.02, "<= 0.02"),
    ("get_performance_analytics", "1000 x 1000", 0.02, "<= 0.02"),
    ("get_system_health_report (one process)", "10000 x 1000", 0.02, "<= 0.02"),
    ("get_performance_analytics (one process)", "10000 x 1000", 0.02, "<= 0.02"),
    ("pnl_report (one process)", "10000 x 1000", 0.01, "<= 0.01"),
    ("pnl_report, one day of 100 (one process)", "10000 x 1000", 0.05, "<= 0.05"),
    ("populate_template", None, 1.10, "<= 1.10 x floor"),
    ("executor from_builtin", None, 1.2, "<= 1.2 x floor"),
    ("import", None, 1.3, "<= 1.3"),
    ("memory per stored event", None, 1.0, "<= baseline"),
]
# Rows whose module time must not grow with the history: (operation, smaller, larger, limit on the growth).
GROWTH = [
    ("score_summary", "1e3 in order", "1e6 in order", 2.0),
    ("get_system_health_report", "1000 x 10", "1000 x 1000", 2.0),
    ("get_performance_analytics", "1000 x 10", "1000 x 1000", 2.0),
    ("get_system_health_report (one process)", "10000 x 10", "10000 x 1000", 2.0),
    ("get_performance_analytics (one process)", "10000 x 10", "10000 x 1000", 2.0),
    ("pnl_report (one process)", "10000 x 10", "10000 x 1000", 2.0),
]
MEMORY_VARIANTS = ("now", "ts", "ts+metadata")


def target_of(operation, size):
    for prefix, target_size, limit, text in TARGETS:
        if operation.startswith(prefix) and (target_size is None or target_size == size):
            return limit, text
    return None, ""


def run_benchmarks(path, only, pyperf_args):
    if os.path.exists(path):
        os.remove(path)
    command = [sys.executable, os.path.join(HERE, "bench_zezuvo.py"), "--quiet", "-o", path, *pyperf_args]
    if only:
        command += ["--only", only]
    subprocess.run(command, check=True)


def timing_rows(path):
    """{(operation, size): {side: seconds}} in the suite's order: the least of the workers' values, as
    background load on a shared machine only ever adds time."""
    rows: dict = {}
    for bench in pyperf.BenchmarkSuite.load(path).get_benchmarks():
        operation, size, side = bench.get_name().split("|")
        rows.setdefault((operation, size), {})[side] = min(bench.get_values())
    return rows


def memory_rows():
    rows = {}
    for variant in MEMORY_VARIANTS:
        sides = {}
        for side in ("module", "python"):
            out = subprocess.run([sys.executable, os.path.join(HERE, "memory.py"), side, variant],
                                 check=True, capture_output=True, text=True).stdout
            sides[side] = float(out)
        rows[(f"memory per stored event ({variant})", "bytes")] = sides
    return rows


def scale_rows():
    """The reports and memory of 10,000 instances x 1,000 events in one process (benchmarks/scale.py)."""
    results = {}
    for side in ("module", "python"):
        out = subprocess.run([sys.executable, os.path.join(HERE, "scale.py"), side],
                             check=True, capture_output=True, text=True).stdout
        results[side] = json.loads(out)
    rows = {}
    for key in results["module"]:
        if key == "bytes per stored event":
            operation, size = "memory per stored event (10000 x 1000, one process)", "bytes"
        else:
            which, size = key.split(" ", 1)
            operation = ("get_system_health_report" if which == "health" else "get_performance_analytics") + \
                " (one process)"
        rows[(operation, size)] = {side: results[side][key] for side in results}
    return rows


def pnl_rows():
    """The desk's P&L over 10,000 instances x 1,000 events (a hundred days) in one process (benchmarks/pnl_scale.py)."""
    results = {}
    for side in ("module", "python"):
        out = subprocess.run([sys.executable, os.path.join(HERE, "pnl_scale.py"), side],
                             check=True, capture_output=True, text=True).stdout
        results[side] = json.loads(out)
    rows = {}
    for key in results["module"]:
        size, _, what = key.partition(", ")
        operation = f"pnl_report{', ' + what if what else ''} (one process)"
        if what.startswith("one day"):
            operation = "pnl_report, one day of 100 (one process)"
        rows[(operation, size)] = {side: results[side][key] for side in results}
    return rows


# Rows measured outside pyperf, each group by its own script: the operations it measures (for --only), and how.
ONE_PROCESS = [
    (("get_system_health_report (one process)", "get_performance_analytics (one process)",
      "memory per stored event (10000 x 1000, one process)"), scale_rows),
    (("pnl_report (one process)", "pnl_report, one day of 100 (one process)",
      "pnl_report, after one more event each (one process)"), pnl_rows),
    (tuple(f"memory per stored event ({variant})" for variant in MEMORY_VARIANTS), memory_rows),
]


def time_text(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def table(rows, memory):
    headers = ("operation", "size", "module", "baseline", "ratio", "speed-up", "target", "met")
    lines = []
    for (operation, size), sides in list(rows.items()) + list(memory.items()):
        if "module" not in sides or "python" not in sides:
            continue
        module, python = sides["module"], sides["python"]
        ratio = module / python
        limit, text = target_of(operation, size)
        shown = (f"{module:.0f} B", f"{python:.0f} B") if size == "bytes" else (time_text(module), time_text(python))
        met = "" if limit is None else ("yes" if ratio <= limit else "NO")
        ratio_text = f"{ratio:.3f}" if ratio >= 0.001 else f"{ratio:.1e}"
        lines.append((operation, size, *shown, ratio_text, f"{python / module:.1f}x", text, met))
    widths = [max(len(str(c)) for c in column) for column in zip(headers, *lines)]
    out = ["  ".join(str(c).ljust(w) for c, w in zip(headers, widths)).rstrip(),
           "  ".join("-" * w for w in widths)]
    out += ["  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip() for line in lines]

    growth = []
    measured = {**rows, **memory}
    for operation, small, large, limit in GROWTH:
        a, b = measured.get((operation, small)), measured.get((operation, large))
        if a and b and "module" in a and "module" in b:
            factor = b["module"] / a["module"]
            growth.append(f"  {operation}: {small} -> {large}: module x{factor:.2f} (target <= x{limit:g}: "
                          f"{'yes' if factor <= limit else 'NO'}), baseline x{b['python'] / a['python']:.1f}")
    if growth:
        out += ["", "Growth with the history:", *growth]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("build", "bench"), help="directory for the results")
    parser.add_argument("--only", help="run only the benchmarks whose name matches this regex")
    parser.add_argument("--table-only", action="store_true", help="print the table of the last run")
    parser.add_argument("pyperf_args", nargs="*", help="options for pyperf (after --)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    results = os.path.join(args.out, "results.json")
    if not args.table_only:
        run_benchmarks(results, args.only, args.pyperf_args or DEFAULT_PYPERF)
    # Rows measured outside pyperf: kept beside the results (a run with --only replaces the rows it measured),
    # so that --table-only prints them again.
    extra_path = os.path.join(args.out, "extra.json")
    extra = {}
    if os.path.exists(extra_path):
        with open(extra_path) as f:
            extra = {tuple(key.split("|")): sides for key, sides in json.load(f).items()}
    if not args.table_only:
        for operations, measure in ONE_PROCESS:
            if not args.only or any(re.search(args.only, operation) for operation in operations):
                extra.update(measure())
        with open(extra_path, "w") as f:
            json.dump({"|".join(key): sides for key, sides in extra.items()}, f)
    text = table(timing_rows(results) if os.path.exists(results) else {}, extra)
    with open(os.path.join(args.out, "table.txt"), "w") as f:
        f.write(text + "\n")
    print()
    print(text)


if __name__ == "__main__":
    main()
