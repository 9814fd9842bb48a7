"""Reports over a large history in one process: `python benchmarks/scale.py SIDE [INSTANCES EVENTS]` prints JSON.

SIDE is "module" (a manager fed through state_update) or "python" (the baseline's store and reports).  The
events of INSTANCES instances (default 10,000) are recorded interleaved, EVENTS per instance (default 1,000),
as a live feed records them.  Printed: bytes per stored event (growth of the resident set while recording,
so everything an event keeps alive counts, its timestamp included) and the least time of a few runs of the
health report and the analytics, at the full history and at SMALL events per instance (the same instances).
Not pyperf: building the history takes most of a minute, and each report is timed a few times in this one
process.
"""

from __future__ import annotations

import gc
import json
import os
import random
import sys
from datetime import timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import baselines  # noqa: E402
import workloads  # noqa: E402

SMALL = 10
RUNS = 5


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def feed(instances: int, events: int, start: int = 0):
    """(instance number, timestamp, profit, win), interleaved, event numbers start .. events - 1."""
    rng = random.Random(start)
    for i in range(start, events):
        for n in range(instances):
            profit = round(rng.uniform(-100.0, 100.0), 2)
            yield n, workloads.T0 + timedelta(seconds=i, microseconds=n), profit, profit > 0


def measure(side: str, instances: int, events: int) -> dict:
    names = workloads.instance_names(instances)
    if side == "module":
        manager = workloads.module_manager(instances, 0)
        record = manager.state_update

        def add(n, ts, profit, win):
            template, instance = names[n]
            record(template, instance, {"profit": profit, "win": win, "ts": ts})

        reports = {"health": manager.get_system_health_report, "analytics": manager.get_performance_analytics}
    else:
        templates, store = workloads.python_registry(instances, 0)
        full = [f"{template}.{instance}" for template, instance in names]

        def add(n, ts, profit, win):
            baselines.state_update(store, full[n], {"profit": profit, "win": win, "ts": ts})

        reports = {"health": lambda: baselines.system_health_report(templates, store),
                   "analytics": lambda: baselines.performance_analytics(store)}

    result = {}
    for n, ts, profit, win in feed(instances, SMALL):
        add(n, ts, profit, win)
    for which, report in reports.items():
        result[f"{which} {instances} x {SMALL}"] = workloads.least(report, RUNS)
    gc.collect()
    before = resident_bytes()
    for n, ts, profit, win in feed(instances, events, start=SMALL):
        add(n, ts, profit, win)
    gc.collect()
    result["bytes per stored event"] = (resident_bytes() - before) / (instances * (events - SMALL))
    for which, report in reports.items():
        result[f"{which} {instances} x {events}"] = workloads.least(report, RUNS)
    return result


if __name__ == "__main__":
    side = sys.argv[1]
    instances, events = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (10_000, 1_000)
    print(json.dumps(measure(side, instances, events)))
