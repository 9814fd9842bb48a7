"""A machine without the runtime (risk, reporting) reads the desk's journals: the readers, the P&L and the tool's
`pnl` take their records and figures from the core's reading build there, with the same figures and records as
the writer's side, while brevant.zezuvo_templates itself, the writer and the commands that load rules still fail
for want of the runtime.  Shown on this build with the runtime's modules hidden, and on the release wheel
installed alone into a fresh environment."""

import io
import json
import pickle
import subprocess
import sys
from dataclasses import dataclass
from datetime import datetime, timedelta
from importlib.util import find_spec

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import DeskReader, EventJournal, JournalReader
from brevant.zezuvo_journal._core import core
from brevant.zezuvo_pnl import events_frame, pnl_report, write_csv, write_json

from install_checks import CLEAN_ENV, check, fresh_venv

# What a process does without the runtime: imports of its modules fail as they do where it is not installed.
HIDE_RUNTIME = "import sys\nsys.modules['brevant.zezuvo'] = sys.modules['brevant.zezuvo_dsl'] = None\n"

# Run in the reading process, on the journal argv[1] with the reader argv[2] (JournalReader or DeskReader): what it
# reads, and how what needs the runtime fails.  The DataFrame, and the picture (into argv[3]), where pandas and
# matplotlib are installed (the [desk] extra).
READ = """
import io, json, os, sys
from importlib.util import find_spec
from brevant.zezuvo_journal import DeskReader, JournalReader
from brevant.zezuvo_journal._core import core
from brevant.zezuvo_pnl import events_frame, plot, pnl_report, write_json
import brevant.zezuvo_journal as journal


def failure(action):
    try:
        action()
    except ModuleNotFoundError as error:
        return error.name
    return None


with {"JournalReader": JournalReader, "DeskReader": DeskReader}[sys.argv[2]](sys.argv[1]) as reader:
    events = {f"{t}:{i}": [repr(e) for e in reader.events(t, i)] for t, i in reader.instances()}
    record_module = type(reader.events(*reader.instances()[0])[0]).__module__
    report = io.StringIO()
    write_json(pnl_report(reader), report)
    frame = events_frame(reader).to_csv() if find_spec("pandas") else None
    if find_spec("matplotlib"):
        plot(reader, sys.argv[3])
print(json.dumps({
    "core": core.__name__, "record_module": record_module, "events": events, "report": report.getvalue(),
    "frame": frame, "picture": os.path.getsize(sys.argv[3]) if find_spec("matplotlib") else None,
    "templates_import": failure(lambda: __import__("brevant.zezuvo_templates")),
    "writer": failure(lambda: journal.EventJournal),
    "still_hidden": "brevant.zezuvo_templates" not in sys.modules,
}))
"""

READING_CORE = "brevant.zezuvo_journal._reading_core"
T0 = datetime(2026, 3, 6, 15, 58)  # a Friday's close: the history runs over the weekend


@dataclass(frozen=True)
class Written:
    """A journal, how to open it, and what the side with the runtime reads and reports of it."""

    target: str
    reader: str
    events: dict[str, list[str]]
    report: str  # write_json's text
    table: str  # write_csv's text
    frame: str | None  # events_frame's, as CSV (where pandas is installed)


def record(journal, shift=0.0):
    """A manager attached to the journal: two templates, three instances (one stopped), over two sessions (a
    weekend between), with metadata; returns the manager."""
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    journal.attach(manager)
    manager.from_string('entry_{{ symbol }} = "if price > {{ level }}: buy"\n', "entries")
    manager.from_string('exit_{{ symbol }} = "if price < {{ level }}: sell"\n', "exits")
    instances = [("entries", "nq"), ("entries", "es"), ("exits", "nq")]
    for template, name in instances:
        manager.activate(template, name, {"symbol": name, "level": 1})
    for i, profit in enumerate([150.0, -25.5, 0.1, 0.2, -40.0, 1e-3, 33.25]):
        template, name = instances[i % 3]
        stamp = T0 + timedelta(minutes=i) + (timedelta(days=3) if i >= 4 else timedelta())
        manager.state_update(template, name, {"profit": profit + shift, "win": profit > 0, "ts": stamp,
                                              "fill": f"f{i}", "fee": 1.25})
    manager.deactivate("entries", "es")
    return manager


def read_here(reader, target, report_source=None):
    """What this process (with the runtime) reads of the journal: its records, and the figures of report_source
    (the writer's manager) or else of the reader."""
    with reader(target) as opened:
        events = {f"{t}:{i}": [repr(e) for e in opened.events(t, i)] for t, i in opened.instances()}
        report = pnl_report(report_source or opened)
        frame = events_frame(report_source or opened).to_csv() if find_spec("pandas") else None
    as_json, as_csv = io.StringIO(), io.StringIO()
    write_json(report, as_json)
    write_csv(report, as_csv)
    return Written(str(target), reader.__name__, events, as_json.getvalue(), as_csv.getvalue(), frame)


@pytest.fixture(scope="module")
def written_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("desk") / "desk.db"
    with EventJournal(path) as journal:
        manager = record(journal)
    return read_here(JournalReader, path, manager)


@pytest.fixture(params=["file", "desk"])
def written(request):
    """A journal file, or a desk's PostgreSQL database of two books (the figures of every book and of the desk,
    as a DeskReader reads them where the runtime is)."""
    if request.param == "file":
        return request.getfixturevalue("written_file")
    server = request.getfixturevalue("postgres_server")
    dsn = server.conninfo(server.new_database())
    for book, shift in (("es", 0.0), ("nq", 0.5)):
        with EventJournal(dsn, book=book) as journal:
            record(journal, shift)
    return read_here(DeskReader, dsn)


