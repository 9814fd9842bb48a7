"""The journal on PostgreSQL, side by side in one run against a throwaway local server (the tests' own,
tests/pgserver.py: a Unix socket, no TCP):

- journaled state_update on PostgreSQL (into the writer's spool, shipped by its mover), by default and with
  durable=True, against a plain call and the SQLite journal (median and 99th percentile of single calls,
  rounds alternating; the median ratio PostgreSQL / SQLite per round, with its spread);
- events per second of four writer processes together (each its own book) against one alone;
- pnl_report over a DeskReader of 4 books x 1,000 instances x 1,000 events, against the same report over
  the four books' SQLite journals through JournalReader;
- the server's CPU per event (its backend's utime+stime from /proc, in clock ticks): the writer's shipper
  (batches of events with the book's figure states) against one INSERT per event in autocommit, the round
  trip each recording call once made, in alternating rounds (the ratio per round, with its spread).

    python benchmarks/postgres.py [--out DIR] [--quick] [--only latency|writers|report|cpu ...]

Not a test: a missed target fails nothing.  The table is printed and written to DIR/postgres.txt (with
--only, DIR/postgres-PART.txt, so that a full run's table stays).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import psycopg  # noqa: E402
from pgserver import Server  # noqa: E402

import brevant.zezuvo_templates as zt  # noqa: E402
from brevant.zezuvo import ZeZuvoRuntime  # noqa: E402
from brevant.zezuvo_journal import DeskReader, EventJournal, JournalReader  # noqa: E402

TEMPLATE = 'entry = "if /ESM5 { ES.5.close > 5100 }: buy /ESM5 1 MKT"\n'
EVENT = {"profit": 12.5, "win": True}

# One writer process: records events into its book for a given time, prints how many.
WRITER = """
import sys, time
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal

target, book, seconds, start_at = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
with EventJournal(target, book=book) as journal:
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    journal.attach(manager)
    manager.from_string(sys.argv[5], "algo")
    record, data, n = manager.state_update, {"profit": 1.0, "win": True}, 0
    while time.time() < start_at:
        time.sleep(0.001)
    end = start_at + seconds
    while time.time() < end:
        for _ in range(100):
            record("algo", "x", data)
        n += 100
print(n / seconds)
"""


def call_times(record, calls):
    times = []
    clock = time.perf_counter_ns
    for _ in range(calls):
        start = clock()
        record("algo", "x", EVENT)
        times.append(clock() - start)
    return times


def latency_rows(server, rounds, calls):
    """Per-call nanoseconds of state_update: plain, SQLite journal, PostgreSQL default and durable; and the
    ratio of PostgreSQL's median to SQLite's in each round."""
    dsn = server.conninfo(server.new_database())
    scratch = tempfile.mkdtemp()
    sides: dict[str, list[int]] = {}
    ratios: list[float] = []
    for round in range(rounds):
        this_round: dict[str, float] = {}
        for side, target, durable, n in (("plain", None, False, calls), ("sqlite", "sqlite", False, calls),
                                         ("postgres", dsn, False, calls), ("postgres durable", dsn, True, calls // 5)):
            manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
            manager.from_string(TEMPLATE, "algo")
            journal = None
            if target == "sqlite":
                journal = EventJournal(os.path.join(scratch, f"j{round}.db"), durable=durable)
            elif target is not None:
                journal = EventJournal(target, book=f"{side}-{round}", durable=durable)
            if journal is not None:
                journal.attach(manager)
            call_times(manager.state_update, min(n, 1000))  # warm: caches
            times = call_times(manager.state_update, n)
            sides.setdefault(side, []).extend(times)
            this_round[side] = statistics.median(times)
            if journal is not None:
                journal.close()
        ratios.append(this_round["postgres"] / this_round["sqlite"])
    return {side: (statistics.median(times), sorted(times)[int(len(times) * 0.99)])
            for side, times in sides.items()}, ratios


def throughput(server, writers, seconds):
    """Events per second of `writers` processes together, each recording into its own book."""
    dsn = server.conninfo(server.new_database())
    start_at = time.time() + 1.5  # every process imported and connected by then
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, dsn, f"w{n}", str(seconds), str(start_at), TEMPLATE],
                              stdout=subprocess.PIPE, text=True) for n in range(writers)]
    return sum(float(p.communicate()[0]) for p in procs)


def desk_manager(book, instances, events):
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    executor = manager.from_string(TEMPLATE, "algo")
    start = datetime(2025, 3, 14, 9, 30)
    for i in range(instances):
        record, name = executor.state_update, f"algo.{book}{i}"
        for j in range(events):
            profit = float((i * 7 + j * 13) % 101 - 48)
            record(name, {"profit": profit, "win": profit > 0, "ts": start + timedelta(seconds=j * 60 + i)})
    return manager


def report_rows(server, books, instances, events):
    """Seconds of pnl_report over a DeskReader (its first report, which reads every book, then the next, which
    reads only what was recorded since), against the same books' SQLite journals through JournalReader."""
    from brevant.zezuvo_pnl import pnl_report

    dsn = server.conninfo(server.new_database())
    scratch = tempfile.mkdtemp()
    paths = []
    for n in range(books):
        manager = desk_manager(f"b{n}", instances, events)
        paths.append(os.path.join(scratch, f"b{n}.db"))
        for target, book in ((dsn, f"b{n}"), (paths[-1], "main")):
            with EventJournal(target, book=book) as journal:
                journal.attach(manager)  # writes the manager's events in one transaction
                journal.detach()
        del manager
    seconds = {"views": views_seconds(dsn, books * instances)}
    with DeskReader(dsn) as desk:
        start = time.perf_counter()
        first = pnl_report(desk)
        seconds["first"] = time.perf_counter() - start
        with EventJournal(dsn, book="late") as journal:  # a new event, as while the desk trades
            manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
            journal.attach(manager)
            manager.from_string(TEMPLATE, "algo")
            manager.state_update("algo", "x", {"profit": 1.0, "win": True,
                                               "ts": first.desk.last_ts + timedelta(minutes=1)})
        start = time.perf_counter()
        after = pnl_report(desk)
        seconds["next"] = time.perf_counter() - start
    start = time.perf_counter()
    total = 0.0
    for path in paths:
        with JournalReader(path) as reader:
            total += pnl_report(reader).desk.total_profit
    seconds["sqlite"] = time.perf_counter() - start
    assert first.desk.total_profit == total and after.desk.total_profit == total + 1.0, (first.desk, total)
    return seconds


