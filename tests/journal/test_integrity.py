"""What no crash, interrupt, fork, full disk or damaged byte may do to a journal file: make it unopenable, put a
change in it that the program was told failed, take out one it was told succeeded, or shorten the history
without saying so."""

import logging
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError, JournalReader, _mover, _sqlite
from brevant.zezuvo_journal._log import frames, read_log
from brevant.zezuvo_journal._payloads import decode_payload

from .conftest import ARGS, RULES, T0, history, restored

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, sys.path)))


def run(script, *args, **options):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=ENV,
                          capture_output=True, text=True, timeout=120, **options)


def hold_mover(journal):
    """Stops the journal's mover: from now on changes stay in its log, as a crash finds them."""
    journal._store._mover.stop()


def crash_image(path, dest):
    """The journal's files as a crash of its writer at this moment leaves them."""
    for suffix in ("", "-wal", "-log"):
        if os.path.exists(f"{path}{suffix}"):
            shutil.copy(f"{path}{suffix}", f"{dest}{suffix}")
    return dest


def files(path):
    """What the journal holds: the file, its write-ahead log and its own log."""
    return {suffix: open(f"{path}{suffix}", "rb").read() for suffix in ("", "-wal", "-log")
            if os.path.exists(f"{path}{suffix}")}


def events(path):
    return restored(path, ZeZuvoRuntime()).get_performance_events("rules", "a")


@pytest.fixture
def recorded(attached, journal, path, tmp_path):
    """A crash image whose log holds 100 events (numbered by "i", a kilobyte each) that the tables do not."""
    for i in range(20):
        attached.state_update("rules", "a", {"profit": 1.0, "win": True, "i": i, "ts": T0})
    journal._store.flush()
    hold_mover(journal)
    for i in range(20, 120):
        attached.state_update("rules", "a", {"profit": 1.0, "win": True, "i": i, "ts": T0, "pad": "p" * 1000})
    return crash_image(path, tmp_path / "crashed.db")


# ---- recovery ----------------------------------------------------------------------------------------------

KILLED_IN_RECOVERY = """
import os, signal, sys
from brevant.zezuvo_journal import EventJournal, _sqlite

path, point = sys.argv[1], sys.argv[2]
die = lambda *args, **kwargs: os.kill(os.getpid(), signal.SIGKILL)
if point == "mid-replay":
    seen = []
    real = _sqlite.SqliteStore._already_there
    def replay(self, statement, values):
        seen.append(values)
        if len(seen) == 50:
            die()
        return real(self, statement, values)
    _sqlite.SqliteStore._already_there = replay
elif point == "after the commit":
    _sqlite.LogFile = die
elif point == "before the mover":
    _sqlite.threading.Thread.start = die
EventJournal(path)
"""


@pytest.mark.parametrize("point", ["mid-replay", "after the commit", "before the mover"])
def test_a_kill_inside_recovery_leaves_a_journal_the_next_open_recovers(recorded, point):
    for _ in range(2):  # twice: the second recovery starts from what the first left
        assert run(KILLED_IN_RECOVERY, recorded, point).returncode == -signal.SIGKILL
        with JournalReader(recorded) as reader:  # never a row twice, whatever the writer left
            assert [event.metadata["i"] for event in reader.events("rules", "a")] == list(range(120))
    assert [event["i"] for event in events(recorded)] == list(range(120))


FULL_DISK = """
import os, resource, signal, sys
from brevant.zezuvo_journal import EventJournal, JournalError

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path = sys.argv[1]
# Room for SQLite's index of the WAL, none for the rows of the log (a hundred kilobytes).
room = max(os.path.getsize(path + "-wal"), 64 << 10)
resource.setrlimit(resource.RLIMIT_FSIZE, (room, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    EventJournal(path)
except JournalError as error:
    print("refused")
"""


def test_a_full_disk_during_recovery_leaves_the_journal_as_it_was(recorded):
    result = run(FULL_DISK, recorded)
    assert result.stdout == "refused\n", result.stderr
    assert [event["i"] for event in events(recorded)] == list(range(120))  # once space is back


def test_rows_of_the_log_already_in_the_tables_count_once(recorded):
    """The log's rows committed without the log's state, as an earlier version could leave them."""
    db = sqlite3.connect(recorded, isolation_level=None)
    generation, offset = db.execute("SELECT generation, offset FROM log_state").fetchone()
    log = read_log(f"{recorded}-log", "crashed")
    db.execute("BEGIN")
    for _, payload in frames(log.data, max(offset, log.start), "log", "crashed")[0]:
        for row in decode_payload(payload, "crashed"):
            db.execute(*_sqlite._statement(row))
    db.execute("COMMIT")
    db.close()
    with JournalReader(recorded) as reader:
        assert [event.metadata["i"] for event in reader.events("rules", "a")] == list(range(120))
        assert reader.instances() == [("rules", "a")]
    assert [event["i"] for event in events(recorded)] == list(range(120))


