"""The report's other forms: the events as a pandas DataFrame, the figures of every level as CSV and JSON, the
daily maps as CSV and a DataFrame, the running totals as a PNG, and the table the command-line tool prints."""

import csv
import io
import json
import math
import os
import subprocess
import sys
from datetime import date, datetime, timedelta

import pytest

from brevant.zezuvo_pnl import (CSV_FIELDS, DAILY_CSV_FIELDS, PnLFigures, daily_frame, events_frame, format_table, plot,
                                pnl_report, write_csv, write_daily_csv, write_json)

from .conftest import T0, TOKYO, same_value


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


@pytest.mark.parametrize("values, dtype", [
    ([3, -2], "int64"),
    ([2 ** 63 - 1, -(2 ** 63)], "int64"),
    ([2 ** 63, 1], "object"),  # beyond int64
    ([1.5, 2.0], "float64"),
    ([1, 2.5], "float64"),
    ([2 ** 53 + 1, 0.5], "object"),  # a float would not hold the int
    ([True, False], "bool"),
    ([1, True], "object"),
    ([1, None], "object"),  # None stays None, not NaN
    ([1.5, None], "object"),
    (["CME", "ICE"], "text"),
    (["CME", 1], "object"),
    ([{"a": 1}, [1]], "object"),
])
def test_events_frame_metadata_columns_take_their_natural_dtype(desk, values, dtype):
    pandas = pytest.importorskip("pandas")
    for k, value in enumerate(values):
        metadata = {"m": value} if value is not None else {}
        desk.state_update("alpha", "x", {"profit": 1.0, "win": True, "ts": T0 + timedelta(minutes=k), **metadata})
    column = events_frame(desk)["m"]
    if dtype == "text":
        assert pandas.api.types.is_string_dtype(column.dtype)
    else:
        assert str(column.dtype) == dtype
    got = column.tolist()
    assert got == values  # the values themselves (None stays None)


# ---- CSV, JSON and the daily frame: read back, they give the report ---------------------------------------


@pytest.fixture
def awkward(desk):
    """Figures whose shortest text has many digits, an overflow to inf, a NaN profit, aware stamps."""
    for k, (template, instance, profit) in enumerate([
            ("alpha", "x", 0.1), ("alpha", "x", 0.2), ("beta", "y", -1 / 3), ("alpha", "z", 1e308),
            ("alpha", "z", 1e308), ("beta", "y", math.nan), ("alpha", "x", -5e-324)]):
        desk.state_update(template, instance, {"profit": profit, "win": profit > 0,
                                               "ts": (T0 + timedelta(hours=3 * k)).replace(tzinfo=TOKYO)})
    return pnl_report(desk)


def levels(report):
    """(level, name, figures) in the order the exports write them."""
    return ([("instance", n, f) for n, f in report.instances.items()]
            + [("template", n, f) for n, f in report.templates.items()]
            + [("book", n, f) for n, f in report.books.items()] + [("desk", "desk", report.desk)])


def cell(field, text):
    if text == "":
        return None
    if field in ("events", "wins", "non_finite_events"):
        return int(text)
    return datetime.fromisoformat(text) if field.endswith("_ts") else float(text)


def test_csv_reads_back_as_every_level_of_the_report(awkward):
    out = io.StringIO()
    write_csv(awkward, out)
    rows = list(csv.DictReader(io.StringIO(out.getvalue())))
    assert list(rows[0]) == CSV_FIELDS and CSV_FIELDS[:3] == ["level", "name", "events"]
    assert [(r["level"], r["name"]) for r in rows] == [(level, name) for level, name, _ in levels(awkward)]
    assert awkward.desk.total_profit == math.inf and ",inf," in out.getvalue()  # the two 1e308 overflow
    for row, (_, name, figures) in zip(rows, levels(awkward)):
        for field in CSV_FIELDS[2:]:
            assert same_value(cell(field, row[field]), getattr(figures, field)), (name, field, row[field])


