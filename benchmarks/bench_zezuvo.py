"""The benchmark suite: every operation timed side by side with its plain-Python baseline (or floor).

A pyperf script: `python benchmarks/bench_zezuvo.py -o results.json` (pyperf options apply; `--only REGEX`
selects benchmarks by name).  Each benchmark is named "operation|size|side", side being "module" or "python"
(the baseline); benchmarks/run.py prints the table from the results.  Inputs are built once per worker
process, outside the timed region.
"""

from __future__ import annotations

import functools
import os
import re
import subprocess
import sys
import tempfile
import time
from datetime import timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pyperf  # noqa: E402

import baselines  # noqa: E402
import workloads  # noqa: E402

import brevant.zezuvo_templates as zt  # noqa: E402
from brevant.zezuvo import ZeZuvoRuntime  # noqa: E402
from brevant.zezuvo_journal import SCHEMA_VERSION, EventJournal  # noqa: E402

SUMMARY_SIZES = [(1_000, False), (100_000, False), (1_000_000, False), (100_000, True)]
LATE_SIZE = 100_000  # the rows of one event recorded out of time order
REPORT_SIZES = ((1_000, 10), (1_000, 1_000))  # instances x events per instance, recorded interleaved
STORE_EVENTS = 10_000  # events recorded into one store by the state_update rows
JOURNALED_VARIANTS = ("now", "ts+metadata")
RESTORE_EVENTS = 1_000_000


def loop(call):
    """A pyperf time function running call() `loops` times."""

    def timed(loops):
        start = time.perf_counter()
        for _ in range(loops):
            call()
        return time.perf_counter() - start

    return timed


# ---- state_update ------------------------------------------------------------


def state_update(side, variant):
    """Records STORE_EVENTS events into a new store per loop (made outside the timed region), so that both
    sides append to lists of the same lengths, whatever loop count pyperf calibrates."""
    data = workloads.EVENT_MAPS[variant]

    def timed(loops):
        elapsed = 0.0
        for _ in range(loops):
            if side == "module":
                record = workloads.Executor.from_string(ZeZuvoRuntime(), workloads.ENTRY).state_update
                start = time.perf_counter()
                for _ in range(STORE_EVENTS):
                    record("algo", data)
            else:
                store, record = {}, baselines.state_update
                start = time.perf_counter()
                for _ in range(STORE_EVENTS):
                    record(store, "algo", data)
            elapsed += time.perf_counter() - start
        return elapsed

    return timed


# ---- score_summary -----------------------------------------------------------


@functools.cache
def stream(n, shuffled):
    return workloads.event_stream(n, shuffled=shuffled)


@functools.cache
def summary_executor(n, shuffled):
    return workloads.module_events(stream(n, shuffled))


@functools.cache
def summary_events(n, shuffled):
    return workloads.python_events(stream(n, shuffled))


def score_summary(side, n, shuffled):
    if side == "module":
        return loop(functools.partial(summary_executor(n, shuffled).score_summary, "algo"))
    return loop(functools.partial(baselines.score_summary, summary_events(n, shuffled), "algo"))


def after_late_event(side, which):
    """score_summary of LATE_SIZE events in order plus one recorded out of time order (recorded outside the
    timed region): the first summary after it (a new late event before each), or the summaries after that."""
    n = LATE_SIZE
    late = {"profit": 1.0, "win": True, "ts": workloads.T0 - timedelta(seconds=1)}
    if side == "module":
        executor = workloads.module_events(stream(n, False))
        events = executor._performance_events["algo"]

        def summary():
            return executor.score_summary("algo")

        def record():
            del events[n:]
            executor.state_update("algo", late)
    else:
        events = workloads.python_events(stream(n, False))

        def summary():
            return baselines.score_summary(events, "algo")

        def record():
            del events[n:]
            baselines.state_update({"algo": events}, "algo", late)

    def timed(loops):
        if which == "next":  # one late event and its full pass, then the summaries after it
            record()
            summary()
            start = time.perf_counter()
            for _ in range(loops):
                summary()
            return time.perf_counter() - start
        elapsed = 0.0
        for _ in range(loops):
            record()
            start = time.perf_counter()
            summary()
            elapsed += time.perf_counter() - start
        return elapsed

    return timed


