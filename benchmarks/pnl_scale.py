"""The desk's P&L over a long history in one process: `python benchmarks/pnl_scale.py SIDE [INSTANCES EVENTS]` prints
JSON.

SIDE is "module" (brevant.zezuvo_pnl.pnl_report on a manager fed through state_update) or "python" (the plain
loop over get_performance_events that computes the same figures, benchmarks/baselines.py).  INSTANCES instances
(default 10,000) of ten templates record PER_DAY events a day each, interleaved as a live feed records them,
up to EVENTS per instance (default 1,000: a hundred days).  Printed: the least time of a few reports without a
window at SMALL events per instance and at the full history, of a report of one day (the fiftieth) out of the
hundred, and of a report right after every instance recorded one more event (a desk polling while it records).
Not pyperf: building the history takes minutes, and each report is timed a few times in this one process.
"""

from __future__ import annotations

import json
import os
import sys
from datetime import timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import baselines  # noqa: E402
import workloads  # noqa: E402

SMALL = 10
PER_DAY = 10
RUNS = 3


def feed(instances: int, start: int, stop: int):
    """(instance number, timestamp, profit, win) for events start .. stop - 1 of every instance, interleaved."""
    for i in range(start, stop):
        day, slot = divmod(i, PER_DAY)
        for n in range(instances):
            profit = float((i * 7919 + n * 104729) % 20001 - 10000) / 100.0
            ts = workloads.T0 + timedelta(days=day, minutes=40 * slot, microseconds=n)
            yield n, ts, profit, profit > 0


def measure(side: str, instances: int, events: int) -> dict:
    names = workloads.instance_names(instances)
    manager = workloads.module_manager(instances, 0)
    record = manager.state_update
    if side == "module":
        from brevant.zezuvo_pnl import pnl_report
    else:
        pnl_report = baselines.pnl_report

    def add(start, stop):
        for n, ts, profit, win in feed(instances, start, stop):
            template, instance = names[n]
            record(template, instance, {"profit": profit, "win": win, "ts": ts})

    day = workloads.T0 + timedelta(days=50)
    result = {}
    add(0, SMALL)
    result[f"{instances} x {SMALL}"] = workloads.least(lambda: pnl_report(manager), RUNS)
    add(SMALL, events)
    result[f"{instances} x {events}"] = workloads.least(lambda: pnl_report(manager), RUNS)
    result[f"{instances} x {events}, one day of {events // PER_DAY}"] = \
        workloads.least(lambda: pnl_report(manager, day, day + timedelta(days=1)), RUNS)
    polls = []
    for k in range(RUNS):
        add(events + k, events + k + 1)
        polls.append(workloads.least(lambda: pnl_report(manager), 1))
    result[f"{instances} x {events}, after one more event each"] = min(polls)
    return result


if __name__ == "__main__":
    side = sys.argv[1]
    instances, events = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (10_000, 1_000)
    print(json.dumps(measure(side, instances, events)))