# ---- damage ------------------------------------------------------------------------------------------------

def test_a_flipped_bit_in_the_log_is_reported_and_the_files_are_kept(recorded, tool_run):
    log = recorded.with_name("crashed.db-log")
    data = bytearray(log.read_bytes())
    data[len(data) // 2] ^= 0x10
    log.write_bytes(bytes(data))
    before = files(recorded)
    for attempt in (lambda: EventJournal(recorded), lambda: JournalReader(recorded).events("rules", "a"),
                    lambda: events(recorded)):
        with pytest.raises(JournalError, match=rf"damaged: its log '.*crashed.db-log' holds a bad frame at offset \d+"):
            attempt()
    result = tool_run("pnl", str(recorded))
    assert result.returncode != 0 and "bad frame at offset" in result.stderr
    assert files(recorded) == before


def test_a_frame_cut_short_at_the_end_is_a_crash_and_is_dropped(recorded):
    log = recorded.with_name("crashed.db-log")
    log.write_bytes(log.read_bytes()[:-7])
    assert [event["i"] for event in events(recorded)] == list(range(119))


@pytest.fixture
def tool_run():
    def run_tool(*args):
        return subprocess.run([sys.executable, "-m", "brevant.zezuvo_tool", *args], env=ENV, capture_output=True,
                              text=True, timeout=120)
    return run_tool


@pytest.mark.parametrize("content", [b"not a journal at all" * 50, b"SQLite format 3\x00" + b"\xff" * 2000])
def test_a_file_that_is_not_a_journal_gets_nothing_beside_it(path, content):
    path.write_bytes(content)
    with pytest.raises(JournalError):
        EventJournal(path)
    assert os.listdir(path.parent) == [path.name] and path.read_bytes() == content


# ---- what the tables refuse ----------------------------------------------------------------------------------

@pytest.fixture
def small_rows(monkeypatch):
    """Connections that hold at most 4,000 bytes in a row, as a value of a gigabyte would find them."""
    real = _sqlite._connect

    def connect(*args, **kwargs):
        db = real(*args, **kwargs)
        db.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, 4000)
        return db

    monkeypatch.setattr(_sqlite, "_connect", connect)


def test_a_value_the_tables_cannot_hold_is_refused_at_the_call(small_rows, attached, journal, path):
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    for call in (lambda: attached.state_update("rules", "a", {"profit": 2.0, "win": True, "note": "x" * 5000}),
                 lambda: attached.state_update("rules", "new", {"profit": 2.0, "win": True, "note": "x" * 5000}),
                 lambda: attached.activate("rules", "big", {"prefix": "x" * 5000, "symbol": "/ES"})):
        with pytest.raises(JournalError, match="more than the journal .* holds in one row"):
            call()
    attached.state_update("rules", "a", {"profit": 3.0, "win": True, "ts": T0})
    journal.close()
    assert history(restored(path, ZeZuvoRuntime())) == history(attached)


def test_a_table_that_refuses_a_row_fails_the_journal_loudly(attached, journal, path, caplog):
    db = sqlite3.connect(path)
    db.execute("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.profit = 13 "
               "BEGIN SELECT RAISE(ABORT, 'thirteen'); END")
    db.commit()
    db.close()
    attached.state_update("rules", "a", {"profit": 13.0, "win": True, "ts": T0})  # acknowledged: in the log
    with pytest.raises(JournalError, match="tables refused changes from its log.*thirteen"):
        journal._store.flush()
    with pytest.raises(JournalError, match="refuses every change until it is reopened: its tables refused"):
        attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    assert [record.levelname for record in caplog.records if "thirteen" in record.getMessage()] == ["ERROR"]
    journal.close()  # the refused change stays in the log: evidence, not trimmed away
    with pytest.raises(JournalError, match="thirteen"):
        EventJournal(path)


