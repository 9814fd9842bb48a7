// Performance events per instance name and their summaries.  Recording and
// summarising run per event, so both stay in C++: events are built without
// __init__, and a summary sorts only when the events are out of time order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "executor/executor.hpp"
#include "executor/running_summary.hpp"
#include "feed/change_feed.hpp"
#include "feed/commit.hpp"
#include "frame/python.hpp"
#include "frame/clock.hpp"
#include "frame/summation.hpp"
#include "records/records.hpp"

namespace zz::executor {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Kind;
using boundary::Receiver;
namespace pe = records::performance_event;
using running::PlainEvent;
using running::read_plain;
using running::Tally;

Interned kProfit{"profit"};
Interned kWin{"win"};
Interned kTs{"ts"};
Interned kLoss{"loss"};
Interned kNone{"none"};
Interned kAppend{"append"};
Interned kRemove{"remove"};

// ---- recording ----------------------------------------------------------

Ref type_name(PyObject* value) { return Ref::steal(PyType_GetName(Py_TYPE(value))); }

// float(value), with the failures that make it no number reported as such;
// others (an int too large for a double) pass out unchanged.
Ref to_profit(PyObject* value) {
    if (PyFloat_CheckExact(value)) return Ref::borrow(value);
    if (PyLong_CheckExact(value) || PyBool_Check(value)) {
        const double d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) return {};
        return Ref::steal(PyFloat_FromDouble(d));
    }
    Ref converted = Ref::steal(PyNumber_Float(value));
    if (converted || !(PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError))) {
        return converted;
    }
    Ref failure = take_pending();
    Ref type = type_name(value);
    Ref message = type ? Ref::steal(PyUnicode_FromFormat("Event data 'profit' must be a number, got %U", type.get()))
                       : Ref();
    raise_with_context(PyExc_ValueError, message.get(), std::move(failure));
    return {};
}

bool is_reserved_text(PyObject* key) {
    if (key == kProfit.get() || key == kWin.get() || key == kTs.get()) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    if (length != 2 && length != 3 && length != 6) return false;
    for (Interned* reserved : {&kProfit, &kWin, &kTs}) {
        if (PyUnicode_Compare(key, reserved->get()) == 0) return true;
    }
    return false;
}

// Keys of other types may compare or hash in Python code that changes the
// event data: work on a snapshot of its entries.
Ref extra_entries_slow(PyObject* data) {
    Ref items = Ref::steal(PyDict_Items(data));
    if (!items) return {};
    Ref extra = Ref::steal(PyDict_New());
    if (!extra) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        bool reserved = false;
        for (Interned* name : {&kProfit, &kWin, &kTs}) {
            const int same = PyObject_RichCompareBool(name->get(), key, Py_EQ);
            if (same < 0) return {};
            if (same) {
                reserved = true;
                break;
            }
        }
        if (!reserved && PyDict_SetItem(extra.get(), key, PyTuple_GET_ITEM(item, 1)) < 0) return {};
    }
    return extra;
}

// Every entry of the event data except profit, win and ts, in its order.
// `reserved` is how many of those three keys the data is known to hold
// (-1: not known): when that is all it holds, there is nothing to look at.
Ref extra_entries(PyObject* data, Py_ssize_t reserved) {
    Ref extra = Ref::steal(PyDict_New());
    if (!extra || PyDict_GET_SIZE(data) == reserved) return extra;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(data, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return extra_entries_slow(data);
        if (!is_reserved_text(key) && PyDict_SetItem(extra.get(), key, value) < 0) return {};
    }
    return extra;
}

// The value under key in the event data, None read as missing; null without error when missing.
Ref entry(PyObject* data, Interned& key) {
    PyObject* value = PyDict_GetItemWithError(data, key.get());
    return Ref::borrow(value == Py_None ? nullptr : value);
}

Interned kTzinfo{"tzinfo"};
Interned kUtcoffset{"utcoffset"};

