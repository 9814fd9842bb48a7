"""Stored rows as the module's records."""

from __future__ import annotations

import gc
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from typing import Any

from ..zezuvo_templates import PerformanceEvent
from ._codec import decode, parse_timestamp
from ._contract import read_profit

__all__ = ["to_events", "collector_paused", "MAKER"]


@contextmanager
def collector_paused() -> Iterator[None]:
    """While many new objects are made, none of them garbage: the collector would scan them over and over."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if collecting:
            gc.enable()


def to_events(rows: Iterable[tuple[Any, ...]]) -> list[PerformanceEvent]:
    """Stored rows as PerformanceEvent records, each with a map of its own."""
    return [PerformanceEvent(parse_timestamp(ts), profit if type(profit) is float else read_profit(profit), win == 1,
                             {} if metadata is None else decode(metadata))
            for profit, win, ts, metadata in rows]


class _Maker:
    record_type = PerformanceEvent
    decode = staticmethod(decode)
    fromisoformat = staticmethod(parse_timestamp)
    rows = staticmethod(to_events)


# What stores make records with (natively where they can: each field is what to_events uses).
MAKER = _Maker()
