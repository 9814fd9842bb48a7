"""The report's other forms: the events as a pandas DataFrame, the per-instance figures as CSV, the running
totals as a PNG, and the table the command-line tool prints."""

import io
import math
import sys
from datetime import timedelta

import pytest

from brevant.zezuvo_pnl import events_frame, format_table, plot, pnl_report, write_csv

from .conftest import T0, TOKYO


@pytest.fixture
def small(desk):
    """Three instances of two templates; one event with a NaN profit; metadata on some events."""
    desk.state_update("alpha", "x", {"profit": 150.0, "win": True, "ts": T0, "venue": "CME"})
    desk.state_update("beta", "y", {"profit": 40.0, "win": True, "ts": T0 + timedelta(minutes=30), "venue": "ICE"})
    desk.state_update("alpha", "x", {"profit": -25.0, "win": False, "ts": T0 + timedelta(hours=5), "qty": 2})
    desk.state_update("alpha", "z", {"profit": math.nan, "win": False, "ts": T0 + timedelta(hours=1)})
    return desk


# ---- DataFrame -------------------------------------------------------------------------------


def test_events_frame(small):
    pytest.importorskip("pandas")
    frame = events_frame(small)
    assert list(frame.columns) == ["template", "instance", "ts", "profit", "win", "venue", "qty"]
    rows = frame.to_dict("records")
    assert [(r["template"], r["instance"], r["ts"], r["win"], r["venue"], r["qty"]) for r in rows] == [
        ("alpha", "alpha.x", T0, True, "CME", None),
        ("alpha", "alpha.x", T0 + timedelta(hours=5), False, None, 2),
        ("alpha", "alpha.z", T0 + timedelta(hours=1), False, None, None),
        ("beta", "beta.y", T0 + timedelta(minutes=30), True, "ICE", None),
    ]
    assert [r["profit"] for r in rows][:2] == [150.0, -25.0] and math.isnan(rows[2]["profit"])
    window = events_frame(small, since=T0 + timedelta(minutes=30), until=T0 + timedelta(hours=5))
    assert list(window["instance"]) == ["alpha.z", "beta.y"]


def test_events_frame_edge_cases(desk):
    pytest.importorskip("pandas")
    empty = events_frame(desk)
    assert list(empty.columns) == ["template", "instance", "ts", "profit", "win"] and len(empty) == 0
    # A metadata key named like a column of the frame gives a second column of that name.
    desk.state_update("alpha", "x", {"profit": 1.0, "win": True, "ts": T0.replace(tzinfo=TOKYO), "instance": "m"})
    frame = events_frame(desk)
    assert list(frame.columns) == ["template", "instance", "ts", "profit", "win", "instance"]
    assert list(frame.iloc[0]) == ["alpha", "alpha.x", T0.replace(tzinfo=TOKYO), 1.0, True, "m"]


# ---- CSV and the table -----------------------------------------------------------------------

CSV = """\
instance,template,events,wins,win_rate,total_profit,gross_profit,gross_loss,profit_factor,largest_win,\
largest_loss,average_win,average_loss,expectancy,max_drawdown,current_drawdown,first_ts,last_ts,non_finite_events
alpha.x,alpha,2,1,0.5,125.0,150.0,-25.0,6.0,150.0,-25.0,150.0,-25.0,62.5,25.0,25.0,2025-03-14T20:00:00,\
2025-03-15T01:00:00,0
alpha.z,alpha,1,0,0.0,0.0,0.0,0.0,,0.0,0.0,0.0,0.0,0.0,0.0,0.0,2025-03-14T21:00:00,2025-03-14T21:00:00,1
beta.y,beta,1,1,1.0,40.0,40.0,0.0,inf,40.0,0.0,40.0,0.0,40.0,0.0,0.0,2025-03-14T20:30:00,2025-03-14T20:30:00,0
"""


def test_csv(small, tmp_path):
    report = pnl_report(small)
    out = io.StringIO()
    write_csv(report, out)
    assert out.getvalue() == CSV
    write_csv(report, tmp_path / "pnl.csv")
    assert (tmp_path / "pnl.csv").read_bytes().decode() == CSV


TABLE = """\
instance events win rate        total profit factor max drawdown  current dd          last event
alpha.x       2    50.0%       125.00          6.00        25.00       25.00 2025-03-15 01:00:00
alpha.z       1     0.0%         0.00             -         0.00        0.00 2025-03-14 21:00:00
beta.y        1   100.0%        40.00           inf         0.00        0.00 2025-03-14 20:30:00

template events win rate        total profit factor max drawdown  current dd          last event
alpha         3    33.3%       125.00          6.00        25.00       25.00 2025-03-15 01:00:00
beta          1   100.0%        40.00           inf         0.00        0.00 2025-03-14 20:30:00

desk          4    50.0%       165.00          7.60        25.00       25.00 2025-03-15 01:00:00
(1 event with a NaN or infinite profit is counted, and left out of the money figures)"""


def test_table(small):
    assert format_table(pnl_report(small)) == TABLE


# ---- the plot ---------------------------------------------------------------------------------


@pytest.mark.parametrize("window", [(None, None), (T0 + timedelta(minutes=30), None), (T0 + timedelta(days=9), None)])
def test_plot_is_a_readable_png(small, tmp_path, window):
    image = pytest.importorskip("matplotlib.image")
    path = tmp_path / "pnl.png"
    plot(small, path, *window)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    pixels = image.imread(path)
    assert pixels.shape == (550, 1000, 4)
    assert len({tuple(p) for p in pixels.reshape(-1, 4)[::97]}) > 3  # lines and shading, not a blank canvas


# ---- optional dependencies ----------------------------------------------------------------------


@pytest.mark.parametrize("module, call, extra", [
    ("pandas", lambda desk, path: events_frame(desk), "pandas"),
    ("matplotlib.figure", lambda desk, path: plot(desk, path), "plot"),
])
def test_a_missing_extra_says_which_to_install(desk, tmp_path, monkeypatch, module, call, extra):
    monkeypatch.setitem(sys.modules, module, None)  # import fails as for a package that is not installed
    with pytest.raises(ImportError, match=rf"pip install 'brevant-zezuvo-templates\[{extra}\]'"):
        call(desk, tmp_path / "pnl.png")
    assert not (tmp_path / "pnl.png").exists()