// Whether a date-time is aware (tzinfo set and utcoffset() not None): 1, 0,
// or -1 with an error set.  Only plain ones are answered without Python code.
int is_aware(PyObject* dt) {
    if (clock::is_plain(dt)) return 0;
    if (!PyObject_TypeCheck(dt, clock::datetime_type)) return 0;
    if (!intern({&kTzinfo, &kUtcoffset})) return -1;
    Ref tzinfo = Ref::steal(PyObject_GetAttr(dt, kTzinfo.get()));
    if (!tzinfo) return -1;
    if (tzinfo.get() == Py_None) return 0;
    Ref offset = call_method(dt, kUtcoffset);
    if (!offset) return -1;
    return offset.get() != Py_None;
}

// The timestamp of the first event of a name's list, when it is a date-time;
// null without an error when there is none.
Ref first_timestamp(PyObject* events) {
    Ref first;
    if (PyList_CheckExact(events)) {
        if (PyList_GET_SIZE(events) == 0) return {};
        first = Ref::borrow(PyList_GET_ITEM(events, 0));
    } else {
        const Py_ssize_t n = PyObject_Length(events);
        if (n <= 0) return {};
        first = Ref::steal(PySequence_GetItem(events, 0));
    }
    if (!first) return {};
    Ref ts = records::PerformanceEvent.get(first.get(), pe::timestamp);
    if (!ts || !PyObject_TypeCheck(ts.get(), clock::datetime_type)) return {};
    return ts;
}

// The first event of an exact list, when it is an exact record holding a
// plain date-time: what the recording path itself stores.
bool plain_first(PyObject* events) {
    if (!PyList_CheckExact(events) || PyList_GET_SIZE(events) == 0) return false;
    PyObject* first = PyList_GET_ITEM(events, 0);
    if (!records::PerformanceEvent.is_exact(first)) return false;
    PyObject* ts = records::PerformanceEvent.peek(first, pe::timestamp);
    return ts != nullptr && clock::is_plain(ts);
}

enum class Check { failed, passed, passed_after_python };

// "ts" must be a date-time, aware exactly when the name's earlier events
// (`events`, null when it has none) are: one stray value would otherwise make
// every later summary and report fail on comparing it.  Plain date-times on
// both sides are settled without Python code; otherwise code may run, and
// the caller must look at the name's list again.
Check check_timestamp(PyObject* events, PyObject* ts) {
    if (!PyObject_TypeCheck(ts, clock::datetime_type)) {
        Ref type = type_name(ts);
        if (type) PyErr_Format(PyExc_ValueError, "Event data 'ts' must be a datetime, got %U", type.get());
        return Check::failed;
    }
    if (clock::is_plain(ts) && (events == nullptr || plain_first(events))) return Check::passed;
    const int aware = is_aware(ts);
    if (aware < 0) return Check::failed;
    Ref first = events != nullptr ? first_timestamp(events) : Ref();
    if (!first) return PyErr_Occurred() ? Check::failed : Check::passed_after_python;
    const int first_aware = is_aware(first.get());
    if (first_aware < 0) return Check::failed;
    if (aware == first_aware) return Check::passed_after_python;
    PyErr_Format(PyExc_ValueError, "Event data 'ts' must be timezone-%s like the earlier events of this name",
                 first_aware ? "aware" : "naive");
    return Check::failed;
}

// The name's list of events; null without an error when it has none.
Ref events_of(PyObject* self, PyObject* name) {
    Ref table = Executor.get(self, field::performance_events);
    if (!table) return {};
    return lookup(table.get(), name);
}

// What the awareness rule was judged against: the list and, for an exact
// list, its first item (held, so that neither can be mistaken for a new one).
struct Judged {
    Ref events;
    Ref first;

    explicit Judged(Ref list) : events(std::move(list)) {
        if (events && PyList_CheckExact(events.get()) && PyList_GET_SIZE(events.get()) > 0) {
            first = Ref::borrow(PyList_GET_ITEM(events.get(), 0));
        }
    }
    bool same(const Judged& other) const {
        return events.get() == other.events.get() && first.get() == other.first.get();
    }
};

