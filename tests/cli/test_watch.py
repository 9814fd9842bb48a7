"""`zezuvo-templates pnl JOURNAL --watch SECONDS` while the desk records: on a terminal (a pseudo-terminal) the
table redrawn in place, into a pipe one refresh after another; ended by Ctrl-C or a reader that went away."""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
from datetime import datetime

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal

ENTRY = 'entry_{{ symbol }} = "if price > {{ level }}: buy"\n'
REDRAW = "\x1b[H\x1b[J"
PATIENCE = 60  # seconds before a test gives up waiting for a refresh


@pytest.fixture
def desk(tmp_path):
    """(path, manager): a manager recording into the journal at path, one event of alpha.x recorded."""
    path = tmp_path / "desk.db"
    with EventJournal(path) as writer:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        writer.attach(manager)
        manager.from_string(ENTRY, "alpha")
        manager.activate("alpha", "x", {"symbol": "x", "level": 1})
        manager.state_update("alpha", "x", {"profit": 12.5, "win": True, "ts": datetime(2025, 3, 14, 9)})
        yield path, manager


def start(path, stdout, *, ignore_hangup=False):
    env = dict(os.environ)
    if "PYTHONPATH" in env:
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))

    def signals():
        # As a shell starts a program in a terminal, whatever this run inherited (a background job ignores SIGINT).
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGHUP, signal.SIG_IGN if ignore_hangup else signal.SIG_DFL)

    return subprocess.Popen([sys.executable, "-m", "brevant.zezuvo_tool", "pnl", str(path), "--watch", "0.1"],
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, env=env,
                            preexec_fn=signals)


def read_until(fd, seen, done):
    """Reads fd onto seen (a list of text) until done(text so far)."""
    deadline = time.monotonic() + PATIENCE
    while not done("".join(seen)):
        assert time.monotonic() < deadline, f"no such refresh in: {''.join(seen)!r}"
        if select.select([fd], [], [], 1)[0]:
            chunk = os.read(fd, 65536)
            assert chunk, f"output ended early: {''.join(seen)!r}"
            seen.append(chunk.decode().replace("\r\n", "\n"))
    return "".join(seen)


def rows(refresh):
    """name -> the cells of its row, of a refresh's table (its rows of figures)."""
    return {words[0]: words[1:] for words in map(str.split, refresh.splitlines()) if words[1:2] and words[1].isdigit()}


def changes(refresh):
    # events, win rate, total, change: a row with no change has one cell fewer before the profit factor.
    return {name: cells[3] if len(cells) == 9 else "" for name, cells in rows(refresh).items()}


def complete(refresh):
    return re.search(r"\ndesk [^\n]*\n", refresh) is not None


def watch_until_late_event(desk, process, fd, split):
    """Waits for the first refresh, records beta.late, waits for a refresh that shows it; all the output."""
    path, manager = desk
    seen = []
    first = split(read_until(fd, seen, lambda text: any(map(complete, split(text)))))[0]
    assert changes(first) == {"alpha.x": "", "alpha": "", "desk": ""}
    manager.from_string(ENTRY, "beta")
    manager.state_update("beta", "late", {"profit": -3.0, "win": False, "ts": datetime(2025, 3, 14, 10)})
    read_until(fd, seen, lambda text: any("beta.late" in r and complete(r) for r in split(text)))
    return "".join(seen)


def assert_ends_cleanly(process):
    assert process.wait(timeout=PATIENCE) == 0
    assert process.stderr.read() == b""
    process.stderr.close()


def screens(text):
    return text.split(REDRAW)[1:]


