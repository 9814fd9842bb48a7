"""What the reading build of the core binds in place of the runtime's names, on a machine without the runtime.
Every executor makes a loader as it is made; a reader's executors only record events, so nothing here is
used, and any use says that the runtime is not installed."""

from __future__ import annotations

from typing import Any, NoReturn

__all__ = ["PredicateId", "ZeZuvoDSLLoader", "ZeZuvoRuntime"]


def _absent(what: str) -> NoReturn:
    raise ModuleNotFoundError(f"{what} needs the trading runtime (brevant.zezuvo), which is not installed here: "
                              f"this machine reads journals only", name="brevant.zezuvo")


class ZeZuvoRuntime:
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        _absent("a runtime")


class PredicateId:
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        _absent("a predicate id")


class ZeZuvoDSLLoader:
    """Holds the runtime it is given (None, for a reader) and loads nothing."""

    zezuvoRuntime: object = None

    def load(self, *args: Any, **kwargs: Any) -> NoReturn:
        _absent("loading rule text")