// The name's list (null without an error when it has none) once "ts" passed
// the check against it.  When the check ran Python code (a time zone's
// utcoffset, a foreign first event), another thread or a callback may have
// recorded a first event meanwhile: the check is made again until the list
// it was made against is still the name's list.
bool checked_events(PyObject* self, PyObject* name, PyObject* ts, Ref& out) {
    for (;;) {
        Judged judged(events_of(self, name));
        if (!judged.events && PyErr_Occurred()) return false;
        const Check checked = check_timestamp(judged.events.get(), ts);
        if (checked == Check::failed) return false;
        if (checked == Check::passed) {
            out = std::move(judged.events);
            return true;
        }
        Judged now(events_of(self, name));
        if (!now.events && PyErr_Occurred()) return false;
        if (now.same(judged)) {
            out = std::move(now.events);
            return true;
        }
    }
}

// Appends to the name's list, giving the name a list at its first event
// (`created` then says so).  The new list goes in with one insert-if-absent:
// making it may run the collector, and a finalizer may record first.
bool append_event(PyObject* self, PyObject* name, Ref& events, PyObject* event, bool& created) {
    if (!events) {
        if (PyErr_Occurred()) return false;
        Ref table = Executor.get(self, field::performance_events);
        if (!table) return false;
        Ref fresh = Ref::steal(PyList_New(0));
        if (!fresh) return false;
        events = insert_if_absent(table.get(), name, fresh.get());
        if (!events) return false;
        created = events.get() == fresh.get();
    }
    if (PyList_CheckExact(events.get())) return PyList_Append(events.get(), event) == 0;
    return bool(call_method(events.get(), kAppend, event));
}

enum class Target { General, New, List };

// Where an event goes when appending it runs no Python code: the map is an
// exact dict, the name an exact str, the timestamp a plain date-time, and
// the name's list is missing (New) or an exact list that is empty or starts
// with a plain event (List, into `list`), so that the timestamp check is
// settled here.  Otherwise the general path decides.
Target plain_target(PyObject* table, PyObject* name, PyObject* ts, Ref& list) {
    if (!PyDict_CheckExact(table) || !PyUnicode_CheckExact(name) || !clock::is_plain(ts)) return Target::General;
    PyObject* found = PyDict_GetItemWithError(table, name);  // an exact str key: cannot fail
    if (found == nullptr) return PyErr_Occurred() ? Target::General : Target::New;
    if (!PyList_CheckExact(found) || (PyList_GET_SIZE(found) > 0 && !plain_first(found))) return Target::General;
    list = Ref::borrow(found);
    return Target::List;
}

struct Summarised {
    Py_ssize_t total = 0;
    Tally tally;
    Ref first;  // timestamps of the earliest and the latest event
    Ref last;
    bool running = false;      // a running state describes the events
    std::array<Ref, 8> made;  // the numbers of the summary, when the state kept them
};

// After `event` was appended to the name's `list`: extends the name's
// running summary when it described the list up to that event and the event
// is plain and not earlier than the latest; forgets it when the event breaks
// the time order.  The first event of a list starts one.
void keep_running(PyObject* self, PyObject* name, PyObject* list, PyObject* event) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    PlainEvent e{nullptr, 0.0, false};
    const bool plain = read_plain(event, e);
    running::NameState* state = running::find(self, name);
    if (state != nullptr && state->list.get() == list && state->count == n - 1 && n >= 2 &&
        PyList_GET_ITEM(list, n - 2) == state->last_taken.get()) {
        const clock::OrderKey key = plain ? clock::order_key(e.ts) : clock::OrderKey{};
        if (!plain || key < state->last_key) {
            running::drop(self, name);
            return;
        }
        // Equal times go after the latest, as the stable sort puts them.
        state->take(event, e, key);
        return;
    }
    running::NameState first;
    if (n == 1 && plain && running::build(list, first)) running::store(self, name, std::move(first));
}

