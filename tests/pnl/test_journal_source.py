"""The P&L read from a journal through JournalReader, in this process and by `zezuvo-templates pnl JOURNAL`:
the same report as the manager that wrote the journal, while it records."""

import io
import json
import math
import os
import subprocess
import sys
import threading
import time
from datetime import timedelta

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalReader
from brevant.zezuvo_pnl import events_frame, format_table, pnl_report, write_csv, write_daily_csv, write_json

from .conftest import ENTRY, NEW_YORK, T0, TOKYO, assert_same_figures, assert_same_report

WINDOWS = [(None, None), (T0 + timedelta(hours=3), None), (None, T0 + timedelta(hours=5)),
           (T0 + timedelta(hours=1), T0 + timedelta(hours=30))]


def record_day(manager, aware=False):
    """Templates registered, and instances started, in the order of their first events (so that the manager's
    order of instances is the journal's): wins, losses, a NaN, an instance stopped half-way, events out of
    time order and equal times across instances, across midnight."""
    def ts(hours):
        stamp = T0 + timedelta(hours=hours)
        return stamp.replace(tzinfo=TOKYO if hours % 2 else NEW_YORK) if aware else stamp

    manager.from_string(ENTRY, "alpha")
    manager.from_string(ENTRY, "beta")
    for name in ("x", "y"):
        manager.activate("alpha", name, {"symbol": name, "level": 1})
    manager.activate("beta", "z", {"symbol": "z", "level": 1})
    feed = [("alpha", "x", 150.0, 0), ("alpha", "y", -40.0, 1), ("beta", "z", 25.0, 1), ("alpha", "x", -25.0, 3),
            ("alpha", "y", math.nan, 4), ("beta", "z", -60.0, 2), ("alpha", "x", 80.0, 6), ("alpha", "y", 10.0, 9)]
    for k, (template, instance, profit, hours) in enumerate(feed):
        manager.state_update(template, instance, {"profit": profit, "win": profit > 0, "ts": ts(hours), "k": k})
        if k == 4:
            manager.deactivate("alpha", "y")  # stopped; its events stay, and it records once more below


@pytest.fixture
def journal(tmp_path):
    """(path, manager): a manager attached to a journal at path that recorded a day; the journal stays open."""
    path = tmp_path / "desk.db"
    with EventJournal(path) as writer:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        writer.attach(manager)
        yield path, manager, writer


@pytest.mark.parametrize("aware", [False, True])
def test_a_reader_gives_the_report_of_the_manager_that_wrote_the_journal(journal, aware):
    path, manager, _ = journal
    record_day(manager, aware)
    with JournalReader(path) as reader:
        assert [name for _, name in reader.instances()] == ["x", "y", "z"]
        for since, until in WINDOWS:
            if aware:
                since, until = (b.replace(tzinfo=TOKYO) if b is not None else None for b in (since, until))
            assert_same_report(pnl_report(reader, since, until), pnl_report(manager, since, until))
        if _has("pandas"):
            assert events_frame(reader).equals(events_frame(manager))


def _has(module):
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def test_the_reader_follows_the_desk_while_it_records(journal):
    path, manager, _ = journal
    record_day(manager)
    with JournalReader(path) as reader:
        before = pnl_report(reader)
        manager.state_update("beta", "late", {"profit": 5.0, "win": True, "ts": T0 + timedelta(hours=40)})
        after = pnl_report(reader)
    assert "beta.late" not in before.instances and after.instances["beta.late"].total_profit == 5.0
    assert after.desk.total_profit == before.desk.total_profit + 5.0
    assert_same_report(after, pnl_report(manager))