def views_seconds(dsn, instances):
    """Seconds of an outside tool's SELECT over the figure views (each instance's figures, then every day's),
    its connection included, the best of three."""
    times = []
    for _ in range(3):
        start = time.perf_counter()
        with psycopg.connect(dsn) as conn:
            rows = conn.execute("SELECT * FROM zezuvo_journal.pnl_instances").fetchall()
            conn.execute("SELECT * FROM zezuvo_journal.pnl_daily").fetchall()
        times.append(time.perf_counter() - start)
    assert len(rows) == instances
    return min(times)


def backend_ticks(pid):
    """utime + stime of a server backend, in clock ticks (/proc/<pid>/stat; the server is local)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # fields 14 and 15, counted after the command's name


def shipper_cpu(dsn, book, events):
    """Server CPU ticks of the journal's shipper session while `events` events recorded into `book` are shipped,
    with the book's figure states, as a writer ships them."""
    with EventJournal(dsn, book=book) as journal, psycopg.connect(dsn, autocommit=True) as look:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string(TEMPLATE, "algo")
        manager.state_update("algo", "x", EVENT)  # the instance's first event: its figure state made
        journal.flush()
        row = look.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s",
                           (f"zezuvo journal writer ({book})"[:63],)).fetchone()
        assert row is not None, "the shipper's session is not in pg_stat_activity"
        before = backend_ticks(row[0])
        record = manager.state_update
        for _ in range(events):
            record("algo", "x", EVENT)
        journal.flush()
        return backend_ticks(row[0]) - before


def round_trip_cpu(dsn, book, events):
    """Server CPU ticks of `events` events as one INSERT each in autocommit (a round trip per recording call),
    into a table made like the journal's events table as it is."""
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("CREATE TABLE IF NOT EXISTS round_trips (LIKE zezuvo_journal.events INCLUDING ALL)")
        insert = ("INSERT INTO round_trips (book, seq, instance, profit, win, ts, metadata) "
                  "VALUES (%s, %s, %s, %s, %s, %s, %s)")
        for seq in range(-10, 0):  # warm: the server's caches, and the driver prepares the statement
            conn.execute(insert, (book, seq, 1, 0.0, False, datetime.now(), None))
        before = backend_ticks(conn.info.backend_pid)
        for seq in range(1, events + 1):
            conn.execute(insert, (book, seq, 1, EVENT["profit"], EVENT["win"], datetime.now(), None))
        return backend_ticks(conn.info.backend_pid) - before


def server_cpu_rows(server, rounds, shipped, round_trips):
    """Server CPU microseconds per event: the journal's shipper against one INSERT round trip per event, in
    alternating rounds; and the ratio of the two in each round."""
    dsn = server.conninfo(server.new_database())
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    sides: dict[str, list[float]] = {"shipper": [], "round trip": []}
    for round in range(rounds):
        sides["shipper"].append(shipper_cpu(dsn, f"cpu-{round}", shipped) * tick_us / shipped)
        sides["round trip"].append(round_trip_cpu(dsn, f"trip-{round}", round_trips) * tick_us / round_trips)
    return sides, [ship / trip for ship, trip in zip(sides["shipper"], sides["round trip"])]


def text_of(ns):
    return f"{ns / 1000:.1f} us"


