"""Plain events (a float profit, a naive or fixed-offset stamp, no metadata) go from the change feed to the log
natively; every other event through the journal's Python code.  Both must write the same
frames, on one sequence and one set of instance numbers, and keep every guarantee of a journaled call."""

import gc
import os
import signal
import sys
import weakref
from datetime import datetime, timedelta, timezone

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError

from .conftest import RULES, T0, Desk, history, restored, rows

JOURNAL_CODE = {os.path.join("zezuvo_journal", "_journal.py"), os.path.join("zezuvo_journal", "_sqlite.py")}

# (name, event data): each name keeps to naive or aware stamps, as the executor requires.
PLAIN = [
    ("naive", {"profit": 1.5, "win": True, "ts": T0}),
    ("naive", {"profit": -0.0, "win": False, "ts": T0.replace(microsecond=7)}),
    ("naive", {"profit": float("nan"), "win": True, "ts": datetime(1, 1, 1)}),
    ("naive", {"profit": 3, "win": False, "ts": datetime(9999, 12, 31, 23, 59, 59, 999999)}),
    ("naive", {"profit": float("-inf"), "win": True, "ts": T0}),
    ("utc", {"profit": 2.0, "win": True, "ts": T0.replace(tzinfo=timezone.utc)}),
    ("utc", {"profit": 1e308, "win": True, "ts": T0.replace(tzinfo=timezone(-timedelta(hours=3, seconds=5)))}),
    ("utc", {"profit": 5e-324, "win": False,
             "ts": T0.replace(microsecond=10, tzinfo=timezone(timedelta(minutes=330, microseconds=250)))}),
    ("utc", {"profit": 0.1, "win": True, "ts": T0.replace(tzinfo=timezone(-timedelta(days=1) + timedelta(minutes=1)))}),
    ("x" * 600, {"profit": 4.0, "win": True, "ts": T0}),
]


class Stamp(datetime):
    pass


# Plain events and events only the Python path journals, interleaved so that each path meets instances the
# other one numbered first: (name, event data, whether it takes the Python path).
MIXED = [
    ("naive", {"profit": 2.0, "win": True, "ts": T0, "fills": [1, 2]}, True),
    ("naive", PLAIN[0][1], False),
    ("naive", {"profit": 2.0, "win": True, "ts": T0, "note": "n" * 5000}, True),
    ("desk", {"profit": 1.0, "win": True, "ts": T0.replace(tzinfo=Desk())}, True),
    ("fresh", PLAIN[1][1], False),
    ("fresh", {"profit": 2.0, "win": False, "ts": T0, "fills": {"a": 1}}, True),
    ("naïve", PLAIN[0][1], True),
    ("sub", {"profit": 2.0, "win": True, "ts": Stamp(2025, 3, 14, 9, 31)}, True),
    ("sub", PLAIN[3][1], False),
    ("y" * 5000, PLAIN[0][1], True),
    ("y" * 5000, PLAIN[0][1], False),
    ("utc", PLAIN[5][1], False),
    ("naive", {"profit": 2.0, "win": True, "ts": T0, "venue": "CME"}, True),
]


