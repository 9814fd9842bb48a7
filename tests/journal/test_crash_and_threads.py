"""Committed events survive a SIGKILL of the writing process; several threads write one journal."""

import os
import signal
import subprocess
import sys
import threading
from datetime import timedelta

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal

from .conftest import ARGS, RULES, T0, history, restored

WRITER = """
import itertools, sys
import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal

journal = EventJournal(sys.argv[1])
manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
journal.attach(manager)
manager.from_string(sys.argv[2], "rules")
for seq in itertools.count():
    manager.state_update("rules", "a", {"profit": 1.0, "win": seq % 3 != 0, "seq": seq})
    print(seq, flush=True)
"""


def test_every_event_printed_before_a_sigkill_is_restored(path):
    child = subprocess.Popen([sys.executable, "-c", WRITER, str(path), RULES], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, sys.path))))
    printed = []
    try:
        for line in child.stdout:
            printed.append(int(line))
            if len(printed) == 500:
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    printed += [int(line) for line in child.stdout]  # what it printed before it died
    child.stdout.close()
    assert child.returncode == -signal.SIGKILL and len(printed) >= 500

    events = restored(path, ZeZuvoRuntime()).get_performance_events("rules", "a")
    seqs = [event["seq"] for event in events]
    assert seqs[:len(printed)] == printed == list(range(len(printed)))
    assert seqs == list(range(len(seqs)))  # at most the one in flight beyond, nothing torn


def test_threads_write_one_journal(journal, path, manager):
    journal.attach(manager)
    manager.from_string(RULES, "rules")
    barrier = threading.Barrier(4)

    def work(n):
        barrier.wait()
        manager.activate("rules", f"t{n}", ARGS)
        for i in range(200):
            ts = T0 + timedelta(seconds=i)
            manager.state_update("rules", f"t{n}", {"profit": float(i - n), "win": i % 2 == 0, "ts": ts})
            manager.state_update("rules", "shared", {"profit": float(n), "win": True, "ts": ts, "thread": n})
        if n % 2:
            manager.deactivate("rules", f"t{n}")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    journal.close()
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert history(again) == history(manager)
    assert again.list_all_active() == manager.list_all_active()
    assert len(again["rules"].score_get("rules.shared")) == 800