# ---- reports -----------------------------------------------------------------


@functools.cache
def manager(instances, events):
    return workloads.module_manager(instances, events)


@functools.cache
def registry(instances, events):
    return workloads.python_registry(instances, events)


@functools.cache
def snapshot(instances, events):
    return workloads.snapshot_manager(manager(instances, events))


@functools.cache
def python_summaries(instances, events):
    return baselines.summaries_of(registry(instances, events)[1])


def report(side, which, instances, events, from_summaries):
    """The report end to end (metadata map, summaries, figures), or from a ready metadata map / ready summaries."""
    if side == "module":
        source = snapshot(instances, events) if from_summaries else manager(instances, events)
        return loop(getattr(source, "get_system_health_report" if which == "health" else "get_performance_analytics"))
    templates, events_by_name = registry(instances, events)
    if from_summaries:
        summaries = python_summaries(instances, events)
        if which == "health":
            return loop(functools.partial(baselines.health_figures, templates, summaries))
        return loop(functools.partial(baselines.analytics_figures, summaries))
    if which == "health":
        return loop(functools.partial(baselines.system_health_report, templates, events_by_name))
    return loop(functools.partial(baselines.performance_analytics, events_by_name))


# ---- templates ---------------------------------------------------------------


@functools.cache
def builtin_executor(name):
    return workloads.Executor.from_builtin(ZeZuvoRuntime(), name)


def populate_template(side, name):
    executor = builtin_executor(name)
    args = workloads.RENDER_ARGS[name]
    populate, render = executor.populate_template, executor._compiled_template.render

    def timed(loops):
        start = time.perf_counter()
        if side == "module":
            for _ in range(loops):
                populate(args)
        else:
            for _ in range(loops):
                render(**args)
        return time.perf_counter() - start

    return timed


def create_executor(side, name):
    if side == "module":
        builtin_executor(name)  # the compile cache is warm
        return loop(functools.partial(workloads.Executor.from_builtin, ZeZuvoRuntime(), name))
    from jinja2 import BaseLoader, Environment, meta

    text = zt.BUILTIN_TEMPLATES[name]

    def floor():
        environment = Environment(loader=BaseLoader(), trim_blocks=True, lstrip_blocks=True)
        return meta.find_undeclared_variables(environment.parse(text))

    return loop(floor)


# ---- import ------------------------------------------------------------------

IMPORT_PROBE = "import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"