// Where an event went: the list, and whether this call gave the name that list.
struct Recorded {
    Ref list;
    bool created = false;
};

// Appends the event to the name's list and keeps the running summary.  The
// timestamp is checked last, so that no Python code runs between finding
// the name's first event and appending to its list.
bool record(PyObject* self, PyObject* name, PyObject* table, PyObject* ts, PyObject* event, Recorded& done) {
    Ref events;
    switch (plain_target(table, name, ts, events)) {
    case Target::New: {
        Ref fresh = Ref::steal(PyList_New(0));
        if (!fresh) return false;
        events = insert_if_absent(table, name, fresh.get());
        if (!events) return false;
        done.created = events.get() == fresh.get();
        // A finalizer run by making the list recorded first: judge its list afresh.
        if (!done.created && plain_target(table, name, ts, events) != Target::List) break;
        [[fallthrough]];
    }
    case Target::List:
        if (PyList_Append(events.get(), event) < 0) return false;
        keep_running(self, name, events.get(), event);
        done.list = std::move(events);
        return true;
    case Target::General:
        break;
    }
    events = Ref();
    if (!checked_events(self, name, ts, events) || !append_event(self, name, events, event, done.created)) {
        return false;
    }
    done.list = std::move(events);
    return true;
}

// Takes back an event the observer refused: out of its list (the last
// occurrence of that very object), the running summary forgotten, and the
// list itself when this call gave it to the name and it is empty again.
void take_back(PyObject* self, PyObject* name, PyObject* table, const Recorded& done, PyObject* event) {
    PyObject* list = done.list.get();
    running::drop(self, name);
    if (PyList_CheckExact(list)) {
        for (Py_ssize_t i = PyList_GET_SIZE(list) - 1; i >= 0; --i) {
            if (PyList_GET_ITEM(list, i) == event) {
                if (PyList_SetSlice(list, i, i + 1, nullptr) < 0) PyErr_Clear();
                break;
            }
        }
        if (done.created && PyList_GET_SIZE(list) == 0 && delete_if_same(table, name, list) < 0) PyErr_Clear();
    } else if (!call_method(list, kRemove, event)) {
        PyErr_Clear();
    }
}

struct StateUpdateArgs {
    static constexpr Callable callable{
        "state_update", Receiver::Self,
        "Record a performance event for the name: event_data needs 'profit' (a number) and 'win' (a bool); "
        "'ts' sets the time, every other entry is kept as metadata."};
    Arg<"name", Kind::Str> name;
    Arg<"event_data", Kind::Dict> event_data;
};

PyObject* state_update(PyObject* self, const StateUpdateArgs& args) {
    PyObject* name = args.name;
    PyObject* data = args.event_data;
    if (!intern({&kProfit, &kWin, &kTs})) return nullptr;
    Ref profit = entry(data, kProfit);
    if (!profit && PyErr_Occurred()) return nullptr;
    Ref win = entry(data, kWin);
    if (!win && PyErr_Occurred()) return nullptr;
    if (!profit) {
        PyErr_SetString(PyExc_ValueError, "Event data must contain 'profit' field");
        return nullptr;
    }
    if (!win) {
        PyErr_SetString(PyExc_ValueError, "Event data must contain 'win' field");
        return nullptr;
    }
    Ref profit_value = to_profit(profit.get());
    if (!profit_value) return nullptr;
    if (!PyBool_Check(win.get())) {
        Ref type = type_name(win.get());
        if (type) PyErr_Format(PyExc_ValueError, "Event data 'win' must be a boolean, got %U", type.get());
        return nullptr;
    }
    Ref timestamp = entry(data, kTs);
    const bool given_time = bool(timestamp);
    if (!given_time) {
        if (PyErr_Occurred()) return nullptr;
        timestamp = clock::now();
        if (!timestamp) return nullptr;
    }
    // A patched clock may have changed the data: then its keys are not known.
    Ref metadata = extra_entries(data, given_time ? 3 : -1);
    if (!metadata) return nullptr;
    Ref event = records::PerformanceEvent.make({timestamp.get(), profit_value.get(), win.get(), metadata.get()});
    if (!event) return nullptr;
    Ref table = Executor.get(self, field::performance_events);
    if (!table) return nullptr;
    const feed::Listener to = feed::of_executor(self);
    Recorded done;
    const feed::Step committed = feed::commit(
        to,
        [&] { return feed::made_if(record(self, name, table.get(), timestamp.get(), event.get(), done)); },
        [&] { return feed::event(to, name, event.get()); },
        [&] { take_back(self, name, table.get(), done, event.get()); });
    if (committed != feed::Step::Made) return nullptr;
    Py_RETURN_NONE;
}

