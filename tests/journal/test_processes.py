"""Other processes and the file system: forked children, readers in other processes, backups while recording,
files that go away, and writes the file system refuses."""

import os
import subprocess
import sys
import textwrap
import threading
import time
from datetime import timedelta

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError, JournalReader

from .conftest import ARGS, RULES, T0, history, restored

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")


@pytest.fixture
def path(either_store):
    return either_store


def files_only(path):
    if isinstance(path, str):
        pytest.skip("about the journal's files (a PostgreSQL journal is backed up with the server's tools)")


def run(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, sys.path)))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)


PROLOGUE = """
import os, signal, sys
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError

journal = EventJournal(sys.argv[1])
manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
journal.attach(manager)
manager.from_string(sys.argv[2], "rules")

def record(n, start=0):
    for i in range(start, start + n):
        manager.state_update("rules", "a", {"profit": 1.0, "win": True, "i": i})
"""


@pytest.mark.parametrize("child", ["exits", "records"])
def test_a_forked_child_leaves_the_parents_journal_alone(path, child):
    script = PROLOGUE + """
record(200)
pid = os.fork()
if pid == 0:
    if sys.argv[3] == "records":
        try:
            manager.state_update("rules", "a", {"profit": 5.0, "win": True})
        except JournalError as error:
            print("refused:", error, flush=True)
        journal.close()
    sys.exit(0)  # the interpreter's own exit, which closes what it can
os.waitpid(pid, 0)
record(200, 200)
os.kill(os.getpid(), signal.SIGKILL)  # no close: what returned must be there
"""
    result = run(script, path, RULES, child)
    assert result.returncode == -9, result.stderr
    if child == "records":
        assert "belongs to process" in result.stdout
    events = restored(path, ZeZuvoRuntime()).get_performance_events("rules", "a")
    assert [event["i"] for event in events] == list(range(400))


def test_a_reader_in_another_process_while_the_writer_records(path):
    writer = subprocess.Popen(
        [sys.executable, "-c", PROLOGUE + "print('ready', flush=True)\nrecord(10**9)", str(path), RULES],
        stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, sys.path))))
    try:
        assert writer.stdout.readline() == "ready\n"
        counts = []
        reader_script = """
            import sys
            from brevant.zezuvo_journal import JournalReader
            with JournalReader(sys.argv[1]) as reader:
                print(reader.instances(), len(reader.events("rules", "a")))
        """
        deadline = time.monotonic() + 60
        while len(counts) < 3 or counts[-1] == 0:
            assert time.monotonic() < deadline
            result = run(reader_script, path)
            assert result.returncode == 0, result.stderr
            instances, count = result.stdout.rsplit(" ", 1)
            counts.append(int(count))
        assert instances == "[('rules', 'a')]"
        assert counts == sorted(counts)
    finally:
        writer.kill()
        writer.wait()
        writer.stdout.close()


def test_backup_while_recording_restores_on_its_own(attached, journal, path, tmp_path):
    files_only(path)
    stop = threading.Event()

    def record():
        i = 0
        while not stop.is_set() or i < 500:
            attached.state_update("rules", "a", {"profit": float(i), "win": True, "ts": T0 + timedelta(seconds=i)})
            i += 1

    thread = threading.Thread(target=record)
    thread.start()
    try:
        while len(attached.get_performance_events("rules", "a")) < 200:
            time.sleep(0.001)
        journal.backup(tmp_path / "copy.db")
    finally:
        stop.set()
        thread.join()
    assert [name for name in os.listdir(tmp_path) if name.startswith("copy")] == ["copy.db"]  # one file
    copied = restored(tmp_path / "copy.db", ZeZuvoRuntime()).get_performance_events("rules", "a")
    everything = attached.get_performance_events("rules", "a")
    assert 200 <= len(copied) <= len(everything) and copied == everything[:len(copied)]


@pytest.mark.parametrize("how", ["deleted", "replaced"])
def test_a_deleted_or_replaced_journal_refuses_the_next_call(attached, journal, path, how):
    files_only(path)
    attached.state_update("rules", "a", {"profit": 1.0, "win": True})
    os.unlink(path)
    if how == "replaced":
        path.write_bytes(b"")
    with pytest.raises(JournalError, match="deleted or replaced"):
        attached.state_update("rules", "a", {"profit": 2.0, "win": True})
    assert [e["profit"] for e in attached.get_performance_events("rules", "a")] == [1.0]
    with pytest.raises(JournalError, match="refuses every change"):
        attached.activate("rules", "a", ARGS)
    assert attached.list_all_active() == []


