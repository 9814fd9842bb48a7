"""Several threads sharing one manager, as a trading program runs it: a feed
recording events, control threads registering, activating and deactivating
the same names, a dashboard reading reports.  Interpreter switches are made
as frequent as possible, and one runtime gives up the lock inside every call.
Afterwards nothing may be lost: every accepted event is in its summary, and
once everything is deactivated the runtime holds no predicate.

Each thread makes a fixed number of operations, drawn from its own seeded
generator: a slow machine tests as much as a fast one, and every run tries
the same operations (only their interleaving differs)."""

import random
import sys
import threading
import time
from collections import Counter

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime

RULES = """\
{{ p }}_check = "if {{ s }} { A.stopped is True }: cancel {{ s }}*"
flow {{ p }}_main:
    {{ p }}_check -> @
start: {{ p }}_main
"""
OTHER_RULES = RULES + "# another source for the same name\n"
INSTANCES = ["i0", "i1", "i2"]

# (template name, registration) pairs; registrations of one name race, some with another source.
REGISTRATIONS = [
    ("s", lambda m: m.from_string(RULES, "s")),
    ("s", lambda m: m.from_string(OTHER_RULES, "s")),
    ("t", lambda m: m.from_string(RULES, "t")),
    ("b", lambda m: m.from_builtin("simple_flipper.dsl", "b")),
    ("b", lambda m: m.from_builtin("breakout_monitor.dsl", "b")),
]
KEPT = ["s", "b"]  # never removed: their events must all be in the summaries
EXPECTED_ERRORS = ("already exists", "is already active", "not found")


class YieldingRuntime(ZeZuvoRuntime):
    """A runtime that gives up the interpreter lock in every call, as one written in Python or doing I/O does."""

    def create_predicate(self, name, kind, definition, active):
        time.sleep(0)
        return super().create_predicate(name, kind, definition, active)

    def remove(self, predicate_id):
        time.sleep(0)
        return super().remove(predicate_id)


def arguments(manager, template, instance):
    # Predicate names must be unique in the runtime: the prefix carries the instance.
    variables = manager[template].get_template_variables()
    args = {name: "1" for name in variables}
    for name in variables & {"p", "algo_name", "name", "prefix", "symbol"}:
        args[name] = f"{template}_{instance}"
    return args


def worker(manager, seed, operations, accepted, failures):
    rng = random.Random(seed)
    for _ in range(operations):
        template = rng.choice(["s", "t", "b"])
        instance = rng.choice(INSTANCES)
        action = rng.random()
        try:
            if action < 0.15:
                rng.choice([r for name, r in REGISTRATIONS if name == template])(manager)
            elif action < 0.3:
                manager.activate(template, instance, arguments(manager, template, instance))
            elif action < 0.4:
                manager.deactivate(template, instance)
            elif action < 0.43:
                manager.remove_template("t")
            elif action < 0.85:
                manager.state_update(template, instance, {"profit": rng.choice([1.5, -0.5]), "win": rng.random() < 0.5})
                accepted[template, instance] += 1
            else:
                rng.choice([manager.get_system_health_report, manager.get_performance_analytics,
                            manager.export_template_configurations, manager.get_template_usage_statistics])()
        except ValueError as error:
            if not any(text in str(error) for text in EXPECTED_ERRORS):
                failures.append(error)
        except Exception as error:  # anything else (a SystemError above all) is a fault
            failures.append(error)


def run(runtime, seed, operations, threads=4):
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    accepted = [Counter() for _ in range(threads)]
    failures = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        pool = [threading.Thread(target=worker, args=(manager, seed * 100 + i, operations, accepted[i], failures))
                for i in range(threads)]
        for thread in pool:
            thread.start()
        for thread in pool:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
    total = sum(accepted, Counter())
    for template in KEPT:
        for instance in INSTANCES:
            recorded = manager.get_performance_summary(template, instance).total_events
            assert recorded == total[template, instance], (template, instance)
    manager.deactivate_all()
    assert manager.list_all_active() == []
    assert len(runtime) == 0, runtime.predicates()


RUNTIMES = {"stand-in": ZeZuvoRuntime, "yielding": YieldingRuntime}


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("kind", RUNTIMES)
def test_threads_lose_nothing(kind, seed):
    run(RUNTIMES[kind](), seed, operations=5_000)


@pytest.mark.slow
@pytest.mark.parametrize("kind", RUNTIMES)
def test_threads_lose_nothing_longer(kind):
    run(RUNTIMES[kind](), seed=7, operations=40_000, threads=6)
