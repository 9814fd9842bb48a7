// Running summaries: per executor and per name, the state that a summary of
// the name's events in time order ends with, so that a summary costs the
// same however long the history is.  state_update extends it; score_summary
// answers from it while it still describes the name's list, and otherwise
// takes the full pass and rebuilds it.
//
// Where it lives: a side table keyed by the executor object, outside the
// object, so that its fields, slots, equality, text form, copies and pickles
// stay as they are (a copy is another object: it starts without state).
//
// Why its references are strong: the state names the list it was built on,
// the event it took in last and the timestamps it answers with.  Borrowed
// addresses could be those of new objects after the old ones were freed
// (the allocator reuses them at once), and a list replaced by another at the
// same address, with the same length and last event, would pass for the old
// one.  Held references rule that out; in exchange the collector must see
// them, since an event's metadata may refer back to the executor: the
// executor class's traverse and clear visit and drop them, and its finalizer
// frees the state when the executor goes (see running_summary.cpp).
#pragma once
#include <Python.h>

#include <array>

#include "frame/clock.hpp"
#include "frame/summation.hpp"
#include "ref.hpp"

namespace zz::executor::running {

// Totals over events in time order.
struct Tally {
    NeumaierSum profit;
    Py_ssize_t wins = 0;
    Py_ssize_t streak = 0;
    bool streak_win = false;

    void add(double event_profit, bool win) {
        profit.add(event_profit);
        wins += win;
        // From (0, loss) the first event gives 1.  Arithmetic, not a branch:
        // results alternate unpredictably, and a branch would mispredict.
        const Py_ssize_t same = win == streak_win;
        streak = streak * same + 1;
        streak_win = win;
    }
};

// The summary of a list of plain events (exact records holding a plain
// date-time, an exact float and a bool), as the full pass in time order
// leaves it.
struct NameState {
    Ref list;        // the list it describes
    Ref last_taken;  // the list's last item when the state was last brought up to date
    Ref first_ts;    // timestamps of the earliest and the latest event
    Ref last_ts;
    clock::OrderKey last_key{};  // of last_ts
    Py_ssize_t count = 0;
    Tally tally;
    // The numbers of the last summary answered from this state (total_events
    // to avg_profit_per_trade), reused while no event was taken in since:
    // reports summarise every instance each time, mostly unchanged ones.
    std::array<Ref, 8> made;
    Py_ssize_t made_count = 0;  // the count they were made at

    // Whether the list is still the one described: the same object, the
    // same length, the same last item.  Events edited in place, or earlier
    // items changed while length and last item stay, are not noticed
    // (recorded events are history).
    bool describes(PyObject* events) const noexcept {
        return events == list.get() && PyList_GET_SIZE(events) == count && count > 0 &&
               PyList_GET_ITEM(events, count - 1) == last_taken.get();
    }
};

// Makes the executor class keep states (its Python subclasses keep none).
void install(PyTypeObject* executor_type);

// The executor's state for the name (an exact str), or null: none kept, or
// the executor's class does not keep states.
NameState* find(PyObject* executor, PyObject* name);

// Keeps `state` as the name's state (an exact str), replacing any earlier
// one; does nothing when the executor's class keeps no states.  Releasing
// the earlier one may run Python code, so callers hold no state pointer
// across this call.
void store(PyObject* executor, PyObject* name, NameState&& state);

// Forgets the name's state.
void drop(PyObject* executor, PyObject* name);

}  // namespace zz::executor::running
