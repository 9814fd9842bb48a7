"""A writer making random journaled calls, killed with SIGKILL at random moments: while it opens (and recovers)
the journal, and while it records.  After each kill the journal must read back exactly what the writer was
told succeeded, give or take the one call in flight, and the next writer must open it.

    python tests/journal/crash_harness.py --kills 300 [--durable] [--seed N] [--dir DIR]

(with the package importable: an installed build, or PYTHONPATH=build/dev).  The tests run a short round of it.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

WRITER = r"""
import random, sys
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal

path, durable, seed, rules = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3]), sys.argv[4]
args = {"prefix": "mnq", "symbol": "/NQM5"}
print("opening", flush=True)
journal = EventJournal(path, durable=durable)
manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
journal.restore(manager, activate=True)
journal.attach(manager)
if "rules" not in manager.get_template_names():
    manager.from_string(rules, "rules")
events = manager.get_performance_events("rules", "a") if "rules.a" in manager["rules"]._performance_events else []
n = events[-1]["i"] + 1 if events else 0
print("recording", n, flush=True)
rng = random.Random(seed)
while True:
    if rng.random() < 0.05:
        name = "b%d" % rng.randrange(3)
        on = "rules." + name not in manager.list_all_active()
        print("? %s %s" % ("on" if on else "off", name), flush=True)
        if on:
            manager.activate("rules", name, args)
        else:
            manager.deactivate("rules", name)
        print("! %s %s" % ("on" if on else "off", name), flush=True)
    else:
        print("? ev %d" % n, flush=True)
        manager.state_update("rules", "a", {"profit": 1.0, "win": n % 3 != 0, "i": n})
        print("! ev %d" % n, flush=True)
        n += 1
"""


@dataclass
class Report:
    kills: int = 0
    at_open: int = 0
    unopenable: list[str] = field(default_factory=list)
    differences: list[str] = field(default_factory=list)

    @property
    def sound(self) -> bool:
        return not self.unopenable and not self.differences

    def __str__(self) -> str:
        return (f"{self.kills} kills ({self.at_open} while opening): {len(self.unopenable)} unopenable, "
                f"{len(self.differences)} differences beyond the call in flight"
                + "".join(f"\n  {line}" for line in self.unopenable + self.differences))


def _rules() -> str:
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.dirname(here))
    from manager.conftest import RULES

    return RULES


def _env() -> dict[str, str]:
    return dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, sys.path)))


def _state(path: str, scratch: str) -> tuple[list[int], set[str]]:
    """The events' numbers (read as a reader does, with nothing written) and the active instances (restored from
    a copy of the files, as the next writer will find them)."""
    import brevant.zezuvo_templates as zt
    from brevant.zezuvo import ZeZuvoRuntime
    from brevant.zezuvo_journal import EventJournal, JournalReader

    with JournalReader(path) as reader:
        numbers = [event.metadata["i"] for event in reader.events("rules", "a")] \
            if ("rules", "a") in reader.instances() else []
    copy = os.path.join(scratch, "copy.db")
    for suffix in ("", "-wal", "-log", "-lock", "-shm"):
        if os.path.exists(copy + suffix):
            os.unlink(copy + suffix)
    for suffix in ("", "-wal", "-log"):
        if os.path.exists(path + suffix):
            shutil.copy(path + suffix, copy + suffix)
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    with EventJournal(copy) as journal:
        journal.restore(manager, activate=True)
    active = {name.split(".", 1)[1] for name in manager["rules"].list_active()} \
        if "rules" in manager.get_template_names() else set()
    return numbers, active


def run(directory: str, kills: int, *, durable: bool = False, seed: int = 0) -> Report:
    rng = random.Random(seed)
    path = os.path.join(directory, "desk.db")
    scratch = tempfile.mkdtemp(dir=directory)
    rules = _rules()
    report = Report()
    acknowledged: list[int] = []
    active: set[str] = set()
    for round_ in range(kills):
        child = subprocess.Popen([sys.executable, "-c", WRITER, path, "1" if durable else "0", str(rng.randrange(10**9)),
                                  rules], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_env())
        aim_at_open = rng.random() < 0.4
        lines: list[str] = []
        assert child.stdout is not None and child.stderr is not None
        for line in child.stdout:
            lines.append(line.rstrip("\n"))
            if aim_at_open and line.startswith("opening"):
                time.sleep(rng.uniform(0, 0.05))
                break
            if line.startswith("recording"):
                time.sleep(rng.uniform(0, 0.25))
                break
        child.send_signal(signal.SIGKILL)
        child.wait()
        lines += child.stdout.read().splitlines()
        errors = child.stderr.read()
        child.stdout.close()
        child.stderr.close()
        report.kills += 1
        if not any(line.startswith("recording") for line in lines):
            report.at_open += 1
        if errors.strip():
            report.unopenable.append(f"round {round_}: the writer failed: {errors.strip().splitlines()[-1]}")
            break
        in_flight = None
        for line in lines:
            if line.startswith("? "):
                in_flight = line[2:]
            elif line.startswith("! "):
                kind, what = line[2:].split(" ", 1)
                if kind == "ev":
                    acknowledged.append(int(what))
                elif kind == "on":
                    active.add(what)
                else:
                    active.discard(what)
                in_flight = None
        try:
            numbers, found = _state(path, scratch)
        except Exception as error:  # noqa: BLE001 - what the harness is there to find
            report.unopenable.append(f"round {round_}: {type(error).__name__}: {error}")
            break
        expected_numbers = [acknowledged]
        expected_active = [set(active)]
        if in_flight is not None:
            kind, what = in_flight.split(" ", 1)
            if kind == "ev":
                expected_numbers.append(acknowledged + [int(what)])
            else:
                expected_active.append(active | {what} if kind == "on" else active - {what})
        if numbers not in expected_numbers:
            report.differences.append(f"round {round_}: events {len(numbers)} numbered {numbers[-3:]}, told "
                                      f"{len(acknowledged)} ending {acknowledged[-3:]}, in flight {in_flight}")
            break
        if found not in expected_active:
            report.differences.append(f"round {round_}: active {sorted(found)}, told {sorted(active)}, in flight "
                                      f"{in_flight}")
            break
        acknowledged, active = numbers, found  # the call in flight, if it is there, went through
    return report


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--durable", action="store_true")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--dir", help="where the journal goes (default: a new temporary folder)")
    options = parser.parse_args()
    directory = options.dir or tempfile.mkdtemp(prefix="crash-harness-")
    report = run(directory, options.kills, durable=options.durable, seed=options.seed)
    print(f"seed {options.seed}, {'durable' if options.durable else 'default'} mode, {directory}: {report}")
    return 0 if report.sound else 1


if __name__ == "__main__":
    sys.exit(main())
