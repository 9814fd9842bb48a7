"""The report's other forms: a pandas DataFrame of the events, CSV, JSON, the table."""

from __future__ import annotations

import csv
import json
import math
import os
from collections.abc import Callable, Iterable, Iterator
from datetime import date, datetime
from typing import Any, Protocol

from brevant.zezuvo_journal._window import window_kind

from ._figures import PnLFigures, PnLReport, template_part
from ._sources import Source, timed_events

__all__ = ["CSV_FIELDS", "DAILY_CSV_FIELDS", "TABLE", "daily_frame", "events_frame", "format_table", "write_csv",
           "write_daily_csv", "write_json"]


def _needs(module: str, extra: str, what: str) -> Any:
    try:
        return __import__(module, fromlist=["_"])
    except ImportError as error:
        raise ImportError(f"{what} needs {module.split('.')[0]}: pip install "
                          f"'brevant-zezuvo-templates[{extra}]'") from error


def events_frame(source: Source, since: datetime | None = None, until: datetime | None = None) -> Any:
    """A pandas DataFrame with one row per event in since <= ts < until: columns template, instance, ts,
    profit, win, then the metadata keys (all of them, in the order first met; None where an event lacks one).
    Rows follow the instances in the report's order, each instance's events in time order.  Needs pandas
    (`pip install 'brevant-zezuvo-templates[pandas]'`)."""
    pandas = _needs("pandas", "pandas", "events_frame")
    window = window_kind(since, until)
    columns: dict[str, list[Any]] = {"template": [], "instance": [], "ts": [], "profit": [], "win": []}
    extra: dict[Any, list[Any]] = {}
    rows = 0
    for name, events in timed_events(source, since, until, window).items():
        part = template_part(name)
        for event in events:
            columns["template"].append(part)
            columns["instance"].append(name)
            columns["ts"].append(event.timestamp)
            columns["profit"].append(event.profit)
            columns["win"].append(event.win)
            for key, value in event.metadata.items():
                extra.setdefault(key, [None] * rows).append(value)
            rows += 1
            for values in extra.values():
                if len(values) < rows:
                    values.append(None)
    # Metadata may use the names of the first columns too: columns by position, named afterwards.
    data = [pandas.Series(values) for values in columns.values()]
    data += [_natural(pandas, values) for values in extra.values()]
    frame = pandas.concat(data, axis=1) if rows else pandas.DataFrame({i: [] for i in range(len(data))})
    frame.columns = [*columns, *extra]
    return frame


_INT64 = range(-(2 ** 63), 2 ** 63)


def _natural(pandas: Any, values: list[Any]) -> Any:
    """A metadata column in the dtype its values share: bool, int64, float64 (floats, and ints among them that a
    float holds exactly), pandas' own for text; object as soon as one value does not fit (None among them)."""
    kinds = set(map(type, values))
    if kinds == {bool}:
        return pandas.Series(values, dtype=bool)
    if kinds == {int} and all(value in _INT64 for value in values):
        return pandas.Series(values, dtype="int64")
    if float in kinds and kinds <= {int, float} and all(type(value) is float or float(value) == value
                                                        for value in values):
        return pandas.Series(values, dtype="float64")
    if kinds == {str}:
        return pandas.Series(values)
    return pandas.Series(values, dtype=object)


def _rows(report: PnLReport) -> Iterator[tuple[str, str, PnLFigures]]:
    """(level, name, figures): every instance, template, book, then the desk, each level in the report's
    order."""
    for level, figures in (("instance", report.instances), ("template", report.templates),
                           ("book", report.books)):
        for name, found in figures.items():
            yield level, name, found
    yield "desk", "desk", report.desk


def _daily_rows(report: PnLReport) -> Iterator[tuple[str, str, date, float]]:
    for level, name, found in _rows(report):
        for day, profit in found.daily.items():
            yield level, name, day, profit


class TextOut(Protocol):
    """Where an export writes: an open text file, sys.stdout, io.StringIO."""

    def write(self, text: str, /) -> object: ...


Target = str | os.PathLike[str] | TextOut

FIGURES = [field for field in PnLFigures.__dataclass_fields__ if field != "daily"]
CSV_FIELDS = ["level", "name", *FIGURES]
DAILY_CSV_FIELDS = ["level", "name", "day", "profit"]


def _cell(value: object) -> object:
    if value is None:
        return ""
    if isinstance(value, (date, datetime)):
        return value.isoformat()
    if isinstance(value, float):
        return repr(value)  # the shortest text that reads back as the same float
    return value


def _writing(file: Target, write: Callable[[TextOut], None]) -> None:
    if isinstance(file, (str, os.PathLike)):
        with open(file, "w", newline="", encoding="utf-8") as out:
            write(out)
    else:
        write(file)


def _write_table(file: Target, header: list[str], rows: Iterable[Iterable[object]]) -> None:
    def write(out: TextOut) -> None:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(header)
        writer.writerows([_cell(value) for value in row] for row in rows)
    _writing(file, write)


