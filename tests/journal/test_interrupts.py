"""A journaled call is all or nothing, whatever a signal handler raises wherever it lands: no phantom change, no
sequence number used twice, and the same change again works."""

import os
import signal
import sys

import pytest

from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import JournalError

from .conftest import ARGS, RULES, T0, history, restored


@pytest.fixture
def path(either_store):
    return either_store


class Tick(Exception):
    pass


def test_a_raising_signal_handler_leaves_no_phantom_and_no_reused_number(attached, journal, path, monkeypatch):
    armed = False
    # An interrupt that lands in the clean-up of an interrupted activation is reported as unraisable, by design.
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)

    def handler(signum, frame):
        # Never inside logging: a handler's lock taken just before the interrupt would stay taken for the rest of
        # the process (logging takes it outside its try block), and other tests' threads would wait on it.
        if armed and not frame.f_code.co_filename.endswith(os.path.join("logging", "__init__.py")):
            raise Tick

    # A PostgreSQL call is a round trip, and one after an interrupted call connects again (a dozen round
    # trips, ~10 ms): ticks far enough apart to let that through.
    every, wanted = (0.0002, 300) if isinstance(path, os.PathLike) else (0.025, 40)
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, every, every)
    interrupted = 0
    try:
        i = 0
        while interrupted < wanted or i < 300:
            assert i < 10**6
            done = False
            for attempt in range(1000):  # the same change again until a call went through
                if done:
                    break
                armed = attempt < 20  # a call slower than the ticks (a sanitizer build) goes through in the end
                try:
                    if i % 100 == 50:
                        attached.activate("rules", f"b{i}", ARGS)
                    elif i % 100 == 99:
                        attached.deactivate("rules", f"b{i - 49}")
                    else:
                        attached.state_update("rules", "a", {"profit": 1.0, "win": True, "i": i, "ts": T0})
                    done = True
                except (Tick, JournalError):  # JournalError: the store's connection was interrupted
                    interrupted += 1
                except ValueError:  # already active: the interrupted activation had gone through after all
                    done = True
                finally:
                    armed = False
            assert done
            i += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    journal.close()
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert history(again) == history(attached)
    assert again.list_all_active() == attached.list_all_active()




CALLS = {
    "event": lambda m: m.state_update("rules", "a", {"profit": 2.0, "win": True, "ts": T0}),
    "first event": lambda m: m.state_update("rules", "new", {"profit": 2.0, "win": True, "ts": T0}),
    "activation": lambda m: m.activate("rules", "b", ARGS),
    "deactivation": lambda m: m.deactivate("rules", "on"),
    "registration": lambda m: m.from_string(RULES.replace("flow", "flow x_"), "other"),
    "removal": lambda m: m.remove_template("rules"),
}


@pytest.mark.parametrize("kind", CALLS)
def test_an_interrupt_just_after_the_store_wrote_takes_the_change_back(attached, journal, path, monkeypatch, kind):
    """The narrowest window: the store has written (PostgreSQL) or staged (a file) the change, and the call is
    interrupted before it returns."""
    attached.activate("rules", "on", ARGS)
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    store = journal._store

    def interrupted(real):
        def write(*args, **kwargs):
            real(*args, **kwargs)
            raise KeyboardInterrupt
        return write

    monkeypatch.setattr(store, "append_event", interrupted(store.append_event))
    monkeypatch.setattr(store, "append_change", interrupted(store.append_change))
    with pytest.raises(KeyboardInterrupt):
        CALLS[kind](attached)
    monkeypatch.undo()
    if kind != "removal":  # a removal deactivated its instances before the interrupt: see the guide
        attached.state_update("rules", "a", {"profit": 3.0, "win": True, "ts": T0})
    CALLS[kind](attached)  # the same change again goes through
    journal.close()
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert history(again) == history(attached)
    assert again.list_all_active() == attached.list_all_active()
    assert again.get_template_names() == attached.get_template_names()