def test_daily_csv_and_frame_read_back_as_the_daily_maps(awkward, tmp_path):
    write_daily_csv(awkward, tmp_path / "daily.csv")
    with open(tmp_path / "daily.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.reader(file))
    assert rows[0] == DAILY_CSV_FIELDS == ["level", "name", "day", "profit"]
    expected = [(level, name, day, profit) for level, name, figures in levels(awkward)
                for day, profit in figures.daily.items()]
    got = [(level, name, date.fromisoformat(day), float(profit)) for level, name, day, profit in rows[1:]]
    assert len(got) == len(expected) and all(map(same_value, got, expected))
    if _has("pandas"):
        frame = daily_frame(awkward)
        assert list(frame.columns) == ["level", "name", "day", "profit"] and str(frame["profit"].dtype) == "float64"
        assert all(map(same_value, zip(frame["level"], frame["name"], frame["day"].dt.date, frame["profit"]),
                       expected))


def test_daily_frame_of_a_desk_without_a_day(desk):
    pytest.importorskip("pandas")
    desk.state_update("alpha", "x", {"profit": math.nan, "win": False, "ts": T0})  # no finite profit: no day
    frame = daily_frame(pnl_report(desk))
    assert list(frame.columns) == ["level", "name", "day", "profit"] and len(frame) == 0


def test_json_is_strict_and_reads_back_as_the_report(awkward):
    out = io.StringIO()
    write_json(awkward, out)

    def refuse(token):
        raise AssertionError(f"{token} is not JSON")
    whole = json.loads(out.getvalue(), parse_constant=refuse)
    assert list(whole) == ["since", "until", "instances", "templates", "books", "desk"]
    assert (whole["since"], whole["books"]) == (None, {})
    for level, records in (("instances", awkward.instances), ("templates", awkward.templates)):
        assert list(whole[level]) == list(records)
    read = [(name, whole[key][name] if key != "desk" else whole["desk"], figures)
            for key, (_, name, figures) in zip(["instances"] * len(awkward.instances)
                                               + ["templates"] * len(awkward.templates) + ["desk"], levels(awkward))]
    for name, values, figures in read:
        assert list(values) == list(PnLFigures.__dataclass_fields__)
        for field, value in values.items():
            expected = getattr(figures, field)
            if field == "daily":
                value = {date.fromisoformat(day): float(profit) for day, profit in value.items()}
            elif field.endswith("_ts"):
                value = datetime.fromisoformat(value)
            elif isinstance(expected, float):
                value = float(value)  # a number, or the text of one that is not finite
            assert same_value(value, expected), (name, field, value)
    assert whole["desk"]["total_profit"] == "inf" and whole["templates"]["alpha"]["total_profit"] == "inf"


def test_json_of_a_window(small, tmp_path):
    since = T0 + timedelta(minutes=30)
    write_json(pnl_report(small, since=since), tmp_path / "pnl.json")
    whole = json.loads((tmp_path / "pnl.json").read_text(encoding="utf-8"))
    assert (whole["since"], whole["until"], list(whole["instances"])) == (since.isoformat(), None,
                                                                         ["alpha.x", "alpha.z", "beta.y"])


CSV = """\
level,name,events,wins,win_rate,total_profit,gross_profit,gross_loss,profit_factor,largest_win,largest_loss,\
average_win,average_loss,expectancy,max_drawdown,current_drawdown,first_ts,last_ts,non_finite_events
instance,alpha.x,2,1,0.5,125.0,150.0,-25.0,6.0,150.0,-25.0,150.0,-25.0,62.5,25.0,25.0,2025-03-14T20:00:00,\
2025-03-15T01:00:00,0
instance,alpha.z,1,0,0.0,0.0,0.0,0.0,,0.0,0.0,0.0,0.0,0.0,0.0,0.0,2025-03-14T21:00:00,2025-03-14T21:00:00,1
instance,beta.y,1,1,1.0,40.0,40.0,0.0,inf,40.0,0.0,40.0,0.0,40.0,0.0,0.0,2025-03-14T20:30:00,2025-03-14T20:30:00,0
template,alpha,3,1,0.3333333333333333,125.0,150.0,-25.0,6.0,150.0,-25.0,150.0,-25.0,41.666666666666664,25.0,25.0,\
2025-03-14T20:00:00,2025-03-15T01:00:00,1
template,beta,1,1,1.0,40.0,40.0,0.0,inf,40.0,0.0,40.0,0.0,40.0,0.0,0.0,2025-03-14T20:30:00,2025-03-14T20:30:00,0
desk,desk,4,2,0.5,165.0,190.0,-25.0,7.6,150.0,-25.0,95.0,-25.0,41.25,25.0,25.0,2025-03-14T20:00:00,\
2025-03-15T01:00:00,1
"""


def test_csv(small, tmp_path):
    report = pnl_report(small)
    out = io.StringIO()
    write_csv(report, out)
    assert out.getvalue() == CSV
    write_csv(report, tmp_path / "pnl.csv")
    assert (tmp_path / "pnl.csv").read_bytes().decode() == CSV


def _has(module):
    try:
        __import__(module)
    except ImportError:
        return False
    return True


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


def test_cells_wider_than_their_column_stay_apart(desk):
    desk.state_update("alpha", "x", {"profit": -1234567.0, "win": False, "ts": T0.replace(tzinfo=TOKYO)})
    assert format_table(pnl_report(desk)).splitlines()[1].split() == [
        "alpha.x", "1", "0.0%", "-1,234,567.00", "0.00", "1,234,567.00", "1,234,567.00", "2025-03-14",
        "20:00:00+09:00"]


def test_table_against_an_earlier_report_gives_each_rows_change(small):
    def with_change(*cells):  # TABLE with a change column after the total: a cell per line with figures
        cut = len("instance") + 7 + 9 + 13
        cells = iter(cells)
        return [(line[:cut] + f"{next(cells):>11}" + line[cut:]).rstrip() if line and line[0] != "(" else line
                for line in TABLE.splitlines()]

    # Since the earlier report: alpha.x lost 25, alpha.z is new (a NaN, nothing to the money), beta.y is as it was.
    earlier = pnl_report(small, until=T0 + timedelta(hours=1))
    now = pnl_report(small)
    assert format_table(now, earlier).splitlines() == with_change("change", "-25.00", "+0.00", "",
                                                                  "change", "-25.00", "", "-25.00")
    assert format_table(now, now).splitlines() == with_change("change", *[""] * 3, "change", *[""] * 3)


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


def test_the_library_leaves_the_command_line_to_the_tool():
    # A trading program imports the P&L; the tool's parser stays out of it.
    code = "import sys, brevant.zezuvo_pnl; sys.exit('argparse' in sys.modules)"
    env = dict(os.environ)
    if "PYTHONPATH" in env:
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    assert subprocess.run([sys.executable, "-c", code], env=env).returncode == 0
