"""The picture: an axis of trading time, the drawdown shading inside sessions, the title, stable colours,
stopped instances and the template lines.  The figure is inspected, not its pixels."""

from datetime import datetime, timedelta

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalReader
from brevant.zezuvo_pnl import pnl_figure

from .conftest import ENTRY, new_desk

pytest.importorskip("matplotlib")
from matplotlib.colors import to_hex  # noqa: E402
from matplotlib.dates import date2num  # noqa: E402

THURSDAY = datetime(2025, 3, 13, 9, 30)
SESSIONS = [THURSDAY, THURSDAY + timedelta(days=1), THURSDAY + timedelta(days=4)]  # Thu, Fri, then Mon
MINUTES = 10


def trade_sessions(manager, starts, profit=lambda k: 10.0 if k % 3 else -25.0):
    """alpha.a and beta.b trading in turn, an event every MINUTES from each start to 16:00."""
    k = 0
    for start in starts:
        ts = start
        while ts <= start.replace(hour=16, minute=0):
            template, name = ("alpha", "a") if k % 2 else ("beta", "b")
            manager.state_update(template, name, {"profit": profit(k), "win": profit(k) > 0, "ts": ts})
            ts += timedelta(minutes=MINUTES)
            k += 1


def line(axes, label):
    (found,) = [candidate for candidate in axes.get_lines() if candidate.get_label() == label]
    return found


def desk_positions(figure):
    """The axis position of each event of the desk, in order (the step line has 0 before the first, and the
    end after the last)."""
    return list(line(figure.axes[0], "desk").get_xdata())[1:-1]


@pytest.fixture
def week(desk):
    trade_sessions(desk, SESSIONS)
    return desk


@pytest.mark.parametrize("gap, cut_night, cut_weekend", [
    (None, True, True),                   # found from the data: every pause of a night or longer
    (timedelta(hours=24), False, True),
    (timedelta(days=3), False, False),    # the weekend is 65.5 hours
])
def test_long_pauses_are_cut_to_narrow_breaks(week, gap, cut_night, cut_weekend):
    figure = pnl_figure(week, gap=gap)
    positions = desk_positions(figure)
    per_session = len(positions) // 3
    step = MINUTES / (24 * 60)
    # Inside a session the axis is the clock.
    assert positions[1] - positions[0] == pytest.approx(step)
    session = positions[per_session - 1] - positions[0]
    night = positions[per_session] - positions[per_session - 1]
    weekend = positions[2 * per_session] - positions[2 * per_session - 1]
    for width, cut, real in ((night, cut_night, 17.5 / 24), (weekend, cut_weekend, 65.5 / 24)):
        if cut:
            assert 0 < width < session / 10
        else:
            assert width == pytest.approx(real)
    # The dates are written at the start of each session.
    labels = [tick.get_text() for tick in figure.axes[0].get_xticklabels()]
    expected = ["Thu", *(["Fri"] if cut_night else []), *(["Mon"] if cut_weekend or cut_night else [])]
    if cut_night or cut_weekend:
        assert [label.split()[0] for label in labels] == expected


def test_a_day_without_a_long_pause_keeps_the_clock(desk):
    # A 90-minute lunch among events five minutes apart is no break.
    for k, ts in enumerate([THURSDAY + timedelta(minutes=5 * k) for k in range(30)]
                           + [THURSDAY + timedelta(minutes=150 + 90 + 5 * k) for k in range(30)]):
        desk.state_update("alpha", "a", {"profit": 1.0, "win": True, "ts": ts})
    figure = pnl_figure(desk)
    stamps = [THURSDAY + timedelta(minutes=5 * k) for k in range(30)] + \
             [THURSDAY + timedelta(minutes=240 + 5 * k) for k in range(30)]
    assert desk_positions(figure) == pytest.approx([date2num(ts) for ts in stamps])
    assert not [candidate for candidate in figure.axes[0].get_lines() if candidate.get_linestyle() == "--"]