def latency_lines(latency, ratios):
    plain = latency["plain"][0]
    lines = [f"{'journaled state_update':<40}  {'median':>10}  {'p99':>10}  {'vs plain':>9}"]
    for side, (median, p99) in latency.items():
        lines.append(f"{side:<40}  {text_of(median):>10}  {text_of(p99):>10}  {median / plain:>8.1f}x")
    median = latency["postgres"][0]
    ratio = statistics.median(ratios)
    lines.append(f"  PostgreSQL / SQLite median, {len(ratios)} alternating rounds: {ratio:.2f}x (rounds "
                 f"{min(ratios):.2f}-{max(ratios):.2f}x; target <= 1.5x: {'yes' if ratio <= 1.5 else 'NO'}); "
                 f"durable=True costs {latency['postgres durable'][0] / median:.1f}x the default")
    return lines


def writers_lines(seconds, one, four):
    return [f"events per second, {seconds:g} s: one writer {one:,.0f}; four writers together {four:,.0f}: "
            f"{four / one:.2f}x (target >= 2x: {'yes' if four / one >= 2 else 'NO'})"]


def report_lines(sizes, reports):
    books, instances, events = sizes
    if reports is None:
        return ["pnl_report over a DeskReader: not measured (brevant.zezuvo_pnl is not installed)"]
    return [f"pnl_report of {books} books x {instances} instances x {events} events over a DeskReader: "
            f"the first {reports['first']:.3f} s, the next (one new event) {reports['next']:.3f} s "
            f"(target <= 1 s: {'yes' if reports['next'] <= 1.0 else 'NO'}); the same books as SQLite "
            f"journals through JournalReader {reports['sqlite']:.3f} s; first / JournalReader "
            f"{reports['first'] / reports['sqlite']:.2f}x, next / JournalReader "
            f"{reports['next'] / reports['sqlite']:.4f}x",
            f"the same desk's figures through the views pnl_instances and pnl_daily (a SELECT of each, "
            f"connection included): {reports['views']:.3f} s"]


def cpu_lines(counts, sides, ratios):
    lines = [f"{'server CPU per event (backend utime+stime)':<44}  {'events':>8}  {'median':>10}  "
             f"{'rounds':>16}"]
    for side, label in (("shipper", "journal's shipper (batches, figure states)"),
                        ("round trip", "one INSERT per event, autocommit")):
        us = sides[side]
        lines.append(f"{label:<44}  {counts[side]:>8,}  {statistics.median(us):>7.2f} us  "
                     f"{min(us):>6.2f}-{max(us):.2f} us")
    ratio = statistics.median(ratios)
    lines.append(f"  shipper / round trip, {len(ratios)} alternating rounds: {ratio:.3f}x (rounds "
                 f"{min(ratios):.3f}-{max(ratios):.3f}x; target <= 0.1x: {'yes' if ratio <= 0.1 else 'NO'}; "
                 f"a clock tick is {1000 / os.sysconf('SC_CLK_TCK'):g} ms)")
    return lines


PARTS = ("latency", "writers", "report", "cpu")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("build", "bench"))
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a look at the figures")
    parser.add_argument("--only", choices=PARTS, action="append",
                        help="measure this part alone (may be repeated); the files are then named postgres-PART")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    quick = args.quick
    parts = args.only or PARTS
    # The writers' spools: a folder of this run's own (the default is under the user's state folder).
    os.environ["XDG_STATE_HOME"] = tempfile.mkdtemp()
    lines = ["PostgreSQL journal (local server over its Unix socket), side by side in one run"]
    figures: dict[str, object] = {}
    server = Server.start_new()
    try:
        if "latency" in parts:
            latency, ratios = latency_rows(server, rounds=5, calls=2000 if quick else 10_000)
            figures.update(latency_ns=latency, postgres_over_sqlite=ratios)
            lines += ["", *latency_lines(latency, ratios)]
        if "writers" in parts:
            seconds = 1.0 if quick else 3.0
            one = throughput(server, 1, seconds)
            four = throughput(server, 4, seconds)
            figures["events_per_second"] = {"1": one, "4": four}
            lines += ["", *writers_lines(seconds, one, four)]
        if "report" in parts:
            sizes = (4, 100, 100) if quick else (4, 1000, 1000)
            try:
                reports = report_rows(server, *sizes)
            except ImportError:  # the P&L module is not installed
                reports = None
            figures["report_s"] = reports
            lines += ["", *report_lines(sizes, reports)]
        if "cpu" in parts:
            # A shipped event costs the server a few microseconds: enough of them for the ticks to count.
            counts = {"shipper": 20_000, "round trip": 5_000} if quick else {"shipper": 100_000, "round trip": 20_000}
            cpu, ratios = server_cpu_rows(server, rounds=5, shipped=counts["shipper"],
                                           round_trips=counts["round trip"])
            figures.update(server_cpu_us_per_event=cpu, shipper_over_round_trip=ratios)
            lines += ["", *cpu_lines(counts, cpu, ratios)]
    finally:
        server.stop()

    text = "\n".join(lines)
    name = "postgres" if args.only is None else "postgres-" + "-".join(args.only)
    with open(os.path.join(args.out, name + ".txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(args.out, name + ".json"), "w") as f:
        json.dump(figures, f)
    print(text)


if __name__ == "__main__":
    main()