def journal_calls():
    """Starts noting calls of the journal's Python code; returns the list they go to."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and any(frame.f_code.co_filename.endswith(name) for name in JOURNAL_CODE):
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    return calls


def same_history(*managers):
    return len({repr(history(manager)) for manager in managers}) == 1  # NaN profits compare by their text


def record(path, events, *, python_only):
    """Records the events into a new journal at path, all through the Python path or each as it comes; returns
    the manager, the log's bytes and, for each event, whether the journal's Python code ran for it."""
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    with EventJournal(path) as journal:
        journal.attach(manager)
        manager.from_string(RULES, "rules")
        if python_only:
            journal._event_row = journal._event_row  # a replaced method: the feed leaves every event to it
        took_python = []
        for name, data, *_ in events:
            calls = journal_calls()
            try:
                manager.state_update("rules", name, dict(data))
            finally:
                sys.setprofile(None)
            took_python.append("_event_row" in calls)
        log = (path.parent / (path.name + "-log")).read_bytes()
        journal.detach()
    return manager, log, took_python


def test_plain_events_are_written_natively_as_the_python_path_writes_them(tmp_path):
    native, native_log, took_python = record(tmp_path / "native.db", PLAIN, python_only=False)
    assert not any(took_python)
    python, python_log, took_python = record(tmp_path / "python.db", PLAIN, python_only=True)
    assert all(took_python)
    assert native_log == python_log
    for table in ("instances", "events"):
        assert rows(tmp_path / "native.db", table) == rows(tmp_path / "python.db", table)
    assert same_history(restored(tmp_path / "native.db", ZeZuvoRuntime()), native, python)


def test_both_paths_share_one_sequence_and_one_set_of_instance_numbers(tmp_path):
    manager, log, took_python = record(tmp_path / "mixed.db", MIXED, python_only=False)
    assert took_python == [python for _, _, python in MIXED]
    _, python_log, _ = record(tmp_path / "python.db", MIXED, python_only=True)
    assert log == python_log
    assert history(restored(tmp_path / "mixed.db", ZeZuvoRuntime())) == history(manager)


def test_a_replaced_or_closed_journal_gets_every_event_back(attached, journal, path):
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    seen = []
    real = journal._event_row
    journal._event_row = lambda *args: seen.append(args[1]) or real(*args)
    attached.state_update("rules", "a", {"profit": 2.0, "win": True, "ts": T0})
    del journal._event_row
    attached.state_update("rules", "a", {"profit": 3.0, "win": True, "ts": T0})
    assert seen == ["rules.a"]
    journal.close()
    with pytest.raises(JournalError, match="is closed: call detach"):
        attached.state_update("rules", "a", {"profit": 4.0, "win": True, "ts": T0})
    journal.detach()
    attached.state_update("rules", "a", {"profit": 5.0, "win": True, "ts": T0})
    assert [event[1] for event in rows(path, "events")] == [1.0, 2.0, 3.0]


class Marker:
    pass


def test_the_sink_goes_with_the_attachment_and_keeps_no_closed_journal_alive(path, manager):
    journal = EventJournal(path)
    journal.attach(manager)
    manager.from_string(RULES, "rules")
    manager.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    # What the sink holds of the journal and its store shows in a marker each of them keeps.
    journal.marker, journal._store.marker = Marker(), Marker()
    held = [weakref.ref(journal), weakref.ref(journal.marker), weakref.ref(journal._store.marker)]
    journal.detach()
    journal.close()
    gc.disable()
    try:
        del journal
        assert [ref() for ref in held[:2]] == [None, None]
    finally:
        gc.enable()
    gc.collect()  # the store and its mover refer to each other
    assert held[2]() is None


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_cannot_write_natively(attached, journal, path):
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            attached.state_update("rules", "a", {"profit": 2.0, "win": True, "ts": T0})
        except JournalError as error:
            code = 0 if "forked child cannot write" in str(error) else 2
        except BaseException:  # noqa: BLE001
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    attached.state_update("rules", "a", {"profit": 3.0, "win": True, "ts": T0})
    journal.close()
    assert [event["profit"] for event in restored(path, ZeZuvoRuntime()).get_performance_events("rules", "a")] \
        == [1.0, 3.0]


class Tick(Exception):
    pass


def test_interrupts_leave_plain_events_all_or_nothing(attached, journal, path, monkeypatch):
    armed, ticks = False, 0
    # A tick that lands in a finalizer the collector runs is reported as unraisable, and changes nothing.
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)

    def handler(signum, frame):
        nonlocal armed, ticks
        if armed:  # once per arming: never in the clean-up below
            armed, ticks = False, ticks + 1
            raise Tick

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
    try:
        for i in range(5000):
            try:
                armed = True
                attached.state_update("rules", f"i{i % 50}", {"profit": float(i), "win": True, "ts": T0})
            except Tick:
                pass
            finally:
                armed = False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert ticks > 0
    journal.close()
    assert history(restored(path, ZeZuvoRuntime())) == history(attached)
