"""The module's job end to end: a template file of our own becomes rule text,
the rule text becomes predicates in the runtime, a built-in template is run
through its argument builder, the instances report profit and loss events,
the manager reports on all of it, a risk stop takes one instance out, the
journal brings everything back into a restarted program, the desk's P&L counts
every instance that traded, and deactivation leaves the runtime empty.

Run with `make demo`.  Every figure is the same on every run.  With `--log`
the module's audit trail (logger "brevant.zezuvo_templates", INFO) is shown
too, on stderr.
"""

import logging
import sys
import tempfile
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any

from brevant.zezuvo import PredicateId, ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal
from brevant.zezuvo_pnl import format_table, pnl_report
from brevant.zezuvo_templates import ZeZuvoMultiTemplateManager, create_template_args_for_algo_flipper

TEMPLATE = Path(__file__).resolve().parent / "templates" / "momentum.dsl"
MOMENTUM_ARGS: dict[str, Any] = {"feed": "MNQ", "symbol": "/MNQ", "fast": 9, "slow": 21, "qty": 1,
                                 "sides": ["long", "short"]}
SESSION_OPEN = datetime(2025, 3, 14, 9, 30)
# (template, instance, minutes after the open, profit)
EVENTS = [
    ("momentum", "mnq", 5, 42.50),
    ("algo_flipper", "mnq_fast", 7, -18.00),
    ("momentum", "mnq", 12, 31.00),
    ("algo_flipper", "mnq_fast", 15, 55.25),
    ("momentum", "mnq", 21, -12.75),
    ("algo_flipper", "mnq_fast", 30, 20.00),
]


def step(title: str) -> None:
    print(f"\n== {title}")


def indented(text: str) -> None:
    for line in text.splitlines():
        print(f"   {line}".rstrip())


def show_predicates(runtime: ZeZuvoRuntime, start: set[PredicateId], created: set[PredicateId]) -> None:
    for predicate in runtime.predicates():
        if predicate in created:
            kind = runtime.describe(predicate)["kind"]
            print(f"   {kind:<4}  {predicate.name:<16}{'start' if predicate in start else ''}".rstrip())


def main() -> None:
    with tempfile.TemporaryDirectory() as scratch:
        run(Path(scratch) / "desk.db")


def run(journal_path: Path) -> None:
    runtime = ZeZuvoRuntime()
    manager = ZeZuvoMultiTemplateManager(runtime)
    journal = EventJournal(journal_path)  # every change from now on is written where it takes effect
    journal.attach(manager)

    step(f"1. A template file: examples/templates/{TEMPLATE.name}")
    indented(TEMPLATE.read_text(encoding="utf-8"))

    step("2. Registered as 'momentum'; the variables it needs")
    manager.from_file(TEMPLATE)
    print("  ", ", ".join(sorted(manager.get_template_variables("momentum"))))

    step("3. Rendered with " + ", ".join(f"{k}={v!r}" for k, v in MOMENTUM_ARGS.items()))
    indented(manager.preview_template("momentum", MOMENTUM_ARGS))

    step("4. Activated as 'momentum.mnq': the predicates in the runtime")
    created, start, every = manager.activate("momentum", "mnq", MOMENTUM_ARGS)
    show_predicates(runtime, start, every)

    step("5. A built-in template through its argument builder: 'algo_flipper.mnq_fast'")
    manager.from_builtin("algo_flipper.dsl")
    flipper_args = create_template_args_for_algo_flipper(
        "MNQ", "/NQM5", "/MNQ", "MNQ", 35, "temathma-5x-12x-vwap", 1, offset=0.5, profit_pts=4, loss_pts=7)
    created, start, every = manager.activate("algo_flipper", "mnq_fast", flipper_args)
    show_predicates(runtime, start, every)
    print(f"   runtime holds {len(runtime)} predicates for {len(manager.list_all_active())} instances")

    step("6. Events")
    for template, instance, minutes, profit in EVENTS:
        ts = SESSION_OPEN + timedelta(minutes=minutes)
        manager.state_update(template, instance, {"profit": profit, "win": profit > 0, "ts": ts})
        print(f"   {ts:%H:%M}  {template + '.' + instance:<21} {profit:>7.2f}")
    bad = {"profit": 10.0, "win": "yes"}
    try:
        manager.state_update("momentum", "mnq", bad)
    except ValueError as error:
        print(f"   refused {bad}: {error}")

    step("7. Reports")
    for name, s in manager.get_all_performance_summaries().items():
        print(f"   {name:<21}  {s.total_events} events  profit {s.total_profit:>7.2f}  win rate {s.win_rate:.0%}  "
              f"{s.streak_type:>4} streak {s.current_streak}  over {s.runtime_seconds / 60:.0f} min")
    health = manager.get_system_health_report()
    print(f"   health:     {health.total_templates} templates, {health.total_active_instances} instances, "
          f"{health.total_system_events} events, profit {health.total_system_profit:.2f}; "
          f"top {health.top_performers[0][0]}")
    usage = manager.get_template_usage_statistics()
    print(f"   usage:      {dict(usage.template_usage_counts)}, unused {usage.unused_templates}")
    analytics = manager.get_performance_analytics()
    best, worst = analytics.best_instance, analytics.worst_instance
    assert best is not None and worst is not None
    print(f"   analytics:  win rate {analytics.system_metrics.system_win_rate:.0%}, "
          f"best {best.instance_name} ({best.total_profit:.2f}), worst {worst.instance_name} ({worst.total_profit:.2f})")
    for name, result in manager.validate_all_templates().items():
        print(f"   validation: {name:<12} {result.status}, {len(result.template_variables)} variables, "
              f"{result.active_instances} active, source {result.source_id.replace(str(TEMPLATE.parent), '...')}")
    export = manager.export_template_configurations()
    print(f"   export:     {len(export.templates)} template definitions, {len(export.instances)} instance "
          f"configurations with their parameters and rule text")

    step("8. A risk stop: 'momentum.mnq' is deactivated")
    manager.deactivate("momentum", "mnq")
    health = manager.get_system_health_report()
    print(f"   health:     {health.total_active_instances} instance, profit {health.total_system_profit:.2f} "
          "(active instances only)")

    step("9. A restart: a new program restores the journal")
    journal.detach()
    journal.close()
    runtime = ZeZuvoRuntime()
    manager = ZeZuvoMultiTemplateManager(runtime)
    with EventJournal(journal_path) as journal:
        journal.restore(manager, activate=True)  # the templates, every event, and the rules that were live
        journal.attach(manager)
        print(f"   restored {manager.get_template_names()}, active {manager.list_all_active()}, "
              f"runtime holds {len(runtime)} predicates")

        step("10. The desk's P&L: every instance that traded, the stopped one too")
        report = pnl_report(manager)
        indented(format_table(report))
        health = manager.get_system_health_report()
        print(f"   desk profit {report.desk.total_profit:.2f}; the health report's {health.total_system_profit:.2f} "
              "counts active instances only")

        step("11. Deactivation")
        print(f"   deactivated {manager.deactivate_all()} instances; the runtime holds {len(runtime)} predicates")
        assert len(runtime) == 0


if __name__ == "__main__":
    if "--log" in sys.argv[1:]:
        logging.basicConfig(level=logging.INFO, format="   log: %(message)s")
    main()