// ---- reading in time order ----------------------------------------------

struct Timed {
    Ref event;
    Ref ts;  // held: a comparison may run code that reassigns the event's field
    clock::OrderKey key{};
    bool plain = false;
    double profit = 0.0;
    bool win = false;
};

bool read_time(PyObject* event, Timed& t) {
    t.event = Ref::borrow(event);
    t.ts = records::PerformanceEvent.get(event, pe::timestamp);
    if (!t.ts) return false;
    t.plain = clock::is_plain(t.ts.get());
    if (t.plain) t.key = clock::order_key(t.ts.get());
    return true;
}

bool read_result(Timed& t) {
    Ref profit = records::PerformanceEvent.get(t.event.get(), pe::profit);
    if (!profit) return false;
    t.profit = PyFloat_CheckExact(profit.get()) ? PyFloat_AS_DOUBLE(profit.get()) : PyFloat_AsDouble(profit.get());
    if (t.profit == -1.0 && PyErr_Occurred()) return false;
    Ref win = records::PerformanceEvent.get(t.event.get(), pe::win);
    if (!win) return false;
    const int truth = win.get() == Py_True ? 1 : win.get() == Py_False ? 0 : PyObject_IsTrue(win.get());
    if (truth < 0) return false;
    t.win = truth != 0;
    return true;
}

// a.ts < b.ts as the host compares them; -1 on error.
int earlier(const Timed& a, const Timed& b) {
    if (a.plain && b.plain) return a.key < b.key;
    return PyObject_RichCompareBool(a.ts.get(), b.ts.get(), Py_LT);
}

// Stable merge sort by `<` alone, as list.sort orders: an event moves before
// an earlier-recorded one only when its timestamp is strictly less.  Every
// loop is bounded by indexes, so a `<` that is no ordering cannot derail it.
bool sort_by_time(std::vector<Timed>& events) {
    const std::size_t n = events.size();
    std::vector<std::size_t> order(n);
    std::vector<std::size_t> merged(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t i = lo;
            std::size_t j = mid;
            std::size_t k = lo;
            while (i < mid && j < hi) {
                const int less = earlier(events[order[j]], events[order[i]]);
                if (less < 0) return false;
                merged[k++] = less ? order[j++] : order[i++];
            }
            while (i < mid) merged[k++] = order[i++];
            while (j < hi) merged[k++] = order[j++];
        }
        order.swap(merged);
    }
    std::vector<Timed> sorted;
    sorted.reserve(n);
    for (std::size_t index : order) sorted.push_back(std::move(events[index]));
    events = std::move(sorted);
    return true;
}

// A snapshot of the events recorded under the name; null without error when there is no list.
Ref event_snapshot(PyObject* self, PyObject* name) {
    Ref table = Executor.get(self, field::performance_events);
    if (!table) return {};
    Ref events = lookup(table.get(), name);
    if (!events) return {};
    return Ref::steal(PySequence_List(events.get()));
}

