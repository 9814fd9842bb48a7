"""Four writer processes, each its own book, killed with SIGKILL at random moments (each restart ships what
its spool holds first), and the server itself crashed while writers record: every acknowledged call is in its
book, nothing else but the one in flight, nothing twice, and the desk's P&L is the sum of the books."""

import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest
from brevant.zezuvo_journal import DeskReader
from brevant.zezuvo_journal._postgres import schema_sql
from manager.conftest import RULES  # noqa: F401 - the manager tests' template, shared

# Records events, activations and deactivations of its book at random, printing "intent" before a journaled
# call and "done" after it returned.  A restarted writer restores its book (live rules too) and goes on.
# With "go on" set, a JournalError is printed and the writer goes on; a failed deactivation leaves the
# journal failed, so the writer reopens its book.  A line on stdin stops it: once one more event is stored,
# it closes its journal and prints its live history.
WRITER = """
import json, random, select, sys, time
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError

target, book, seed, durable, go_on, rules = sys.argv[1:]
rng = random.Random(int(seed))

def say(*words):
    print(json.dumps(words), flush=True)

def open_book():
    journal = EventJournal(target, book=book, durable=durable == "1")
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    journal.restore(manager, activate=True)
    journal.attach(manager)
    if "rules" not in manager.get_template_names():
        manager.from_string(rules, "rules")
    return journal, manager

journal, manager = open_book()
seq = max((e["seq"] for n in manager["rules"]._performance_events for e in manager.get_performance_events("rules",
          n.split(".", 1)[1])), default=-1) + 1
say("ready", seq)
stopping = 0  # once told to stop: events only, until one is stored (the server is back)
while stopping < 3000:
    if stopping:
        stopping += 1
    elif go_on == "1" and select.select([sys.stdin], [], [], 0)[0]:
        stopping = 1
    op, name = 1.0 if stopping else rng.random(), "i%d" % rng.randrange(6)
    try:
        if op < 0.08 and "rules." + name not in manager.list_all_active():
            say("intent", "activate", name)
            manager.activate("rules", name, {"prefix": name, "symbol": "/NQM5"})
            say("done", "activate", name)
        elif op < 0.14 and "rules." + name in manager.list_all_active():
            say("intent", "deactivate", name)
            manager.deactivate("rules", name)
            say("done", "deactivate", name)
        else:
            profit = float(rng.randrange(-50, 60))
            say("intent", "event", name, seq, profit)
            manager.state_update("rules", name, {"profit": profit, "win": profit > 0, "seq": seq})
            say("done", "event", name, seq, profit)
            seq += 1
            if stopping:
                break
    except JournalError as error:
        say("error", str(error))
        if go_on != "1":
            raise
        if "refuses every change" in str(error) or "is closed" in str(error):
            # A deactivation could not be written (or the last reopening failed): open the book again.
            journal.close()
            try:
                journal, manager = open_book()
            except JournalError as error:
                say("error", "reopening: " + str(error))
        time.sleep(0.01)
journal.close()  # settles the book, if a write whose answer never came was the last
events = {n: [(e["seq"], e["profit"]) for e in manager.get_performance_events("rules", n.split(".", 1)[1])]
          for n in manager["rules"]._performance_events}
say("live", events, sorted(manager.list_all_active()))
"""

# Restores a book in a process of its own and prints what came back.
RESTORER = """
import json, sys
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal

manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
with EventJournal(sys.argv[1], book=sys.argv[2]) as journal:
    journal.restore(manager, activate=True)
executor = manager["rules"] if "rules" in manager.get_template_names() else None
events = {} if executor is None else {
    n: [(e["seq"], e["profit"]) for e in manager.get_performance_events("rules", n.split(".", 1)[1])]
    for n in executor._performance_events}
print(json.dumps([events, sorted(manager.list_all_active())]))
"""

def env():
    """The test's environment (its own spool folders) with this package on the path."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, sys.path)))


def start_writer(dsn, book, seed, durable=False, go_on=False):
    return subprocess.Popen([sys.executable, "-c", WRITER, dsn, book, str(seed), str(int(durable)),
                             str(int(go_on)), RULES], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env())


def restored(dsn, book):
    out = subprocess.run([sys.executable, "-c", RESTORER, dsn, book], capture_output=True, text=True, env=env())
    assert out.returncode == 0, out.stderr
    events, active = json.loads(out.stdout)
    return {name: [tuple(e) for e in seqs] for name, seqs in events.items()}, active


class Ledger:
    """What one book's writers were told: the acknowledged calls, and the call in flight at each kill."""

    def __init__(self):
        self.events = {}  # instance -> [(seq, profit)] acknowledged
        self.in_flight = []  # ("event", name, seq, profit) or ("activate"/"deactivate", name), one per kill
        self.active = set()
        self.maybe_active = set()  # activations or deactivations in flight: either outcome is right

    def read(self, lines):
        intent = None
        for line in lines:
            word, *rest = json.loads(line)
            if word == "intent":
                intent = rest
            elif word == "done":
                assert rest == intent
                intent = None
                if rest[0] == "event":
                    self.events.setdefault(f"rules.{rest[1]}", []).append((rest[2], rest[3]))
                elif rest[0] == "activate":
                    self.active.add(f"rules.{rest[1]}")
                else:
                    self.active.discard(f"rules.{rest[1]}")
        if intent is not None:
            self.in_flight.append(intent)
            if intent[0] != "event":
                self.maybe_active.add(f"rules.{intent[1]}")