def test_readers_see_what_was_recorded_and_windows(attached, journal, path):
    for minutes in range(5):
        attached.state_update("rules", "a", {"profit": float(minutes), "win": True,
                                             "ts": T0 + timedelta(minutes=minutes), "m": minutes})
    attached.state_update("rules", "b", {"profit": 1.0, "win": True, "ts": T0})
    attached["rules"].state_update("direct", {"profit": 2.0, "win": True, "ts": T0})  # on the executor itself
    if not isinstance(path, str):  # a file: the reader sees what the writer moved into the tables
        journal.backup(path.with_name("flushed.db"))
    else:  # a book: the reader sees what the writer shipped
        journal.flush()
    with JournalReader(path) as reader:
        assert reader.instances() == [("rules", "a"), ("rules", "b"), ("rules", "direct")]
        recorded = attached["rules"]._performance_events
        assert reader.events("rules", "a") == reader.events("rules", "rules.a") == recorded["rules.a"]
        assert reader.events("rules", "direct") == recorded["direct"]
        window = reader.events("rules", "a", since=T0 + timedelta(minutes=1), until=T0 + timedelta(minutes=3))
        assert [e.profit for e in window] == [1.0, 2.0]
        with pytest.raises(ValueError, match="timezone-aware and the events of instance 'rules.a' are naive"):
            reader.events("rules", "rules.a", since=T0.astimezone())
        assert reader.events("rules", "nobody") == []
    with pytest.raises(JournalError, match="is closed"):
        reader.instances()


WRITE_LIMIT = """
import os, resource, signal, sys
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # an over-long write fails with EFBIG instead
path, rules, kind = sys.argv[1:]
journal = EventJournal(path)
manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
journal.attach(manager)
manager.from_string(rules, "rules")
manager.activate("rules", "a", {"prefix": "mnq", "symbol": "/NQM5"})
manager.state_update("rules", "a", {"profit": 1.0, "win": True})
before = (manager.get_template_names(), manager.list_all_active(), len(manager.zezuvo_runtime),
          manager.get_performance_events("rules", "a"))
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path + "-log"), hard))
calls = {
    "register": lambda: manager.from_string("x = \\"if /ES price > 1: say hi\\"\\n", "other"),
    "activate": lambda: manager.activate("rules", "b", {"prefix": "es", "symbol": "/ES"}),
    "event": lambda: manager.state_update("rules", "a", {"profit": 2.0, "win": True}),
    "first event": lambda: manager.state_update("rules", "new", {"profit": 2.0, "win": True}),
    "deactivate": lambda: manager.deactivate("rules", "a"),
    "remove": lambda: manager.remove_template("rules"),
}
try:
    calls[kind]()
except JournalError as error:
    assert "File too large" in str(error.__cause__), repr(error.__cause__)
else:
    raise AssertionError("the write did not fail")
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
after = (manager.get_template_names(), manager.list_all_active(), len(manager.zezuvo_runtime),
         manager.get_performance_events("rules", "a"))
if kind not in ("deactivate", "remove"):
    assert after == before, (after, before)
    manager.state_update("rules", "a", {"profit": 3.0, "win": True})  # and the journal goes on
else:
    try:  # the manager could not be told apart from the journal any more: it refuses everything
        manager.state_update("rules", "a", {"profit": 3.0, "win": True})
    except JournalError as error:
        assert "refuses every change" in str(error)
    else:
        raise AssertionError("a failed journal took a change")
journal.close()
again = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
with EventJournal(path) as reopened:
    reopened.restore(again, activate=True)
assert again.get_template_names() == manager.get_template_names()
assert again.list_all_active() == manager.list_all_active()
assert again.get_performance_events("rules", "a") == manager.get_performance_events("rules", "a")
print("ok")
"""


@pytest.mark.parametrize("kind", ["register", "activate", "event", "first event", "deactivate", "remove"])
def test_a_write_the_file_system_refuses(path, kind):
    files_only(path)
    result = run(WRITE_LIMIT, path, RULES, kind)
    assert result.stdout == "ok\n", result.stderr


def test_history_survives_many_reopenings(path):
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    for round_ in range(3):
        with EventJournal(path) as journal:
            if round_:
                manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
                journal.restore(manager, activate=True)
            journal.attach(manager)
            if not round_:
                manager.from_string(RULES, "rules")
            manager.state_update("rules", "a", {"profit": float(round_), "win": True, "ts": T0})
            journal.detach()
    assert history(restored(path, ZeZuvoRuntime())) == history(manager)
    assert [e["profit"] for e in manager.get_performance_events("rules", "a")] == [0.0, 1.0, 2.0]