// Reads the events in one pass, tallying while they are in time order;
// only events out of order pay for a sort and a second tally.
bool collect(PyObject* snapshot, std::vector<Timed>& events, Tally* tally) {
    const Py_ssize_t n = PyList_GET_SIZE(snapshot);
    events.reserve(static_cast<std::size_t>(n));
    bool ordered = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Timed t;
        if (!read_time(PyList_GET_ITEM(snapshot, i), t)) return false;
        if (tally != nullptr && !read_result(t)) return false;
        if (ordered && !events.empty()) {
            const int less = earlier(t, events.back());
            if (less < 0) return false;
            ordered = !less;
        }
        if (ordered && tally != nullptr) tally->add(t.profit, t.win);
        events.push_back(std::move(t));
    }
    if (ordered) return true;
    if (!sort_by_time(events)) return false;
    if (tally != nullptr) {
        *tally = Tally{};
        for (const Timed& t : events) tally->add(t.profit, t.win);
    }
    return true;
}

struct ScoreGetArgs {
    static constexpr Callable callable{"score_get", Receiver::Self,
                                       "The name's events in time order, as maps: ts, profit, win, then metadata."};
    Arg<"name", Kind::Str> name;
};

PyObject* score_get(PyObject* self, const ScoreGetArgs& args) {
    Ref snapshot = event_snapshot(self, args.name);
    if (!snapshot) return PyErr_Occurred() ? nullptr : PyList_New(0);
    std::vector<Timed> events;
    if (!collect(snapshot.get(), events, nullptr) || !intern({&kProfit, &kWin, &kTs})) return nullptr;
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    for (const Timed& t : events) {
        Ref profit = records::PerformanceEvent.get(t.event.get(), pe::profit);
        if (!profit) return nullptr;
        Ref win = records::PerformanceEvent.get(t.event.get(), pe::win);
        if (!win) return nullptr;
        Ref metadata = records::PerformanceEvent.get(t.event.get(), pe::metadata);
        if (!metadata) return nullptr;
        Ref map = Ref::steal(PyDict_New());
        if (!map || PyDict_SetItem(map.get(), kTs.get(), t.ts.get()) < 0 ||
            PyDict_SetItem(map.get(), kProfit.get(), profit.get()) < 0 ||
            PyDict_SetItem(map.get(), kWin.get(), win.get()) < 0 || PyDict_Update(map.get(), metadata.get()) < 0 ||
            PyList_Append(result.get(), map.get()) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

Ref count(Py_ssize_t n) { return Ref::steal(PyLong_FromSsize_t(n)); }
Ref real(double d) { return Ref::steal(PyFloat_FromDouble(d)); }

PyObject* empty_summary(PyObject* name) {
    if (!kNone.get()) return nullptr;
    Ref zero = count(0);
    Ref zero_real = real(0.0);
    return records::PerformanceSummary
        .make({name, zero.get(), zero_real.get(), zero.get(), zero.get(), zero_real.get(), zero.get(), kNone.get(),
               zero_real.get(), Py_None, Py_None, zero_real.get()})
        .release();
}

// ---- summaries without Python-level work ------------------------------------
//
// When every event is an exact PerformanceEvent holding a plain date-time, an
// exact float and a bool, nothing that reads, compares or sums them can run
// Python code: the list is read in place, by slot, with no snapshot and no
// per-event references (running::build).  Anything else takes the general
// path above, which gives the same results.

// The general path: a snapshot of any sequence, read through the host's protocols.
// False with an error set, or with `out.total` 0 when there are no events.
bool summarise_general(PyObject* events, Summarised& out) {
    Ref snapshot = Ref::steal(PySequence_List(events));
    if (!snapshot) return false;
    if (PyList_GET_SIZE(snapshot.get()) == 0) return true;
    std::vector<Timed> timed;
    if (!collect(snapshot.get(), timed, &out.tally)) return false;
    out.total = static_cast<Py_ssize_t>(timed.size());
    out.first = timed.front().ts;
    out.last = timed.back().ts;
    return true;
}

// The summary of a list of plain events, from the name's running state while
// it describes the list, otherwise by reading the list, after which the state
// is rebuilt from that pass.  False (nothing set, no error) when an event
// needs the general path.
bool summarise_running(PyObject* self, PyObject* name, PyObject* events, Summarised& out) {
    if (!PyList_CheckExact(events) || PyList_GET_SIZE(events) == 0) return false;
    if (const running::NameState* state = PyUnicode_CheckExact(name) ? running::find(self, name) : nullptr;
        state != nullptr && state->describes(events)) {
        // Copied out: making the summary may run code that changes the state.
        out = {state->count, state->tally, state->first_ts, state->last_ts, true};
        if (state->made_count == state->count) out.made = state->made;
        return true;
    }
    running::NameState state;
    if (!running::build(events, state)) return false;
    out = {state.count, state.tally, state.first_ts, state.last_ts, true};
    running::store(self, name, std::move(state));
    return true;
}

// Keeps the numbers of a summary with the running state it was answered
// from, if that still describes the events (making them may have run code).
void remember(PyObject* self, PyObject* name, PyObject* events, const Summarised& s) {
    running::NameState* state = running::find(self, name);
    if (state != nullptr && state->describes(events) && state->count == s.total) {
        state->made = s.made;
        state->made_count = s.total;
    }
}

struct ScoreSummaryArgs {
    static constexpr Callable callable{
        "score_summary", Receiver::Self,
        "Totals, win rate, current streak and time span of the name's events.\n\n"
        "Recorded events are history: a summary reflects events as they were recorded.  Appending to the name's "
        "list, removing or replacing its last items, or replacing the list or the whole map is noticed; editing a "
        "recorded event in place, or changing earlier items while the list keeps its length and its last item, is "
        "not."};
    Arg<"name", Kind::Str> name;
};

PyObject* score_summary(PyObject* self, const ScoreSummaryArgs& args) {
    PyObject* name = args.name;
    Ref table = Executor.get(self, field::performance_events);
    if (!table) return nullptr;
    Ref events = lookup(table.get(), name);
    if (!events) return PyErr_Occurred() ? nullptr : empty_summary(name);
    Summarised s;
    if (!summarise_running(self, name, events.get(), s)) {
        s = Summarised{};
        if (!summarise_general(events.get(), s)) return nullptr;
    }
    if (s.total == 0) return empty_summary(name);
    if (!intern({&kWin, &kLoss})) return nullptr;
    // total_events, total_profit, win_count, loss_count, win_rate, current_streak, runtime_seconds, average
    std::array<Ref, 8>& m = s.made;
    if (!m[0]) {
        const double total_profit = s.tally.profit.result();
        const double events_count = static_cast<double>(s.total);
        m[0] = count(s.total);
        if (!m[0]) return nullptr;
        m[1] = real(total_profit);
        if (!m[1]) return nullptr;
        m[2] = count(s.tally.wins);
        if (!m[2]) return nullptr;
        m[3] = count(s.total - s.tally.wins);
        if (!m[3]) return nullptr;
        m[4] = real(static_cast<double>(s.tally.wins) / events_count);
        if (!m[4]) return nullptr;
        m[5] = count(s.tally.streak);
        if (!m[5]) return nullptr;
        m[6] = clock::seconds_between(s.first.get(), s.last.get());
        if (!m[6]) return nullptr;
        m[7] = real(total_profit / events_count);
        if (!m[7]) return nullptr;
        if (s.running) remember(self, name, events.get(), s);
    }
    return records::PerformanceSummary
        .make({name, m[0].get(), m[1].get(), m[2].get(), m[3].get(), m[4].get(), m[5].get(),
               s.tally.streak_win ? kWin.get() : kLoss.get(), m[6].get(), s.first.get(), s.last.get(), m[7].get()})
        .release();
}

}  // namespace

std::span<const boundary::Binding> performance_methods() {
    static const boundary::Binding kMethods[] = {boundary::bind<state_update>(), boundary::bind<score_get>(),
                                                 boundary::bind<score_summary>()};
    return kMethods;
}

}  // namespace zz::executor