def run_until_killed(dsn, book, seed, ledger, rng):
    writer = start_writer(dsn, book, seed)
    lines = []
    ready = writer.stdout.readline()
    assert ready, "the writer did not start"
    quota = rng.randrange(20, 400)
    for line in writer.stdout:
        lines.append(line)
        if len(lines) >= quota:
            break
    writer.send_signal(signal.SIGKILL)
    writer.wait()
    lines += writer.stdout.readlines()  # what it printed before it died
    writer.stdout.close()
    writer.stdin.close()
    writer.stderr.close()
    # A line cut short by the kill was never acknowledged.
    ledger.read([line for line in lines if line.endswith("\n")])


def test_writers_killed_at_random_moments_lose_nothing_they_acknowledged(server):
    dsn = server.conninfo(server.new_database())
    rng = random.Random(20250314)
    books = [f"desk{n}" for n in range(4)]
    ledgers = {book: Ledger() for book in books}
    for round in range(3):  # each book's writer killed three times, the four of them taking turns
        for n, book in enumerate(books):
            run_until_killed(dsn, book, rng.randrange(1 << 30), ledgers[book], rng)

    total = 0.0
    for book in books:
        ledger = ledgers[book]
        events, active = restored(dsn, book)
        extra = [(name, seq_profit) for name, seqs in events.items() for seq_profit in seqs
                 if seq_profit not in ledger.events.get(name, [])]
        for name, seqs in ledger.events.items():  # every acknowledged event, in order
            assert [e for e in events.get(name, []) if e in seqs] == seqs
        # Nothing else but events that were in flight at a kill.
        flying = [(f"rules.{intent[1]}", (intent[2], intent[3])) for intent in ledger.in_flight
                  if intent[0] == "event"]
        assert all(item in flying for item in extra), (extra, flying)
        assert set(active) - ledger.maybe_active == ledger.active - ledger.maybe_active
        total += sum(profit for seqs in events.values() for _, profit in seqs)

    with DeskReader(dsn) as desk:
        assert desk.books() == books
        assert sum(event.profit for template, name in desk.instances()
                   for event in desk.events(template, name)) == total
        try:
            from brevant.zezuvo_pnl import pnl_report
        except ImportError:  # the desk's P&L is the P&L module's: checked where it is installed
            return
        report = pnl_report(desk)
    assert report.desk.total_profit == total
    assert {name.split("/")[0] for name in report.instances} == set(books)


@pytest.mark.parametrize("durable", [False, True])
def test_writers_record_on_through_a_crash_of_the_server_and_the_books_hold_every_call(server, durable):
    database = server.new_database()
    server.sql(schema_sql("naive"), dbname=database)  # with no rule yet, the first event would need the server
    dsn = server.conninfo(database)
    books = [f"crash{n}" for n in range(4)]
    writers = [start_writer(dsn, book, seed, durable=durable, go_on=True) for seed, book in enumerate(books)]
    try:
        for writer in writers:
            assert json.loads(writer.stdout.readline())[0] == "ready"
        time.sleep(0.5)
        server.crash()
        time.sleep(0.5)  # every writer records on with the server away
        server.start()
        time.sleep(0.5)
    finally:
        if not os.path.exists(os.path.join(server.data, "postmaster.pid")):
            server.start()
        for writer in writers:
            writer.stdin.write("stop\n")
            writer.stdin.close()
    for book, writer in zip(books, writers):
        lines = [json.loads(line) for line in writer.stdout]
        said = writer.stderr.read()
        assert writer.wait() == 0, said
        assert not [line for line in lines if line[0] == "error"]  # no call refused: the spool took them all
        assert "password" not in said
        assert lines[-1][0] == "live"
        live_events, live_active = lines[-1][1], lines[-1][2]
        # Every acknowledged call is in the book, once: the writer's manager and its book agree exactly.
        acknowledged = Ledger()
        acknowledged.read(json.dumps(line) for line in lines[:-1])
        events, active = restored(dsn, book)
        assert events == {name: [tuple(e) for e in seqs] for name, seqs in live_events.items()}
        assert {name: [tuple(e) for e in seqs] for name, seqs in acknowledged.events.items()} == events
        assert active == live_active


# Records events while the server refuses it, then waits to be killed.
SPOOLED = """
import sys
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal

journal = EventJournal(sys.argv[1], book=sys.argv[2])
manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
journal.attach(manager)
manager.from_string(sys.argv[3], "rules")
manager.state_update("rules", "a", {"profit": -1.0, "win": False, "seq": -1})  # the desk's timestamp rule set
journal.flush()
print("ready", flush=True)
sys.stdin.readline()  # the server refuses it from now on
for i in range(200):
    manager.state_update("rules", "a", {"profit": float(i), "win": True, "seq": i})
print(journal.pending, flush=True)
sys.stdin.readline()
"""


def test_a_spool_left_by_a_killed_program_is_shipped_by_the_next_one(server, book):
    from .test_store import connections_refused

    dsn = server.conninfo(server.new_database())
    writer = subprocess.Popen([sys.executable, "-c", SPOOLED, dsn, book, RULES], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env())
    try:
        assert writer.stdout.readline() == "ready\n"
        with connections_refused(dsn):
            server.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                       f"'zezuvo journal writer ({book})'")
            writer.stdin.write("go\n")
            writer.stdin.flush()
            assert int(writer.stdout.readline()) == 200  # acknowledged, none of them shipped
            writer.send_signal(signal.SIGKILL)
            writer.wait()
    finally:
        writer.kill()
        writer.wait()
    events, _ = restored(dsn, book)  # a new program on the same spool: ships them, then restores
    assert events == {"rules.a": [(i, float(i)) for i in range(-1, 200)]}
