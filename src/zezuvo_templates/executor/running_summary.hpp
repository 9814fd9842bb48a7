// Running summaries: per executor and per name, the state that a summary of
// the name's events in time order ends with (the summary's totals and the
// P&L figures), so that a summary or a P&L report costs the same however
// long the history is.  state_update extends it; score_summary and the P&L
// report answer from it while it still describes the name's list, and
// otherwise read the list once and rebuild it.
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
// frees the state when the executor goes.  Each executor's states also hold
// the events map they were built from, and are dropped once the map no
// longer holds their list (popped, replaced, or the map itself dropped by an
// executor that died without the finalizer, whose class was swapped for a
// subclass): on use, and at the start of every full collection, so that a
// state never keeps alive a list its executor let go of (see
// running_summary.cpp).
#pragma once
#include <Python.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "frame/clock.hpp"
#include "frame/summation.hpp"
#include "records/records.hpp"
#include "ref.hpp"

namespace zz::executor::running {

// When an event is an exact PerformanceEvent holding a plain date-time, an
// exact float and a bool, nothing that reads, compares or sums it can run
// Python code.
struct PlainEvent {
    PyObject* ts;  // borrowed
    double profit;
    bool win;
};

inline bool read_plain(PyObject* event, PlainEvent& out) {
    namespace pe = records::performance_event;
    const records::RecordType& type = records::PerformanceEvent;
    if (!type.is_exact(event)) return false;
    PyObject* ts = type.peek(event, pe::timestamp);
    PyObject* profit = type.peek(event, pe::profit);
    PyObject* win = type.peek(event, pe::win);
    if (ts == nullptr || profit == nullptr || !clock::is_plain(ts) || !PyFloat_CheckExact(profit) ||
        (win != Py_True && win != Py_False)) {
        return false;
    }
    out = {ts, PyFloat_AS_DOUBLE(profit), win == Py_True};
    return true;
}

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

// A calendar date as year, month and day in one word, ordered as dates are.
using Date = std::uint32_t;

inline Date date_of(clock::OrderKey key) { return static_cast<Date>(key.high >> 32); }

struct Day {
    Date date;
    NeumaierSum profit;
};

// The P&L figures of events in time order.  Money figures (the sums, the
// largest win and loss, the running total with its peak and drawdown, the
// days) take finite profits only; NaN and infinite ones are counted apart.
struct LedgerTotals {
    Py_ssize_t events = 0;
    Py_ssize_t wins = 0;
    Py_ssize_t non_finite = 0;
    Py_ssize_t winners = 0;  // profits above 0
    Py_ssize_t losers = 0;   // profits below 0
    NeumaierSum total;
    NeumaierSum gross_profit;
    NeumaierSum gross_loss;
    double largest_win = 0.0;
    double largest_loss = 0.0;
    double running = 0.0;  // the running total
    double peak = 0.0;     // its highest value so far, 0 before the first event
    double max_drawdown = 0.0;

    double current_drawdown() const { return peak - running; }
};

struct Ledger : LedgerTotals {
    std::vector<Day> days;  // ascending

    void add(double profit, bool win, Date date) {
        ++events;
        wins += win;
        if (!std::isfinite(profit)) {
            ++non_finite;
            return;
        }
        total.add(profit);
        // Signs alternate unpredictably: selects, not branches.  Adding 0.0
        // leaves a compensated sum as it is.
        const bool above = profit > 0.0;
        const bool below = profit < 0.0;
        gross_profit.add(above ? profit : 0.0);
        gross_loss.add(below ? profit : 0.0);
        winners += above;
        losers += below;
        largest_win = profit > largest_win ? profit : largest_win;
        largest_loss = profit < largest_loss ? profit : largest_loss;
        running = total.result();
        peak = running > peak ? running : peak;
        const double fall = peak - running;
        max_drawdown = fall > max_drawdown ? fall : max_drawdown;
        if (!days.empty() && days.back().date == date) {
            days.back().profit.add(profit);
        } else {
            add_day(profit, date);
        }
    }

private:
    void add_day(double profit, Date date);  // a date other than the last one met
};

// The summary and P&L state of a list of plain events, as the full pass in
// time order leaves it.
struct NameState {
    Ref list;        // the list it describes
    Ref last_taken;  // the list's last item when the state was last brought up to date
    Ref first_ts;    // timestamps of the earliest and the latest event
    Ref last_ts;
    clock::OrderKey last_key{};  // of last_ts
    Py_ssize_t count = 0;
    Tally tally;
    Ledger ledger;
    // Positions of the list's items in time order when that is not the list's
    // own order (a late event): the stable sort's.  Empty when in order.
    std::vector<Py_ssize_t> order;
    // Which build of a state this is: a new one whenever a list is read
    // afresh, kept while events are taken in.
    std::uint64_t serial = 0;
    // The numbers of the last summary answered from this state (total_events
    // to avg_profit_per_trade), reused while no event was taken in since:
    // reports summarise every instance each time, mostly unchanged ones.
    std::array<Ref, 8> made;
    Py_ssize_t made_count = 0;  // the count they were made at
    // A map of the ledger's days but the last, from date to profit, and how
    // many days it holds: a P&L report copies it instead of making it again.
    Ref daily;
    std::size_t daily_days = 0;

    // Whether the list is still the one described: the same object, the
    // same length, the same last item.  Events edited in place, or earlier
    // items changed while length and last item stay, are not noticed
    // (recorded events are history).
    bool describes(PyObject* events) const noexcept {
        return events == list.get() && PyList_GET_SIZE(events) == count && count > 0 &&
               PyList_GET_ITEM(events, count - 1) == last_taken.get();
    }

    // The i-th event in time order (borrowed).
    PyObject* in_time_order(Py_ssize_t i) const noexcept {
        return PyList_GET_ITEM(list.get(), order.empty() ? i : order[static_cast<std::size_t>(i)]);
    }

    // Takes in the list's new last event, plain and not earlier than the latest.
    void take(PyObject* event, const PlainEvent& e, clock::OrderKey key) {
        tally.add(e.profit, e.win);
        ledger.add(e.profit, e.win, date_of(key));
        if (!order.empty()) order.push_back(count);
        ++count;
        last_key = key;
        last_ts = Ref::borrow(e.ts);  // the old one lives on in its event
        last_taken = Ref::borrow(event);
    }
};

// The state of a non-empty exact list of plain events, read once in time
// order; false (nothing set, no error) when an event is not plain.  Runs no
// Python code.
bool build(PyObject* list, NameState& out);

// Makes the executor class keep states (its Python subclasses keep none).
bool install(PyTypeObject* executor_type);

// The executor's state for the name (an exact str), or null: none kept, the
// executor's class does not keep states, or its events map was replaced
// since.  Runs no Python code.
NameState* find(PyObject* executor, PyObject* name);

// Keeps `state` as the name's state (an exact str), replacing any earlier
// one; false, leaving `state` as it was, when the executor's class keeps no
// states or its events map is not an exact dict.  Releasing the earlier one
// may run Python code, so callers hold no state pointer across this call.
bool store(PyObject* executor, PyObject* name, NameState&& state);

// Forgets the name's state.
void drop(PyObject* executor, PyObject* name);

}  // namespace zz::executor::running