def write_csv(report: PnLReport, file: Target) -> None:
    """The figures as CSV (CSV_FIELDS), a row per instance, per template, per book (a desk's) and for the desk,
    the `level` column saying which: floats in Python's shortest exact form (inf, nan too), timestamps in ISO
    form, an empty cell for None, "\n" after each line.  The daily maps are left out: write_daily_csv."""
    _write_table(file, CSV_FIELDS, ([level, name, *(getattr(found, field) for field in FIGURES)]
                                    for level, name, found in _rows(report)))


def write_daily_csv(report: PnLReport, file: Target) -> None:
    """The daily maps as CSV (DAILY_CSV_FIELDS): a row per level, name and day, in write_csv's order of rows,
    days ascending; days in ISO form, profits as write_csv writes them."""
    _write_table(file, DAILY_CSV_FIELDS, _daily_rows(report))


def daily_frame(report: PnLReport) -> Any:
    """A pandas DataFrame of the daily maps, the rows of write_daily_csv: columns level, name, day
    (datetime64, midnight of the date) and profit (float64).  Needs pandas."""
    pandas = _needs("pandas", "pandas", "daily_frame")
    levels, names, days, profits = zip(*_daily_rows(report)) if report.desk.daily else ((),) * 4  # no day, no row
    return pandas.DataFrame({"level": pandas.Series(levels, dtype=str),
                             "name": pandas.Series(names, dtype=str),
                             "day": pandas.to_datetime(pandas.Series(days, dtype=object)),
                             "profit": pandas.Series(profits, dtype="float64")})


def _json_figures(found: PnLFigures) -> dict[str, Any]:
    values = {field: _json_value(getattr(found, field)) for field in PnLFigures.__dataclass_fields__}
    values["daily"] = {day.isoformat(): _json_value(profit) for day, profit in found.daily.items()}
    return values


def _json_value(value: Any) -> Any:
    if isinstance(value, datetime):
        return value.isoformat()
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)  # "inf", "-inf", "nan": JSON has no such numbers, and float() reads these back
    return value


def write_json(report: PnLReport, file: Target) -> None:
    """The whole report as one JSON object: since, until, instances, templates, books (name to figures, in
    the report's order) and desk.  Figures have every field of PnLFigures, daily as {"YYYY-MM-DD": profit};
    money as JSON numbers in Python's shortest exact form, a number that is not finite as the text "inf",
    "-inf" or "nan", timestamps in ISO form, None as null."""
    whole = {
        "since": _json_value(report.since), "until": _json_value(report.until),
        **{level: {name: _json_figures(found) for name, found in figures.items()}
           for level, figures in (("instances", report.instances), ("templates", report.templates),
                                  ("books", report.books))},
        "desk": _json_figures(report.desk),
    }

    def write(out: TextOut) -> None:
        json.dump(whole, out, indent=2, allow_nan=False)
        out.write("\n")
    _writing(file, write)


def _number(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:,.2f}" if math.isfinite(value) else str(value)


TABLE = [("events", 7), ("win rate", 9), ("total", 13), ("profit factor", 14), ("max drawdown", 13),
         ("current dd", 12), ("last event", 20)]
_CHANGE = ("change", 11)


def _change(now: PnLFigures, before: PnLFigures | None) -> str:
    """The change of the total since an earlier report (None: the row was not in it); blank when no event
    came in between."""
    events, total = (before.events, before.total_profit) if before is not None else (0, 0.0)
    return "" if now.events == events else f"{now.total_profit - total:+,.2f}"


def format_table(report: PnLReport, previous: PnLReport | None = None) -> str:
    """The report as the tool prints it: per instance, per template, the desk.  With previous, an earlier
    report of the same source, a column after the total gives each row's change since then."""
    width = max([len(name) for name in (*report.instances, *report.templates)] + [8])
    columns = TABLE if previous is None else [*TABLE[:3], _CHANGE, *TABLE[3:]]

    def row(name: str, f: PnLFigures, before: PnLFigures | None = None) -> str:
        cells = [str(f.events), f"{f.win_rate:.1%}", _number(f.total_profit), _number(f.profit_factor),
                 _number(f.max_drawdown), _number(f.current_drawdown),
                 f.last_ts.isoformat(sep=" ", timespec="seconds") if f.last_ts is not None else "-"]
        if previous is not None:
            cells.insert(3, _change(f, before))
        # A space before every cell: a long one (an aware stamp, a large total) widens its column, never
        # runs into the one before.
        return f"{name:<{width}}" + "".join(f" {cell:>{w - 1}}" for cell, (_, w) in zip(cells, columns))

    header = "".join(f"{title:>{w}}" for title, w in columns)
    instances_before = previous.instances if previous is not None else {}
    templates_before = previous.templates if previous is not None else {}
    lines = [f"{'instance':<{width}}{header}"]
    lines += [row(name, f, instances_before.get(name)) for name, f in report.instances.items()]
    lines += ["", f"{'template':<{width}}{header}"]
    lines += [row(name, f, templates_before.get(name)) for name, f in report.templates.items()]
    lines += ["", row("desk", report.desk, previous.desk if previous is not None else None)]
    if n := report.desk.non_finite_events:
        lines.append(f"({n} event{'s' * (n != 1)} with a NaN or infinite profit {'are' if n != 1 else 'is'} "
                     "counted, and left out of the money figures)")
    return "\n".join(line.rstrip() for line in lines)
