"""The core module that the readers and the P&L make their records and figures with, chosen in this one place:
brevant.zezuvo_templates where the runtime is installed (a trading or development machine), else its reading
build (a risk or reporting machine), which loads no rule.  Both compute the same figures from the same code."""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import TYPE_CHECKING

__all__ = ["RUNTIME_MODULES", "HAS_RUNTIME", "core", "PerformanceEvent", "ZeZuvoMultiTemplateManager",
           "ZeZuvoRuntimeTemplateExecutor"]

# The runtime's modules, which brevant.zezuvo_templates imports as it loads.
RUNTIME_MODULES = ("brevant.zezuvo", "brevant.zezuvo_dsl")


def _load() -> ModuleType:
    try:
        return importlib.import_module("brevant.zezuvo_templates")
    except ModuleNotFoundError as error:
        if error.name not in RUNTIME_MODULES:
            raise
        return importlib.import_module("brevant.zezuvo_journal._reading_core")


core = _load()
HAS_RUNTIME = core.__name__ == "brevant.zezuvo_templates"

if TYPE_CHECKING:
    from brevant.zezuvo_templates import PerformanceEvent, ZeZuvoMultiTemplateManager, ZeZuvoRuntimeTemplateExecutor
else:
    PerformanceEvent = core.PerformanceEvent
    ZeZuvoMultiTemplateManager = core.ZeZuvoMultiTemplateManager
    ZeZuvoRuntimeTemplateExecutor = core.ZeZuvoRuntimeTemplateExecutor
