"""The report, and the merged curves kept between reports of one manager."""

from __future__ import annotations

from collections import OrderedDict
from dataclasses import replace
from collections.abc import Callable, Iterable
from datetime import datetime

from brevant.zezuvo_journal import DeskReader
from brevant.zezuvo_journal._core import PerformanceEvent, ZeZuvoMultiTemplateManager
from brevant.zezuvo_journal._core import ZeZuvoRuntimeTemplateExecutor as _native
from brevant.zezuvo_journal._window import window_kind

from ._figures import PnLFigures, PnLReport, Raw, book_part, figures, fold, template_part
from ._sources import Part, Source, kept_manager, manager_parts, merged, part_events, timed_events, windowed

__all__ = ["pnl_report"]

# An aggregate: ("template", part), ("book", book) or the desk, _DESK.
_Key = tuple[str, str]
_DESK: _Key = ("desk", "")
_WHERE = {"template": "template {!r}", "book": "book {!r}", "desk": "the desk"}

_CURVE_SOURCES = 8
# id(manager) -> aggregate -> its curve.  A curve only holds numbers and the serial numbers of the running
# states it merged, so a manager that went, and a new one that got its id, only cost a merge from the start.
_curves: OrderedDict[int, dict[_Key, object]] = OrderedDict()


def _curves_of(manager: ZeZuvoMultiTemplateManager) -> dict[_Key, object]:
    key = id(manager)
    curves = _curves.pop(key, None)
    if curves is None:
        curves = {}
        while len(_curves) >= _CURVE_SOURCES:
            _curves.popitem(last=False)
    _curves[key] = curves
    return curves


def _levels(books: bool) -> list[tuple[str, Callable[[str], str]]]:
    levels: list[tuple[str, Callable[[str], str]]] = [("template", template_part)]
    return levels + [("book", book_part)] if books else levels


def _groups(names: Iterable[str], books: bool) -> dict[_Key, list[str]]:
    """Each aggregate's instances."""
    names = list(names)
    groups: dict[_Key, list[str]] = {}
    for level, part in _levels(books):
        for name in names:
            groups.setdefault((level, part(name)), []).append(name)
    groups[_DESK] = names
    return groups


def _report(instances: dict[str, PnLFigures], aggregates: dict[_Key, PnLFigures], books: bool,
            since: datetime | None, until: datetime | None) -> PnLReport:
    """The report, each level in the order in which its first instance appears."""
    levels: dict[str, dict[str, PnLFigures]] = {"template": {}, "book": {}}
    for level, part in _levels(books):
        for name in instances:
            levels[level].setdefault(part(name), aggregates[level, part(name)])
    return PnLReport(instances, levels["template"], aggregates.get(_DESK) or fold([]), since, until,
                     levels["book"])


def _manager_report(manager: ZeZuvoMultiTemplateManager, since: datetime | None, until: datetime | None,
                    window: str | None, books: bool) -> PnLReport:
    by_name = manager_parts(manager)
    parts: list[Part] = []
    members: dict[str, list[int]] = {}  # instance -> indexes of its pairs in parts
    for name, pairs in by_name.items():
        members[name] = list(range(len(parts), len(parts) + len(pairs)))
        parts.extend(pairs)
    groups = _groups(by_name, books)

    def indexes(key: _Key) -> list[int]:
        return [i for name in groups[key] for i in members[name]]

    # The aggregates of more than one instance; without a window each merge goes on where the last report
    # left it.
    curves = _curves_of(manager)
    keys = [key for key, names in groups.items() if len(names) > 1]
    aggregates = []
    for key in keys:
        curve = None
        if window is None:
            curve = curves.get(key)
            if curve is None:
                curve = curves[key] = _native._pnl_curve()
        aggregates.append((indexes(key), curve))
    answer = _native._pnl_report(parts, list(members.values()), aggregates, since, until)
    if answer is None:
        answer = ([None] * len(members), [None] * len(keys), [-1] * len(parts))
    instance_raws, aggregate_raws, counts = answer

    # The general path reads the events the fast path counted (all of them where it read none), so that the
    # whole report describes one moment of every list it could.
    read: dict[int, list[PerformanceEvent]] = {}
    seen: dict[str, str] = {}

    def events(i: int) -> list[PerformanceEvent]:
        if i not in read:
            found = part_events(parts[i])
            read[i] = found if counts[i] < 0 else found[:counts[i]]
        return read[i]

    def general(where: str, indexes: list[int]) -> Raw:
        timed = [windowed(events(i), since, until, window, where, seen) for i in indexes]
        return _native._pnl_fold(merged(timed))[0]

    instances: dict[str, PnLFigures] = {}
    for (name, indexes_of_name), raw in zip(members.items(), instance_raws):
        if raw is None:
            raw = general(f"instance {name!r}", indexes_of_name)
        if raw[0]:
            instances[name] = figures(raw)
    by_key = dict(zip(keys, aggregate_raws))

    found: dict[_Key, PnLFigures] = {}
    for key, names in groups.items():
        if key not in by_key:  # one instance: its figures, in a record of their own
            alone = instances.get(names[0]) if names else None
            if alone is not None:
                found[key] = replace(alone, daily=dict(alone.daily))
            continue
        raw = by_key[key]
        level, part = key
        figures_of_key = figures(raw if raw is not None else general(_WHERE[level].format(part), indexes(key)))
        if figures_of_key.events:
            found[key] = figures_of_key
    return _report(instances, found, books, since, until)


def _reader_report(source: Source, since: datetime | None, until: datetime | None,
                   window: str | None, books: bool) -> PnLReport:
    timed = timed_events(source, since, until, window)
    instances = {name: fold(events) for name, events in timed.items()}
    found = {key: fold(merged([timed[name] for name in names])) for key, names in _groups(timed, books).items()}
    return _report(instances, found, books, since, until)


def pnl_report(source: Source, since: datetime | None = None, until: datetime | None = None) -> PnLReport:
    """The P&L of every instance with an event in since <= ts < until (None: unbounded), of each template
    and of the desk.

    source: a ZeZuvoMultiTemplateManager, or a JournalReader (anything with its `instances()` and `events()`),
    or a DeskReader (every book of a PostgreSQL journal, instances named "book/template.instance"; the report
    then has the figures of each book too).
    Instances come in the source's order: for a manager, templates in registration order and, within one,
    names in the order of their first event; for a JournalReader, its `instances()` order.  A template's and
    the desk's figures are those of their instances' events merged by time (equal times in the order of the
    instances, then of recording).  ValueError when stamps that cannot be ordered together meet: timezone-aware
    and naive ones in one aggregate, or a window of the other kind than the events.
    """
    window = window_kind(since, until)
    books = isinstance(source, DeskReader)
    manager = kept_manager(source)
    if manager is not None:
        return _manager_report(manager, since, until, window, books)
    return _reader_report(source, since, until, window, books)
