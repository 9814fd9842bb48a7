"""The journal's front end with a PostgreSQL target: what selects it, what it refuses, what it shows.  (The
journal's round-trip, change-feed and process tests run against both stores: tests/journal.)"""

import os
import subprocess
import sys

import pytest
from pgserver import PASSWORD, PASSWORD_ROLE

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import DeskReader, EventJournal, JournalError, JournalReader

WITHOUT_DRIVER = """
import sys
sys.modules["psycopg"] = None  # as if the extra were not installed
from brevant.zezuvo_journal import DeskReader, EventJournal, JournalReader
for opening in (lambda: EventJournal("postgresql:///desk", book="nq"), lambda: JournalReader("dbname=desk"),
                lambda: DeskReader("postgresql:///desk")):
    try:
        opening()
    except ImportError as error:
        print(error)
EventJournal(sys.argv[1]).close()  # a file needs no driver
print("file ok")
"""


def test_without_psycopg_a_postgresql_target_names_the_extra(tmp_path):
    out = subprocess.run([sys.executable, "-c", WITHOUT_DRIVER, str(tmp_path / "desk.db")], capture_output=True,
                         text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, sys.path))))
    assert out.stdout.splitlines() == [
        "a PostgreSQL journal needs psycopg 3: pip install 'brevant-zezuvo-templates[postgres]'"] * 3 + ["file ok"], \
        out.stderr


def test_books_are_for_postgresql(tmp_path):
    for opening in (EventJournal, JournalReader):
        with pytest.raises(ValueError, match="a journal file holds one history; books"):
            opening(tmp_path / "desk.db", book="nq")
    with pytest.raises(JournalError, match="spool= is for a PostgreSQL journal"):
        EventJournal(tmp_path / "desk.db", spool=tmp_path / "spool")
    assert not (tmp_path / "spool").exists()


def test_backup_is_the_servers_and_no_password_is_shown(server, fresh):
    dbname = fresh.split("dbname=")[1]
    server.sql(f"GRANT CREATE ON DATABASE {dbname} TO {PASSWORD_ROLE}")
    url = server.url(dbname, PASSWORD_ROLE, PASSWORD)
    with EventJournal(url, book="nq") as journal:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string('lone = "if /NQM5 { A.stopped is True }: say hi"\n', "rules")
        manager.state_update("rules", "a", {"profit": 1.0, "win": True})
        journal.flush()
        with pytest.raises(JournalError, match="backed up with the server's own tools"):
            journal.backup("copy.db")
        with pytest.raises(JournalError, match="is in use") as second:
            EventJournal(url, book="nq")
        with JournalReader(url, book="nq") as reader, DeskReader(url) as desk:
            assert [e.profit for e in reader.events("rules", "rules.a")] == [1.0]
            shown = [repr(journal), journal.path, repr(reader), reader.path, repr(desk), str(second.value)]
    assert all(PASSWORD_ROLE in text for text in shown) and not [text for text in shown if PASSWORD in text]


@pytest.mark.parametrize("first", ["dbname=desk", "keepalives=1", "client_encoding = UTF8", "sslpassword=KeySecret9",
                                   "channel_binding=disable", "fallback_application_name=app"])
def test_key_value_text_with_any_keyword_is_a_database_and_never_a_file(tmp_path, monkeypatch, first):
    monkeypatch.chdir(tmp_path)
    target = f"{first} host={tmp_path / 'no-server'} user={PASSWORD_ROLE} password={PASSWORD}"
    for opening in (EventJournal, JournalReader):
        with pytest.raises(JournalError, match="cannot connect to the PostgreSQL journal database") as refused:
            opening(target)
        shown = str(refused.value) + repr(refused.value)
        assert PASSWORD not in shown and "KeySecret9" not in shown
    assert os.listdir(tmp_path) == []


def reachable(error):
    """The text of every object reachable from an error: the chain, and each one's attributes and arguments."""
    texts, seen, todo = [], set(), [error]
    while todo:
        item = todo.pop()
        if item is None or id(item) in seen or callable(item):
            continue
        seen.add(id(item))
        texts += [repr(item), str(item)]
        if isinstance(item, BaseException):
            todo += [item.__cause__, item.__context__, *item.args]
            for name in dir(item):
                if not name.startswith("__"):
                    try:
                        todo.append(getattr(item, name))
                    except Exception:
                        pass
        todo += list(getattr(item, "__dict__", {}).values())
    return texts


@pytest.mark.parametrize("spelled", ["conninfo", "url"])
def test_no_password_anywhere_in_the_chain_when_the_login_succeeds_and_the_database_is_missing(server, spelled):
    target = (server.conninfo("no_such_db", PASSWORD_ROLE, password=PASSWORD) if spelled == "conninfo"
              else server.url("no_such_db", PASSWORD_ROLE, PASSWORD))
    for opening in (EventJournal, JournalReader, DeskReader):
        with pytest.raises(JournalError, match="cannot connect") as refused:
            opening(target)
        assert 'database "no_such_db" does not exist' in str(refused.value.__cause__)
        texts = reachable(refused.value)
        assert not [text for text in texts if PASSWORD in text]