def reads_like_the_writer(found, written, extras):
    assert found["core"] == READING_CORE
    assert found["record_module"] == READING_CORE
    assert found["events"] == written.events
    assert found["report"] == written.report
    if extras:
        assert found["frame"] == written.frame and found["frame"] is not None
        assert found["picture"] > 0
    assert found["templates_import"] == "brevant.zezuvo"
    assert found["writer"] == "brevant.zezuvo"
    assert found["still_hidden"]


def tool_reads_like_the_writer(tool, written, tmp_path, env=None):
    """`pnl --json` and `--csv` give the writer's figures; a command that loads rules says it needs the runtime."""
    csv = tmp_path / "desk.csv"
    shown = subprocess.run([*tool, "pnl", written.target, "--json", "--csv", csv], capture_output=True, text=True,
                           env=env)
    assert (shown.returncode, shown.stderr) == (0, ""), shown
    assert shown.stdout == written.report
    assert csv.read_text() == written.table
    refused = subprocess.run([*tool, "check", "--lenient", "breakout_monitor", "--set", "symbol=/NQ"],
                             capture_output=True, text=True, env=env)
    assert refused.returncode == 2
    assert "needs the trading runtime (brevant.zezuvo)" in refused.stderr and "only pnl" in refused.stderr


def test_the_readers_pick_the_core_where_the_runtime_is():
    from brevant.zezuvo_journal._core import PerformanceEvent, ZeZuvoMultiTemplateManager

    assert core is zt
    assert PerformanceEvent is zt.PerformanceEvent and ZeZuvoMultiTemplateManager is zt.ZeZuvoMultiTemplateManager


def test_both_builds_load_side_by_side_each_with_its_own_records_and_the_same_figures():
    import importlib

    reading = importlib.import_module(READING_CORE)
    assert sys.modules["brevant.zezuvo_templates"] is zt  # the reading build does not take the core's name
    assert reading is not zt and reading.PerformanceEvent is not zt.PerformanceEvent
    stamps = [datetime(2026, 3, 6, 15, 58) + timedelta(minutes=i) for i in range(4)]
    rows = [(stamp, profit, profit > 0, {"fill": i}) for i, (stamp, profit) in
            enumerate(zip(stamps, [0.1, 0.2, -0.3, 1e16]))]
    ours = [reading.PerformanceEvent(*row) for row in rows]
    theirs = [zt.PerformanceEvent(*row) for row in rows]
    assert list(map(repr, ours)) == list(map(repr, theirs))
    assert (reading.ZeZuvoRuntimeTemplateExecutor._pnl_fold(ours, True)
            == zt.ZeZuvoRuntimeTemplateExecutor._pnl_fold(theirs, True))
    # A record pickles as one of the module that made it, so each machine reads back its own kind.
    assert [type(pickle.loads(pickle.dumps(e))) for e in (ours[0], theirs[0])] == [reading.PerformanceEvent,
                                                                                    zt.PerformanceEvent]


def test_the_reading_build_records_but_loads_no_rule():
    import importlib

    reading = importlib.import_module(READING_CORE)
    manager = reading.ZeZuvoMultiTemplateManager(None)
    manager.from_string('entry_{{ symbol }} = "if price > 1: buy"\n', "entries")
    with pytest.raises(ModuleNotFoundError, match="needs the trading runtime") as refused:
        manager.activate("entries", "nq", {"symbol": "nq"})
    assert refused.value.name == "brevant.zezuvo"
    assert manager.get_system_health_report().total_active_instances == 0
    with pytest.raises(ModuleNotFoundError, match="needs the trading runtime"):
        reading.ZeZuvoRuntime()


def test_without_the_runtime_this_build_reads_a_journal_as_the_writer_did(written, tmp_path):
    pytest.importorskip("pandas")
    pytest.importorskip("matplotlib")
    found = subprocess.run([sys.executable, "-c", HIDE_RUNTIME + READ, written.target, written.reader,
                            tmp_path / "desk.png"], capture_output=True, text=True)
    assert found.returncode == 0, found.stderr
    reads_like_the_writer(json.loads(found.stdout), written, extras=True)
    tool = [sys.executable, "-c", HIDE_RUNTIME + "from brevant.zezuvo_tool import main\nsys.exit(main(sys.argv[1:]))"]
    tool_reads_like_the_writer(tool, written, tmp_path)


@pytest.mark.slow
def test_the_release_wheel_alone_reads_a_journal_written_elsewhere(wheels, written_file, tmp_path):
    python = fresh_venv(tmp_path / "venv")
    check([python, "-m", "pip", "install", "-q", "jinja2"], env=CLEAN_ENV)
    check([python, "-m", "pip", "install", "-q", "--no-index", wheels.package], env=CLEAN_ENV)
    found = subprocess.run([python, "-c", READ, written_file.target, "JournalReader", tmp_path / "desk.png"],
                           capture_output=True, text=True, env=CLEAN_ENV, cwd=tmp_path)
    assert found.returncode == 0, found.stderr
    reads_like_the_writer(json.loads(found.stdout), written_file, extras=False)
    tool_reads_like_the_writer([python.parent / "zezuvo-templates"], written_file, tmp_path, env=CLEAN_ENV)
