"""The report, and the merged curves kept between reports of one manager."""

from __future__ import annotations

from collections import OrderedDict
from dataclasses import replace
from datetime import datetime

from brevant import zezuvo_templates as _zt
from brevant.zezuvo_journal._window import window_kind
from brevant.zezuvo_templates import PerformanceEvent, ZeZuvoMultiTemplateManager

from ._figures import PnLFigures, PnLReport, Raw, figures, fold, template_part
from ._sources import Part, Source, kept_manager, manager_parts, merged, part_events, timed_events, windowed

__all__ = ["pnl_report"]

_native = _zt.ZeZuvoRuntimeTemplateExecutor

_CURVE_SOURCES = 8
# id(manager) -> aggregate (a template part, or None for the desk) -> its curve.  A curve only holds numbers
# and the serial numbers of the running states it merged, so a manager that went, and a new one that got its
# id, only cost a merge from the start.
_curves: OrderedDict[int, dict[str | None, object]] = OrderedDict()


def _curves_of(manager: ZeZuvoMultiTemplateManager) -> dict[str | None, object]:
    key = id(manager)
    curves = _curves.pop(key, None)
    if curves is None:
        curves = {}
        while len(_curves) >= _CURVE_SOURCES:
            _curves.popitem(last=False)
    _curves[key] = curves
    return curves


def _manager_report(manager: ZeZuvoMultiTemplateManager, since: datetime | None, until: datetime | None,
                    window: str | None) -> PnLReport:
    by_name = manager_parts(manager)
    parts: list[Part] = []
    members: dict[str, list[int]] = {}  # instance -> indexes of its pairs in parts
    groups: dict[str, list[str]] = {}  # template part -> its instances
    for name, pairs in by_name.items():
        members[name] = list(range(len(parts), len(parts) + len(pairs)))
        parts.extend(pairs)
        groups.setdefault(template_part(name), []).append(name)

    def indexes(key: str | None) -> list[int]:
        return [i for name in (groups[key] if key is not None else by_name) for i in members[name]]

    # The aggregates of more than one instance; without a window each merge goes on where the last report
    # left it.
    curves = _curves_of(manager)
    keys: list[str | None] = [part for part, names in groups.items() if len(names) > 1]
    if len(by_name) > 1:
        keys.append(None)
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

    def aggregate(key: str | None, where: str) -> PnLFigures | None:
        if key not in by_key:  # one instance: its figures, in a record of their own
            (name,) = groups[key] if key is not None else by_name
            alone = instances.get(name)
            return replace(alone, daily=dict(alone.daily)) if alone is not None else None
        raw = by_key[key]
        found = figures(raw if raw is not None else general(where, indexes(key)))
        return found if found.events else None

    templates: dict[str, PnLFigures] = {}
    for name in instances:
        part = template_part(name)
        if part not in templates:
            found = aggregate(part, f"template {part!r}")
            assert found is not None  # the instance has events
            templates[part] = found
    desk = aggregate(None, "the desk") if by_name else None
    return PnLReport(instances, templates, desk or fold([]), since, until)


def _reader_report(source: Source, since: datetime | None, until: datetime | None,
                   window: str | None) -> PnLReport:
    timed = timed_events(source, since, until, window)
    instances = {name: fold(events) for name, events in timed.items()}
    groups: dict[str, list[list[PerformanceEvent]]] = {}
    for name, events in timed.items():
        groups.setdefault(template_part(name), []).append(events)
    templates = {part: fold(merged(lists)) for part, lists in groups.items()}
    desk = fold(merged(list(timed.values())))
    return PnLReport(instances, templates, desk, since, until)


def pnl_report(source: Source, since: datetime | None = None, until: datetime | None = None) -> PnLReport:
    """The P&L of every instance with an event in since <= ts < until (None: unbounded), of each template
    and of the desk.

    source: a ZeZuvoMultiTemplateManager, or a JournalReader (anything with its `instances()` and `events()`),
    or a DeskReader (every book of a PostgreSQL journal, instances named "book/template.instance").
    Instances come in the source's order: for a manager, templates in registration order and, within one,
    names in the order of their first event; for a JournalReader, its `instances()` order.  A template's and
    the desk's figures are those of their instances' events merged by time (equal times in the order of the
    instances, then of recording).  ValueError when stamps that cannot be ordered together meet: timezone-aware
    and naive ones in one aggregate, or a window of the other kind than the events.
    """
    window = window_kind(since, until)
    manager = kept_manager(source)
    if manager is not None:
        return _manager_report(manager, since, until, window)
    return _reader_report(source, since, until, window)