def test_the_tools_pnl_reads_the_whole_desk_from_a_connection_string(fresh, capsys):
    from brevant.zezuvo_tool import main

    for book, profit in (("es", 150.0), ("nq", -25.0)):
        with EventJournal(fresh, book=book) as journal:
            manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
            journal.attach(manager)
            manager.from_string('lone = "if /NQM5 { A.stopped is True }: say hi"\n', "rules")
            manager.state_update("rules", "a", {"profit": profit, "win": profit > 0})
    assert main(["pnl", fresh]) == 0
    table = capsys.readouterr().out.splitlines()
    assert [line.split()[:4] for line in table if line.startswith(("es/", "nq/", "desk"))] == [
        ["es/rules.a", "1", "100.0%", "150.00"], ["nq/rules.a", "1", "0.0%", "-25.00"],  # instances
        ["es/rules", "1", "100.0%", "150.00"], ["nq/rules", "1", "0.0%", "-25.00"],  # templates, a book's each
        ["desk", "2", "50.0%", "125.00"]]


RULES = 'lone = "if /NQM5 { A.stopped is True }: say hi"\n'


def recorded(manager):
    return [e.profit for e in manager["rules"]._performance_events.get("rules.a", [])]


@pytest.mark.parametrize("other_closed", [True, False])
def test_a_writer_cut_off_while_another_took_its_book_fails_and_deletes_nothing(dsn, book, other_closed, tmp_path):
    from .test_store import terminate

    first = EventJournal(dsn, book=book)
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    first.attach(manager)
    manager.from_string(RULES, "rules")
    manager.state_update("rules", "a", {"profit": 1.0, "win": True})
    first.flush()

    for _ in range(500):  # another program takes the book while the first one's sessions are cut
        terminate(dsn, book)
        try:
            second = EventJournal(dsn, book=book, spool=tmp_path / "second")
            break
        except JournalError as error:
            assert "in use" in str(error)
    other = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    second.restore(other, activate=True)
    second.attach(other)
    for profit in (10.0, 11.0, 12.0, 13.0):
        other.state_update("rules", "a", {"profit": profit, "win": True})
    if other_closed:
        second.close()

    manager.state_update("rules", "a", {"profit": 2.0, "win": True})  # into its spool, never shipped
    with pytest.raises(JournalError, match="moved on without this journal"):
        first.flush()
    with pytest.raises(JournalError, match="refuses every change until it is reopened: .*moved on"):
        manager.state_update("rules", "a", {"profit": 3.0, "win": True})
    assert recorded(manager) == [1.0, 2.0]  # the call that raised did not take effect
    first.close()
    if not other_closed:
        other.state_update("rules", "a", {"profit": 14.0, "win": True})
        second.close()

    expected = [1.0, 10.0, 11.0, 12.0, 13.0] + ([] if other_closed else [14.0])
    with JournalReader(dsn, book=book) as reader:
        assert [e.profit for e in reader.events("rules", "rules.a")] == expected
    # The first spool's change can never be shipped: kept, and said so.
    with pytest.raises(JournalError, match="holds changes of .* that the book never got"):
        EventJournal(dsn, book=book)
    with EventJournal(dsn, book=book, spool=tmp_path / "second") as again:  # the program goes on from the book
        restored = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        again.restore(restored)
        again.attach(restored)
        assert recorded(restored) == expected
        restored.state_update("rules", "a", {"profit": 4.0, "win": True})
        assert recorded(restored) == expected + [4.0]


def frame_locals(error):
    """The repr of every local of every frame of ours that the error and the errors chained to it went through."""
    texts, todo, seen = [], [error], set()
    while todo:
        item = todo.pop()
        if item is None or id(item) in seen:
            continue
        seen.add(id(item))
        todo += [item.__cause__, item.__context__]
        tb = item.__traceback__
        while tb is not None:
            frame = tb.tb_frame
            if frame.f_code.co_filename != __file__:  # the caller's own frames are its business
                for name, value in frame.f_locals.items():
                    try:
                        texts.append(f"{frame.f_code.co_name}: {name} = {value!r}")
                    except Exception:  # an object half made (its repr needs what __init__ did not get to)
                        texts.append(f"{frame.f_code.co_name}: {name} = <no repr>")
            tb = tb.tb_next
    return texts


@pytest.mark.parametrize("failure", ["no server", "wrong port", "wrong password", "unparsable"])
@pytest.mark.parametrize("spelled", ["conninfo", "url"])
def test_no_frame_of_a_failed_connection_holds_the_password(server, tmp_path, failure, spelled):
    dbname = "postgres"
    if failure == "unparsable":  # libpq quotes the password when it tells why
        target = (f"host=/nowhere user={PASSWORD_ROLE} password='{PASSWORD}" if spelled == "conninfo"
                  else f"postgresql://{PASSWORD_ROLE}:{PASSWORD}%zz@/{dbname}")
    else:
        password = PASSWORD + "x" if failure == "wrong password" else PASSWORD
        target = (server.conninfo(dbname, PASSWORD_ROLE, password=password) if spelled == "conninfo"
                  else server.url(dbname, PASSWORD_ROLE, password))
        if failure == "no server":
            target = target.replace(server.folder, str(tmp_path))
        elif failure == "wrong port":
            target = target.replace("5432", "5")
    for opening in (EventJournal, JournalReader, DeskReader):
        with pytest.raises(JournalError) as refused:
            opening(target)
        texts = frame_locals(refused.value)
        assert any("self = " in text for text in texts)  # the walk reached our frames
        assert not [text for text in texts if PASSWORD in text]
        assert not [text for text in reachable(refused.value) if PASSWORD in text]
