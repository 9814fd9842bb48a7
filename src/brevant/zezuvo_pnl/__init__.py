"""The desk's P&L: every instance that traded, active or stopped, with the figures a desk reads.

    from brevant.zezuvo_pnl import pnl_report, events_frame
    report = pnl_report(manager)                          # or a JournalReader, while the desk records
    report = pnl_report(manager, since=today, until=None)  # since <= ts < until
    report.instances["breakout_monitor.es"].max_drawdown
    report.desk.daily                                     # {date: profit}
    frame = events_frame(manager)                         # a pandas DataFrame, one row per event

The reports of brevant.zezuvo_templates describe the active set; this module reads every recorded event. A
source is a ZeZuvoMultiTemplateManager (read in place, from the running state that state_update extends, so
a report costs the same however long the history is) or anything with the JournalReader interface
(`instances()` and `events(template, name, since=, until=)`).  `write_csv` writes the figures of every level
(instance, template, book, desk), `write_daily_csv` and `daily_frame` the daily maps, `write_json` the whole
report, `plot` draws the running totals (matplotlib; `pnl_figure` gives the figure unsaved), and `zezuvo-templates pnl JOURNAL` prints the table.
"""

from ._exports import (CSV_FIELDS, DAILY_CSV_FIELDS, TABLE, daily_frame, events_frame, format_table, write_csv, write_daily_csv,
                       write_json)
from ._figures import PnLFigures, PnLReport
from ._plot import pnl_figure, plot
from ._report import pnl_report
from ._sources import EventSource, JournalSource, Source

__all__ = ["CSV_FIELDS", "DAILY_CSV_FIELDS", "EventSource", "JournalSource", "PnLFigures", "PnLReport", "Source",
           "TABLE", "daily_frame", "events_frame", "format_table", "plot", "pnl_figure", "pnl_report", "write_csv",
           "write_daily_csv", "write_json"]