@pytest.mark.parametrize("ending", ["interrupt", "hang-up", "closed"])
def test_on_a_terminal_the_table_is_redrawn_in_place_with_the_changes(desk, ending):
    master, slave = pty.openpty()
    process = start(desk[0], slave)
    os.close(slave)
    try:
        output = watch_until_late_event(desk, process, master, screens)
        assert output.startswith(REDRAW)
        late = next(r for r in screens(output) if "beta.late" in r)
        assert late.startswith("as of ") and datetime.fromisoformat(late.splitlines()[0][6:])
        assert changes(late) == {"alpha.x": "", "beta.late": "-3.00", "alpha": "", "beta": "-3.00",
                                 "desk": "-3.00"}
        assert rows(late)["desk"][:3] == ["2", "50.0%", "9.50"]
        assert list(rows(late))[-1] == "desk"
        if ending == "interrupt":
            process.send_signal(signal.SIGINT)
        else:  # the terminal went away: the next refresh cannot be written
            os.close(master)
            master = None
            if ending == "hang-up":
                process.send_signal(signal.SIGHUP)
        assert_ends_cleanly(process)
    finally:
        if master is not None:
            os.close(master)
        if process.poll() is None:
            process.kill()
            process.wait()


def refreshes(text):
    return text.split("\n\nas of ")


@pytest.mark.parametrize("reader_leaves", [False, True])
def test_into_a_pipe_each_refresh_follows_the_last(desk, reader_leaves):
    process = start(desk[0], subprocess.PIPE)
    try:
        output = watch_until_late_event(desk, process, process.stdout.fileno(), refreshes)
        assert output.startswith("as of ") and "\x1b" not in output
        late = next(r for r in refreshes(output) if "beta.late" in r)
        assert changes(late)["desk"] == "-3.00"
        if reader_leaves:  # as `... | head`: the next refresh meets a closed pipe
            process.stdout.close()
        else:
            process.send_signal(signal.SIGINT)
        assert_ends_cleanly(process)
    finally:
        if not process.stdout.closed:
            process.stdout.close()
        if process.poll() is None:
            process.kill()
            process.wait()


def test_under_nohup_a_hang_up_is_ignored(desk):
    path, manager = desk
    process = start(path, subprocess.PIPE, ignore_hangup=True)
    try:
        fd, seen = process.stdout.fileno(), []
        read_until(fd, seen, lambda text: any(map(complete, refreshes(text))))
        process.send_signal(signal.SIGHUP)
        manager.state_update("alpha", "x", {"profit": 1.0, "win": True, "ts": datetime(2025, 3, 14, 11)})
        read_until(fd, seen, lambda text: any(complete(r) and changes(r)["desk"] == "+1.00" for r in refreshes(text)))
        process.send_signal(signal.SIGINT)
        assert_ends_cleanly(process)
    finally:
        process.stdout.close()
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("args, message", [
    (["--watch", "0"], "argument --watch: not a number of seconds above 0 and at most a day: '0'"),
    (["--watch", "-2"], "argument --watch: not a number of seconds above 0 and at most a day: '-2'"),
    (["--watch", "soon"], "argument --watch: not a number of seconds above 0 and at most a day: 'soon'"),
    (["--watch", "nan"], "argument --watch: not a number of seconds above 0 and at most a day: 'nan'"),
    (["--watch", "1e6"], "argument --watch: not a number of seconds above 0 and at most a day: '1e6'"),
    (["--watch", "1", "--csv", "x.csv"], "--watch cannot be combined with --csv"),
    (["--watch", "1", "--daily-csv", "x.csv"], "--watch cannot be combined with --daily-csv"),
    (["--json", "--watch", "1"], "--watch cannot be combined with --json"),
    (["--watch", "1", "--plot", "x.png"], "--watch cannot be combined with --plot"),
])
def test_watch_usage_errors_exit_2(tmp_path, args, message):
    result = subprocess.run([sys.executable, "-m", "brevant.zezuvo_tool", "pnl", "desk.db", *args], cwd=tmp_path,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(
                                map(os.path.abspath, os.environ.get("PYTHONPATH", "").split(os.pathsep)))},
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (2, "") and message in result.stderr
    assert not (tmp_path / "x.csv").exists() and not (tmp_path / "desk.db").exists()