def test_a_blocked_mover_is_heard_counted_and_bounded_and_nothing_is_lost(attached, journal, path, caplog):
    attached.state_update("rules", "a", {"profit": 0.0, "win": True, "ts": T0})
    journal._store.flush()
    blocker = sqlite3.connect(path, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")  # another program holds the write lock
    journal._store._log.max_pending = 20_000
    acknowledged = 1
    with caplog.at_level(logging.WARNING, logger="brevant.zezuvo_templates"):
        with pytest.raises(JournalError, match="past its bound of 20000 bytes"):
            for i in range(1, 10**6):
                attached.state_update("rules", "a", {"profit": float(i), "win": True, "ts": T0, "pad": "p" * 100})
                acknowledged += 1
        deadline = time.monotonic() + 30
        while not any("wait in its log" in record.getMessage() for record in caplog.records):
            assert time.monotonic() < deadline
            time.sleep(0.05)
    assert journal.pending == acknowledged - 1 > 0
    assert len(attached.get_performance_events("rules", "a")) == acknowledged  # the refused one taken back
    blocker.execute("ROLLBACK")
    blocker.close()
    journal._store.flush()
    assert journal.pending == 0
    attached.state_update("rules", "a", {"profit": -1.0, "win": False, "ts": T0})
    journal.close()
    assert history(restored(path, ZeZuvoRuntime())) == history(attached)


# ---- the log's size, the mover, backups and readers ------------------------------------------------------------

def test_the_log_stays_small_under_steady_recording(attached, journal, path, monkeypatch):
    monkeypatch.setattr(_mover, "ROTATE_BYTES", 32 << 10)
    largest = 0
    start = journal._store._log.generation
    deadline = time.monotonic() + 120
    i = 0
    while journal._store._log.generation < start + 4:  # rotated while recording, never at a quiet moment
        assert time.monotonic() < deadline
        attached.state_update("rules", "a", {"profit": float(i), "win": True, "ts": T0, "pad": "p" * 200})
        i += 1
        if i % 50 == 0:
            largest = max(largest, os.path.getsize(f"{path}-log"))
            time.sleep(0.005)  # a busy desk's pace, not a tight loop's
    assert largest < (32 << 10) + (2 << 20)
    journal.close()
    assert history(restored(path, ZeZuvoRuntime())) == history(attached)


def test_a_batch_committed_but_not_counted_is_counted_once(attached, journal, path):
    """A flush interrupted (Ctrl-C) after the tables committed a batch, before the log counted it: the next
    round finds the tables holding it, counts it and writes nothing twice (events natively, changes through
    sqlite3)."""
    hold_mover(journal)
    attached.activate("rules", "a", ARGS)
    for i in range(5):
        attached.state_update("rules", "a", {"profit": float(i), "win": True, "ts": T0})
    store, log = journal._store, journal._store._log
    data = log.read(log.moved, log.size)
    found, end = frames(data, 0, log.path, str(path))
    rows = [row for _, payload in found for row in decode_payload(payload, str(path))]
    store.write(rows, log.generation, log.moved + end)  # committed, never counted
    store.flush()
    assert journal.pending == 0
    attached.state_update("rules", "a", {"profit": 9.0, "win": True, "ts": T0})
    store.write_log(log.read(log.moved, log.size), log.generation, log.moved)  # natively, never counted
    store.flush()
    journal.close()
    assert history(restored(path, ZeZuvoRuntime())) == history(attached)


def test_a_deleted_log_is_noticed_without_the_mover(attached, journal, path):
    hold_mover(journal)
    os.unlink(f"{path}-log")
    with pytest.raises(JournalError, match="deleted or replaced"):
        attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    assert attached.get_performance_events("rules", "a") == []


def test_backup_does_not_hold_up_recording(attached, journal, path, tmp_path, monkeypatch):
    for i in range(50):
        attached.state_update("rules", "a", {"profit": float(i), "win": True, "ts": T0})
    copying, release = threading.Event(), threading.Event()
    real = _sqlite._copy

    def slow_copy(source, dest):
        copying.set()
        assert release.wait(60)
        real(source, dest)

    monkeypatch.setattr(_sqlite, "_copy", slow_copy)
    backup = threading.Thread(target=journal.backup, args=(tmp_path / "copy.db",))
    backup.start()
    try:
        assert copying.wait(60)
        for i in range(50, 100):  # while the copy is under way
            attached.state_update("rules", "a", {"profit": float(i), "win": True, "ts": T0})
    finally:
        release.set()
        backup.join()
    copied = [event["profit"] for event in events(tmp_path / "copy.db")]
    assert copied[:50] == [float(i) for i in range(50)] and len(copied) <= 100


def test_a_reader_sees_everything_acknowledged_across_rotations(attached, journal, path, monkeypatch):
    monkeypatch.setattr(_mover, "ROTATE_BYTES", 8 << 10)
    acknowledged = [0]
    stop = threading.Event()

    def record():
        while not stop.is_set():
            attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0, "pad": "p" * 100})
            acknowledged[0] += 1
            if acknowledged[0] % 20 == 0:
                time.sleep(0.001)  # a busy desk's pace, which the mover keeps up with

    writer = threading.Thread(target=record)
    writer.start()
    try:
        with JournalReader(path) as reader:
            start = journal._store._log.generation
            while journal._store._log.generation < start + 5:
                before = acknowledged[0]
                assert len(reader.events("rules", "a")) >= before
    finally:
        stop.set()
        writer.join()