def fresh_import(side):
    """Seconds that `import <module>` takes in a new interpreter, measured inside it."""
    module = "brevant.zezuvo_templates" if side == "module" else "jinja2"
    command = [sys.executable, "-c", IMPORT_PROBE.format(module=module)]

    def timed(loops):
        return sum(float(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
                   for _ in range(loops))

    return timed


# ---- journal -----------------------------------------------------------------


def journaled_state_update(side, variant):
    """manager.state_update into a new store per loop, the module side's manager attached to a new journal
    file (the baseline: the same manager not attached)."""
    data = workloads.EVENT_MAPS[variant]

    def timed(loops):
        elapsed = 0.0
        for _ in range(loops):
            with tempfile.TemporaryDirectory() as scratch, EventJournal(os.path.join(scratch, "j.db")) as journal:
                manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
                if side == "module":
                    journal.attach(manager)
                manager.from_string(workloads.ENTRY, "algo")
                record = manager.state_update
                start = time.perf_counter()
                for _ in range(STORE_EVENTS):
                    record("algo", "x", data)
                elapsed += time.perf_counter() - start
                journal.detach()
        return elapsed

    return timed


@functools.cache
def journal_file(n):
    """A journal of n events of one instance, written once and kept for the following worker processes."""
    path = os.path.join(tempfile.gettempdir(), f"brevant-bench-journal-{n}-schema{SCHEMA_VERSION}.db")
    if not os.path.exists(path):
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        manager.from_string(workloads.ENTRY, "algo")
        for ts, profit, win in stream(n, False):
            manager.state_update("algo", "x", {"profit": profit, "win": win, "ts": ts})
        partial = f"{path}.{os.getpid()}"
        with EventJournal(partial) as journal:
            journal.attach(manager)  # writes the manager's events
            journal.detach()
        os.replace(partial, path)
        for suffix in ("-log", "-lock", "-wal", "-shm"):
            if os.path.exists(partial + suffix):
                os.remove(partial + suffix)
    return path


def restore(side, n):
    """The module restores n events from a journal into a new manager; the baseline records the same events
    from memory through the executor's state_update (what restore ends in)."""

    def timed(loops):
        elapsed = 0.0
        for _ in range(loops):
            manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
            if side == "module":
                with EventJournal(journal_file(n)) as journal:
                    start = time.perf_counter()
                    journal.restore(manager)
                    elapsed += time.perf_counter() - start
            else:
                events = stream(n, False)
                record = manager.from_string(workloads.ENTRY, "algo").state_update
                start = time.perf_counter()
                for ts, profit, win in events:
                    record("algo.x", {"profit": profit, "win": win, "ts": ts})
                elapsed += time.perf_counter() - start
            del manager  # freed outside the timed region
        return elapsed

    return timed


# ---- the suite ---------------------------------------------------------------


def benchmarks():
    """(name, factory, inner loops) for every benchmark, in table order."""
    rows = []

    def row(operation, size, make, inner_loops=None):
        for side in ("module", "python"):
            rows.append((f"{operation}|{size}|{side}", functools.partial(make, side), inner_loops))

    for variant in workloads.EVENT_MAPS:
        row(f"state_update ({variant})", "1 event", functools.partial(state_update, variant=variant), STORE_EVENTS)
    for n, shuffled in SUMMARY_SIZES:
        row("score_summary", f"1e{len(str(n)) - 1} {'shuffled' if shuffled else 'in order'}",
            functools.partial(score_summary, n=n, shuffled=shuffled))
    for which in ("first", "next"):
        row(f"score_summary ({which} after a late event)", f"1e{len(str(LATE_SIZE)) - 1} + 1",
            functools.partial(after_late_event, which=which))
    for which, operation in (("health", "get_system_health_report"), ("analytics", "get_performance_analytics")):
        for instances, events in REPORT_SIZES:
            row(operation, f"{instances} x {events}",
                functools.partial(report, which=which, instances=instances, events=events, from_summaries=False))
        instances, events = REPORT_SIZES[0]
        row(f"{operation} (figures only)", f"{instances} summaries",
            functools.partial(report, which=which, instances=instances, events=events, from_summaries=True))
    for name in zt.BUILTIN_TEMPLATES:
        row("populate_template", name, functools.partial(populate_template, name=name))
    for name in zt.BUILTIN_TEMPLATES:
        row("executor from_builtin", name, functools.partial(create_executor, name=name))
    row("import (fresh process)", "-", fresh_import)
    for variant in JOURNALED_VARIANTS:
        row(f"journaled state_update ({variant}), vs plain", "1 event",
            functools.partial(journaled_state_update, variant=variant), STORE_EVENTS)
    row("journal restore, vs recording from memory", f"1e{len(str(RESTORE_EVENTS)) - 1} events",
        functools.partial(restore, n=RESTORE_EVENTS))
    return rows


def add_cmdline_args(cmd, args):
    if args.only:
        cmd.extend(("--only", args.only))


def main():
    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--only", help="run only the benchmarks whose name matches this regex")
    args = runner.parse_args()
    selected = re.compile(args.only or "")
    for name, factory, inner_loops in benchmarks():
        if not selected.search(name):
            continue
        # Workers build only the inputs of the benchmark they run.
        runner.bench_time_func(name, lambda loops, factory=factory: factory()(loops), inner_loops=inner_loops)


if __name__ == "__main__":
    main()