def test_each_poll_sees_exactly_what_was_acknowledged(journal):
    """A reader keeps its place between reports, in the tables and in the log: while the desk records, each
    report holds a prefix of the acknowledged events (profit k for the k-th, so the total tells which), and
    instances of two templates that started interleaved keep the journal's order."""
    path, manager, _ = journal
    manager.from_string(ENTRY, "alpha")
    manager.from_string(ENTRY, "beta")
    names = [("alpha", "a"), ("beta", "b"), ("alpha", "c")]
    for template, instance in names:
        manager.activate(template, instance, {"symbol": instance, "level": 1})
    acknowledged = [0]

    def record():
        for k in range(1, 3001):
            template, instance = names[k % 3]
            manager.state_update(template, instance,
                                 {"profit": float(k), "win": True, "ts": T0 + timedelta(seconds=k)})
            acknowledged[0] = k
            if k % 100 == 0:
                time.sleep(0.001)  # let the polls in between

    with JournalReader(path) as reader:
        writer = threading.Thread(target=record)
        writer.start()
        while writer.is_alive():
            low = acknowledged[0]
            desk = pnl_report(reader).desk
            assert low <= desk.events <= acknowledged[0] + 1  # + the call in flight: written, not yet returned
            assert desk.total_profit == desk.events * (desk.events + 1) / 2
        writer.join()
        final = pnl_report(reader)
    assert list(final.instances) == ["beta.b", "alpha.c", "alpha.a"]
    assert list(final.templates) == ["beta", "alpha"]
    assert (final.desk.events, final.desk.total_profit) == (3000, 3000 * 3001 / 2)
    written = pnl_report(manager)
    for name, figures in final.instances.items():
        assert_same_figures(figures, written.instances[name], name)


# ---- the command-line tool ------------------------------------------------------------------------


@pytest.fixture
def tool(tmp_path):
    env = dict(os.environ)
    if "PYTHONPATH" in env:  # a relative dev build path must survive the change of directory
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))

    def run(*args):
        return subprocess.run([sys.executable, "-m", "brevant.zezuvo_tool", "pnl", *map(str, args)],
                              cwd=tmp_path, env=env, capture_output=True, text=True)
    return run


@pytest.mark.parametrize("options, since, until", [
    ([], None, None),
    (["--since", "2025-03-14T23:00"], T0 + timedelta(hours=3), None),
    (["--since", "2025-03-14", "--until", "2025-03-15"], T0.replace(hour=0), T0.replace(hour=0) + timedelta(1)),
])
def test_pnl_prints_the_table(journal, tool, options, since, until):
    path, manager, _ = journal
    record_day(manager)
    result = tool(path, *options)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == format_table(pnl_report(manager, since, until)) + "\n"


def written(write, report):
    out = io.StringIO()
    write(report, out)
    return out.getvalue()


def test_pnl_writes_csv_and_plot(journal, tool, tmp_path):
    path, manager, _ = journal
    record_day(manager)
    result = tool(path, "--csv", "figures.csv", "--daily-csv", "daily.csv", "--plot", "pnl.png", "--by", "template",
                  "--currency", "EUR", "--gap", "90")
    assert (result.returncode, result.stderr) == (0, "")
    report = pnl_report(manager)
    assert (tmp_path / "figures.csv").read_bytes().decode() == written(write_csv, report)
    assert (tmp_path / "daily.csv").read_bytes().decode() == written(write_daily_csv, report)
    if _has("matplotlib"):
        assert (tmp_path / "pnl.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_pnl_json_in_place_of_the_table(journal, tool):
    path, manager, _ = journal
    record_day(manager)
    since = T0 + timedelta(hours=3)
    result = tool(path, "--json", "--since", since.isoformat())
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == written(write_json, pnl_report(manager, since))
    assert json.loads(result.stdout)["desk"]["events"] == 4  # the window reached the report


@pytest.mark.parametrize("args, status, message", [
    (["missing.db"], 1, "zezuvo-templates pnl: "),
    (["{journal}", "--since", "yesterday"], 2, "argument --since: not an ISO date or date and time: 'yesterday'"),
    (["{journal}", "--since", "2025-03-14T09:00+09:00"], 1,
     "zezuvo-templates pnl: the window's bounds are timezone-aware and the events of instance 'alpha.x' are naive"),
    (["{journal}", "--csv", "no/such/dir/x.csv"], 1, "zezuvo-templates pnl: "),
    (["{journal}", "--daily-csv", "no/such/dir/x.csv"], 1, "zezuvo-templates pnl: "),
    *[(["{journal}", "--plot", "p.png", "--gap", gap], 2, f"argument --gap: not a positive number of minutes: '{gap}'")
      for gap in ("0", "-5", "nan", "inf", "1e300", "soon")],
    (["{journal}", "--plot", "p.png", "--by", "book"], 2, "argument --by: invalid choice: 'book'"),
])
def test_pnl_refuses(journal, tool, args, status, message):
    path, manager, _ = journal
    record_day(manager)
    result = tool(*(a.format(journal=path) for a in args))
    assert result.returncode == status
    assert message in result.stderr
