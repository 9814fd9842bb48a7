"""The journal's figures that averages hide, measured side by side in one run:

- journaled state_update one call at a time: median, p99.9 and maximum, against the same manager not attached,
  and an event whose metadata (a list) only the journal's Python path encodes;
- the recording thread's event rate while another thread activates templates whose rendering takes 20 ms
  (waiting, as a template reading a price service does), against its rate without that thread;
- restore: events per second into a new manager;
- a dashboard's poll: pnl_report over a JournalReader of a 200,000-event journal, its first report and the next
  one after 100 new events (the reader keeps its place).

    python benchmarks/journal_latency.py [--events N]
"""

from __future__ import annotations

import argparse
import gc
import os
import sqlite3
import statistics
import tempfile
import threading
import time
from datetime import datetime, timedelta

import jinja2

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalReader
from brevant.zezuvo_pnl import pnl_report

RULES = 'lone_{{ n }} = "if /NQM5 { A.stopped is True }: say {{ n | slow }}"\n'
ENTRY = 'lone = "if /NQM5 { A.stopped is True }: say hi"\n'


PLAIN = {"profit": 1.0, "win": True}
LISTED = {"profit": 1.0, "win": True, "fills": [1]}


def latencies(journaled: bool, n: int, data: dict[str, object] = PLAIN) -> list[float]:
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    manager.from_string(ENTRY, "algo")
    with tempfile.TemporaryDirectory() as scratch, EventJournal(os.path.join(scratch, "j.db")) as journal:
        if journaled:
            journal.attach(manager)
        record, clock = manager.state_update, time.perf_counter_ns
        taken = []
        for _ in range(n):
            start = clock()
            record("algo", "x", data)
            taken.append(clock() - start)
        journal.detach()
    return sorted(t / 1000 for t in taken)


def rate_beside_slow_rendering(journaled: bool, slow: bool, seconds: float = 2.0) -> float:
    """Events per second of one recording thread, with or without a thread activating slow templates."""
    environment = jinja2.Environment()
    environment.filters["slow"] = lambda n: time.sleep(0.02) or n
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    with tempfile.TemporaryDirectory() as scratch, EventJournal(os.path.join(scratch, "j.db")) as journal:
        if journaled:
            journal.attach(manager)
        manager.from_string(ENTRY, "algo")
        manager.from_string(RULES, "slow", environment=environment)
        stop = threading.Event()

        def activate() -> None:
            n = 0
            while not stop.is_set():
                manager.activate("slow", f"i{n}", {"n": n})
                n += 1

        other = threading.Thread(target=activate)
        if slow:
            other.start()
        data = {"profit": 1.0, "win": True}
        count, deadline = 0, time.perf_counter() + seconds
        while time.perf_counter() < deadline:
            manager.state_update("algo", "x", data)
            count += 1
        stop.set()
        if slow:
            other.join()
        journal.detach()
    return count / seconds


def restore_rates(n: int, rounds: int) -> list[tuple[float, float]]:
    """(restore's seconds per event, sqlite3 fetchall()'s seconds per row of the same events' columns, with the
    collector paused as restore pauses it), side by side, each round."""
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    manager.from_string(ENTRY, "algo")
    start = datetime(2025, 1, 1)
    for i in range(n):
        manager.state_update("algo", f"i{i % 100}", {"profit": float(i % 7 - 3), "win": i % 2 == 0,
                                                     "ts": start + timedelta(seconds=i)})
    found = []
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "j.db")
        with EventJournal(path) as journal:
            journal.attach(manager)
            journal.detach()
        del manager
        for _ in range(rounds):
            db = sqlite3.connect(path)
            gc.disable()
            began = time.perf_counter()
            rows = db.execute("SELECT profit, win, ts, metadata FROM events ORDER BY instance, seq").fetchall()
            fetched = time.perf_counter() - began
            gc.enable()
            db.close()
            del rows
            again = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
            with EventJournal(path) as journal:
                began = time.perf_counter()
                journal.restore(again)
                restored = time.perf_counter() - began
            del again
            found.append((restored / n, fetched / n))
    return found


def poll_seconds(n: int, rounds: int) -> list[tuple[float, float]]:
    """(first report, next report after 100 new events) of a new JournalReader each round, on one journal of n
    events over 200 instances of two templates, while its writer stays attached."""
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    manager.from_string(ENTRY, "algo")
    manager.from_string(ENTRY, "other")
    start = datetime(2025, 1, 1)
    for i in range(n):
        manager.state_update("algo" if i % 3 else "other", f"i{i % 200}",
                             {"profit": float(i % 7 - 3), "win": i % 2 == 0, "ts": start + timedelta(seconds=i)})
    found = []
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "j.db")
        with EventJournal(path) as journal:
            journal.attach(manager)
            for r in range(rounds):
                with JournalReader(path) as reader:
                    began = time.perf_counter()
                    pnl_report(reader)
                    first = time.perf_counter() - began
                    for i in range(100):
                        manager.state_update("algo", "i1", {"profit": 1.0, "win": True,
                                                            "ts": start + timedelta(seconds=n + r * 100 + i)})
                    began = time.perf_counter()
                    pnl_report(reader)
                    found.append((first, time.perf_counter() - began))
            journal.detach()
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=50_000)
    args = parser.parse_args()
    print("journaled state_update, one call at a time (us), the two sides interleaved:")
    plain, journaled, listed = [], [], []
    for _ in range(3):
        plain += latencies(False, args.events)
        journaled += latencies(True, args.events)
        listed += latencies(True, args.events, LISTED)
    for name, values in (("plain", sorted(plain)), ("journaled", sorted(journaled)), ("list meta", sorted(listed))):
        print(f"  {name:10} median {statistics.median(values):7.2f}  p99.9 {values[int(len(values) * 0.999)]:9.1f}"
              f"  max {values[-1]:9.1f}")
    print(f"  median ratio {statistics.median(journaled) / statistics.median(plain):.1f}x (target <= 8x, <= 4 us),"
          " p99.9 target <= 200 us; an event through the journal's Python path: "
          f"{statistics.median(listed) / statistics.median(plain):.1f}x")
    print("recording rate beside a thread activating templates that render for 20 ms (events/s):")
    for journaled_side in (False, True):
        alone = rate_beside_slow_rendering(journaled_side, False)
        beside = rate_beside_slow_rendering(journaled_side, True)
        print(f"  {'journaled' if journaled_side else 'plain':10} alone {alone:10.0f}  beside {beside:10.0f}  "
              f"kept {beside / alone:6.1%} (target >= 90%)")
    rates = restore_rates(1_000_000, 5)
    print(f"restore of 1e6 events, five rounds: {min(1 / r for r, _ in rates):,.0f} to {max(1 / r for r, _ in rates):,.0f}"
          f" events/s; per event {min(r / f for r, f in rates):.2f} to {max(r / f for r, f in rates):.2f} of "
          "sqlite3's fetchall() of the same columns (target <= 0.5)")
    polls = poll_seconds(200_000, 5)
    print("pnl_report over a JournalReader of 200,000 events, five rounds: first "
          f"{min(f for f, _ in polls):.2f} to {max(f for f, _ in polls):.2f} s, after 100 new events "
          f"{min(p for _, p in polls) * 1000:.1f} to {max(p for _, p in polls) * 1000:.1f} ms, "
          f"{min(p / f for f, p in polls):.2%} to {max(p / f for f, p in polls):.2%} of the first (target <= 2%)")


if __name__ == "__main__":
    main()