def test_the_drawdown_shading_stops_at_each_break(desk):
    # Losses late on Thursday: the desk is still below its best when Friday opens.
    trade_sessions(desk, SESSIONS[:2], profit=lambda k: 30.0 if k < 20 else -15.0)
    figure = pnl_figure(desk)
    axes = figure.axes[0]
    breaks = [candidate.get_xdata()[0] for candidate in axes.get_lines() if candidate.get_linestyle() == "--"]
    assert len(breaks) == 1
    shaded = [path.vertices[:, 0] for collection in axes.collections for path in collection.get_paths()]
    assert shaded
    assert any(xs.max() < breaks[0] for xs in shaded) and any(xs.min() > breaks[0] for xs in shaded)
    assert not [xs for xs in shaded if xs.min() < breaks[0] < xs.max()]


def test_an_instance_keeps_its_colour_whatever_else_is_drawn():
    first, second = new_desk(), new_desk()
    for name in ("a", "b", "c"):
        first.state_update("alpha", name, {"profit": 1.0, "win": True, "ts": THURSDAY})
    for name in ("c", "z"):  # another set, in another order
        second.state_update("alpha", name, {"profit": 1.0, "win": True, "ts": THURSDAY})
        second.state_update("beta", name, {"profit": 1.0, "win": True, "ts": THURSDAY})
    colours = [{found.get_label().split()[0]: to_hex(found.get_color()) for found in pnl_figure(manager).axes[0].get_lines()}
               for manager in (first, second)]
    assert colours[0]["alpha.c"] == colours[1]["alpha.c"]


def test_a_stopped_instance_ends_with_a_marker_at_its_last_event(week):
    week.activate("alpha", "a", {"symbol": "a", "level": 1})  # alpha.a runs on; beta.b never activated
    week.deactivate("alpha", "a")
    week.activate("alpha", "a", {"symbol": "a", "level": 1})
    axes = pnl_figure(week).axes[0]
    labels = [found.get_label() for found in axes.get_lines()]
    assert "alpha.a" in labels and "beta.b (stopped)" in labels
    stopped = line(axes, "beta.b (stopped)")
    markers = [found for found in axes.get_lines() if found.get_marker() not in (None, "None", "")]
    assert len(markers) == 1 and markers[0].get_color() == stopped.get_color()
    assert markers[0].get_xdata()[0] == stopped.get_xdata()[-1] < line(axes, "alpha.a").get_xdata()[-1]


def test_by_template_draws_the_templates(desk):
    desk.from_string(ENTRY, "gamma")
    for template, name, profit in [("alpha", "a", 5.0), ("alpha", "b", -2.0), ("gamma", "c", 1.0)]:
        desk.state_update(template, name, {"profit": profit, "win": profit > 0, "ts": THURSDAY})
    axes = pnl_figure(desk, by="template").axes[0]
    alpha = line(axes, "alpha (stopped)")
    assert alpha.get_ydata()[-1] == 3.0
    assert {found.get_label() for found in axes.get_lines()} >= {"alpha (stopped)", "gamma (stopped)", "desk"}


def test_the_title_names_the_source_the_window_and_the_last_event(week, tmp_path):
    axes = pnl_figure(week, currency="EUR").axes[0]
    assert axes.get_title() == "P&L of the manager: whole history, as of 2025-03-17 16:00:00"
    assert axes.get_ylabel() == "running total (EUR)"
    since, until = SESSIONS[1], SESSIONS[2]
    assert pnl_figure(week, since, until).axes[0].get_title() == \
        "P&L of the manager: 2025-03-14 09:30 to 2025-03-17 09:30, as of 2025-03-14 16:00:00"
    with EventJournal(tmp_path / "book.db") as writer:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        writer.attach(manager)
        manager.from_string(ENTRY, "alpha")
        manager.state_update("alpha", "a", {"profit": 1.0, "win": True, "ts": THURSDAY})
        with JournalReader(tmp_path / "book.db") as reader:
            assert pnl_figure(reader, since=THURSDAY).axes[0].get_title() == \
                "P&L of book.db: since 2025-03-13 09:30, as of 2025-03-13 09:30:00"


@pytest.mark.parametrize("keywords, message", [
    ({"by": "book"}, "by must be 'instance' or 'template'"),
    ({"gap": timedelta(0)}, "gap must be a positive timedelta"),
    ({"gap": 3600}, "gap must be a positive timedelta"),
])
def test_bad_options_are_refused_and_leave_the_next_call_working(week, keywords, message):
    with pytest.raises(ValueError, match=message):
        pnl_figure(week, **keywords)
    assert pnl_figure(week).axes[0].get_lines()
