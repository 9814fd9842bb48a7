"""The figure states' tables (see _states.py) and the views that outside SQL tools read the desk's P&L from.

The tables keep each figure's value as the core computes it: the server's float arithmetic raises on an
overflow where the core's gives an infinity."""

from __future__ import annotations

SCHEMA = "zezuvo_journal"


def _sum_columns(name: str) -> str:
    """A compensated sum's parts (flags: 1 +inf, 2 -inf, 4 NaN, as NeumaierSum keeps them) and its value."""
    return (f"{name} float8 NOT NULL DEFAULT 0, {name}_c float8 NOT NULL DEFAULT 0, "
            f"{name}_flags integer NOT NULL DEFAULT 0, {name}_value float8 NOT NULL DEFAULT 0")


STATES_SQL = f"""\
-- Each instance's running P&L figures up to seq, kept by its writer in the transaction that ships its events.
CREATE TABLE IF NOT EXISTS {SCHEMA}.figure_states (
    book text NOT NULL,
    instance integer NOT NULL,
    ordered boolean NOT NULL,  -- false: stamps that cannot be ordered together, no figures
    seq bigint NOT NULL,
    events bigint NOT NULL,
    wins bigint NOT NULL,
    non_finite bigint NOT NULL,
    winners bigint NOT NULL,
    losers bigint NOT NULL,
    {_sum_columns("total")},
    {_sum_columns("gross_profit")},
    {_sum_columns("gross_loss")},
    largest_win float8 NOT NULL,
    largest_loss float8 NOT NULL,
    running float8 NOT NULL,
    peak float8 NOT NULL,
    max_drawdown float8 NOT NULL,
    current_drawdown float8 NOT NULL,
    first_ts text,
    last_ts text,
    PRIMARY KEY (book, instance)
);
CREATE TABLE IF NOT EXISTS {SCHEMA}.figure_days (
    book text NOT NULL,
    instance integer NOT NULL,
    day date NOT NULL,
    {_sum_columns("profit")},
    PRIMARY KEY (book, instance, day)
);
CREATE OR REPLACE VIEW {SCHEMA}.pnl_instances AS
SELECT s.book, i.template, i.name, s.events, s.wins,
       s.wins::float8 / s.events AS win_rate,
       s.total_value AS total_profit, s.gross_profit_value AS gross_profit, s.gross_loss_value AS gross_loss,
       s.largest_win, s.largest_loss, s.max_drawdown, s.current_drawdown,
       s.non_finite AS non_finite_events, s.first_ts, s.last_ts, s.seq
FROM {SCHEMA}.figure_states s JOIN {SCHEMA}.instances i ON i.book = s.book AND i.id = s.instance
WHERE s.ordered AND s.events > 0;
CREATE OR REPLACE VIEW {SCHEMA}.pnl_daily AS
SELECT d.book, i.template, i.name, d.day, d.profit_value AS profit
FROM {SCHEMA}.figure_days d
JOIN {SCHEMA}.figure_states s ON s.book = d.book AND s.instance = d.instance AND s.ordered
JOIN {SCHEMA}.instances i ON i.book = d.book AND i.id = d.instance;
"""