def test_a_read_that_outlasts_rotations_is_not_started_again(attached, journal, path, monkeypatch):
    """A slow read (a long history) beside a busy writer: the log it holds stays whole through every rotation."""
    monkeypatch.setattr(_mover, "ROTATE_BYTES", 4 << 10)
    for _ in range(10):
        attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    runs = []

    def slow_work():
        runs.append(store._db.execute("SELECT count(*) FROM events").fetchone()[0])
        for _ in range(3):  # rotations while the read is under way
            for _ in range(50):
                attached.state_update("rules", "a", {"profit": 2.0, "win": True, "ts": T0, "pad": "p" * 100})
            journal.flush()
        return runs[-1]

    with JournalReader(path) as reader:
        store = reader._open_store()
        in_tables, tail, generation, _ = store._snapshot(slow_work)
        assert len(runs) == 1 and generation < journal._store._log.generation
        assert in_tables + sum(type(row).__name__ == "EventEntry" for row in tail) >= 10
        assert len(reader.events("rules", "a")) == 160


# ---- forks -------------------------------------------------------------------------------------------------

def wait_for(pid, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError("the forked child hung")


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_while_another_thread_is_inside_a_call_never_hangs(attached, journal, path, tmp_path,
                                                                          monkeypatch):
    inside, leave = threading.Event(), threading.Event()
    real = journal._event_row

    def slow_row(*args):
        inside.set()
        leave.wait(60)
        return real(*args)

    monkeypatch.setattr(journal, "_event_row", slow_row)
    thread = threading.Thread(target=attached.state_update,
                              args=("rules", "a", {"profit": 1.0, "win": True, "ts": T0}))
    thread.start()
    assert inside.wait(60)
    pid = os.fork()
    if pid == 0:  # the child: every call returns or raises JournalError
        code = 0
        try:
            monkeypatch.setattr(journal, "_event_row", real)
            for call in (lambda: attached.state_update("rules", "a", {"profit": 2.0, "win": True, "ts": T0}),
                         lambda: journal.backup(tmp_path / "child.db"), journal.close):
                try:
                    call()
                except JournalError:
                    pass
        except BaseException:  # noqa: BLE001
            code = 1
        os._exit(code)
    try:
        assert wait_for(pid) == 0
    finally:
        leave.set()
        thread.join()
    assert len(attached.get_performance_events("rules", "a")) == 1


OUTLIVED = """
import os, sys, time
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal

journal = EventJournal(sys.argv[1])
manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
journal.attach(manager)
manager.from_string(sys.argv[2], "rules")
manager.state_update("rules", "a", {"profit": 1.0, "win": True})
if os.fork() == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    time.sleep(120)  # outlives its parent, holding every descriptor it inherited
    os._exit(0)
print("forked", flush=True)
"""


@pytest.mark.parametrize("parent", ["exits", "is killed"])
def test_the_journal_reopens_while_a_child_outlives_its_parent(path, parent):
    script = OUTLIVED + ("journal.close()\n" if parent == "exits" else "os.kill(os.getpid(), 9)\n")
    child = subprocess.Popen([sys.executable, "-c", script, str(path), RULES], env=ENV, stdout=subprocess.PIPE,
                             text=True, start_new_session=True)
    try:
        assert child.stdout.readline() == "forked\n"
        child.wait(60)
        with EventJournal(path) as journal:
            manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
            journal.restore(manager)
            assert len(manager.get_performance_events("rules", "a")) == 1
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.stdout.close()


def test_one_process_cannot_open_two_writers_of_one_file(journal, path):
    with pytest.raises(JournalError, match="in use by another writer"):
        EventJournal(path)
    with pytest.raises(JournalError, match="in use by another writer"):
        EventJournal(os.path.join(os.path.dirname(path), ".", os.path.basename(path)))


# ---- random kills --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("durable", [False, True], ids=["default", "durable"])
def test_random_kills_at_open_and_while_recording_leave_a_sound_journal(tmp_path, durable):
    from .crash_harness import run as crash

    report = crash(str(tmp_path), 12, durable=durable, seed=12345)
    assert report.sound, str(report)
