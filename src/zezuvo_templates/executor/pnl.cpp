// The P&L figures behind brevant.zezuvo_pnl, as three private functions of
// the module:
//
//   _pnl_report(parts, instances, aggregates, since, until)  the figures of
//       sets of (executor, name) pairs, each set's events merged in time
//       order, in a window, all read at one moment; None for a set whose
//       events, lists or maps need the general path
//   _pnl_fold(events, totals)  the figures of events in the order given (the
//       general path orders and filters them in Python), and the running
//       total after each when totals is true
//   _pnl_curve()  a new cache for the merge of one aggregate
//
// Figures come back as one tuple (see `figures` below); brevant.zezuvo_pnl
// derives rates and averages and makes the records.
//
// Cost: one name without a window answers from its running state (the final
// days' map included, kept with the state); a window
// is found by binary search over the name's events in time order and only
// the events inside it are read.  Several names (a template, the desk)
// merge their events by time; without a window a curve keeps what the last
// merge ended with, with checkpoints on the way, so that the next call only
// merges events recorded since, from the last checkpoint before the
// earliest of them.  Compensated sums are not associative: a window's or an
// aggregate's sum is always the one pass over its own events in order that
// a plain loop makes, never a difference or a sum of partial sums.
#include <algorithm>
#include <memory>
#include <vector>

#include "executor/executor.hpp"
#include "executor/running_summary.hpp"
#include "frame/clock.hpp"
#include "frame/python.hpp"
#include "records/records.hpp"

namespace zz::executor {
namespace {

using boundary::Default;
using boundary::Kind;
using boundary::Arg;
using boundary::Callable;
using boundary::Receiver;
using clock::OrderKey;
using running::Date;
using running::Day;
using running::Ledger;
using running::LedgerTotals;
using running::NameState;
using running::PlainEvent;
namespace pe = records::performance_event;

// ---- results ------------------------------------------------------------

Ref date_object(Date d) {
    return Ref::steal(PyDate_FromDate(static_cast<int>(d >> 16), static_cast<int>((d >> 8) & 0xff),
                                      static_cast<int>(d & 0xff)));
}

// Adds days to a map of date to profit.
bool add_days(PyObject* map, const Day* begin, const Day* end) {
    for (const Day* d = begin; d != end; ++d) {
        Ref date = date_object(d->date);
        if (!date) return false;
        Ref profit = Ref::steal(PyFloat_FromDouble(d->profit.result()));
        if (!profit || PyDict_SetItem(map, date.get(), profit.get()) < 0) return false;
    }
    return true;
}

Ref daily_map(const std::vector<Day>& days) {
    Ref map = Ref::steal(PyDict_New());
    if (!map) return {};
    if (!add_days(map.get(), days.data(), days.data() + days.size())) return {};
    return map;
}

// (events, wins, non_finite, total, gross_profit, gross_loss, winners, losers, largest_win, largest_loss,
//  max_drawdown, current_drawdown, daily, first_ts, last_ts)
Ref figures(const LedgerTotals& l, Ref daily, PyObject* first_ts, PyObject* last_ts) {
    const bool any = l.events > 0;
    return Ref::steal(Py_BuildValue("(nnndddnnddddNOO)", l.events, l.wins, l.non_finite, l.total.result(),
                                    l.gross_profit.result(), l.gross_loss.result(), l.winners, l.losers,
                                    l.largest_win, l.largest_loss, l.max_drawdown,
                                    any ? l.current_drawdown() : 0.0, daily.release(),
                                    any ? first_ts : Py_None, any ? last_ts : Py_None));
}

// ---- the names' events --------------------------------------------------

// One (executor, name) pair and the running state of its list.
struct Part {
    PyObject* executor = nullptr;
    PyObject* name = nullptr;
    bool general = false;      // its events need the general path
    PyObject* list = nullptr;  // null: no events
    const NameState* state = nullptr;
    std::unique_ptr<NameState> own;  // the state, when the executor keeps none

    Py_ssize_t count() const { return state != nullptr ? state->count : 0; }
    PyObject* event(Py_ssize_t i) const { return state->in_time_order(i); }
};

OrderKey key_of(PyObject* event) {
    return clock::order_key(records::PerformanceEvent.peek(event, pe::timestamp));
}

// The name's list (null: no events) when every object on the way allows the
// fast path: an exact executor, an exact str name, an exact dict, an exact
// list; false when one does not.  Runs no Python code.
bool list_of(PyObject* executor, PyObject* name, PyObject*& list) {
    list = nullptr;
    if (!Executor.is_exact(executor) || !PyUnicode_CheckExact(name)) return false;
    PyObject* map = Executor.peek(executor, field::performance_events);
    if (map == nullptr || !PyDict_CheckExact(map)) return false;
    list = PyDict_GetItemWithError(map, name);  // an exact str key: cannot fail
    if (list == nullptr) return true;
    if (!PyList_CheckExact(list)) return false;
    if (PyList_GET_SIZE(list) == 0) list = nullptr;
    return true;
}

constexpr const char* kPartsMessage = "parts must be a list of (executor, name) pairs";

// The pairs of a snapshot of the parts list (which holds them while they are used).
bool read_parts(PyObject* snapshot, std::vector<Part>& parts) {
    const Py_ssize_t n = PyList_GET_SIZE(snapshot);
    parts.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(snapshot, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_TypeError, kPartsMessage);
            return false;
        }
        parts[static_cast<std::size_t>(i)].executor = PyTuple_GET_ITEM(pair, 0);
        parts[static_cast<std::size_t>(i)].name = PyTuple_GET_ITEM(pair, 1);
    }
    return true;
}

// Makes sure each pair's list has a running state, or marks the pair for
// the general path.  Storing a state may run Python code (an earlier state
// is released), so nothing is kept from here but the states of executors
// that keep none.
void prepare(std::vector<Part>& parts) {
    for (Part& part : parts) {
        part.own.reset();
        PyObject* list = nullptr;
        part.general = !list_of(part.executor, part.name, list);
        if (part.general || list == nullptr) continue;
        if (const NameState* found = running::find(part.executor, part.name); found && found->describes(list)) {
            continue;
        }
        NameState fresh;
        if (!running::build(list, fresh)) {
            part.general = true;
        } else if (!running::store(part.executor, part.name, std::move(fresh))) {
            part.own = std::make_unique<NameState>(std::move(fresh));
        }
    }
}

// Binds each pair to its list and state once no more Python code runs
// before the figures are read; false when code that ran meanwhile changed
// what prepare() found.
bool bind(std::vector<Part>& parts) {
    for (Part& part : parts) {
        part.state = nullptr;
        if (part.general) continue;
        if (!list_of(part.executor, part.name, part.list)) return false;
        if (part.list == nullptr) continue;
        const NameState* state = part.own ? part.own.get() : running::find(part.executor, part.name);
        if (state == nullptr || !state->describes(part.list)) return false;
        part.state = state;
    }
    return true;
}

// ---- windows ------------------------------------------------------------

struct Window {
    bool has_since = false;
    bool has_until = false;
    OrderKey since{};
    OrderKey until{};

    bool open() const { return !has_since && !has_until; }
};

// [lo, hi): the positions in time order of the part's events inside the window.
std::pair<Py_ssize_t, Py_ssize_t> range(const Part& part, const Window& w) {
    const Py_ssize_t n = part.count();
    const auto first_not_before = [&](OrderKey bound) {
        Py_ssize_t lo = 0;
        Py_ssize_t hi = n;
        while (lo < hi) {
            const Py_ssize_t mid = lo + (hi - lo) / 2;
            if (key_of(part.event(mid)) < bound) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    };
    const Py_ssize_t lo = w.has_since ? first_not_before(w.since) : 0;
    const Py_ssize_t hi = w.has_until ? first_not_before(w.until) : n;
    return {lo, std::max(lo, hi)};
}

// An event of a merge: its time, whose it is (the part's index breaks ties,
// as a stable sort of the parts' events one after the other does) and where.
struct Merged {
    OrderKey key;
    std::uint32_t part;
    Py_ssize_t position;
    double profit;
    bool win;

    friend bool operator<(const Merged& a, const Merged& b) {
        if (a.key < b.key) return true;
        if (b.key < a.key) return false;
        return a.part != b.part ? a.part < b.part : a.position < b.position;
    }
};

void gather(const Part& part, std::uint32_t index, Py_ssize_t lo, Py_ssize_t hi, std::vector<Merged>& out) {
    PlainEvent e{nullptr, 0.0, false};
    for (Py_ssize_t i = lo; i < hi; ++i) {
        running::read_plain(part.event(i), e);  // plain: build() read every one
        out.push_back({clock::order_key(e.ts), index, i, e.profit, e.win});
    }
}

void fold(const std::vector<Merged>& merged, Ledger& ledger) {
    for (const Merged& m : merged) ledger.add(m.profit, m.win, running::date_of(m.key));
}

// ---- curves: an aggregate's merge, kept between calls -------------------

struct Checkpoint {
    OrderKey through;  // every event up to this time was taken in
    LedgerTotals totals;
    std::size_t day_count;
    Day last_day;
};

struct Curve {
    struct Member {
        std::uint64_t serial;  // of the part's running state
        Py_ssize_t taken;      // how many of its events, in time order
    };
    std::vector<Member> members;
    Ledger ledger;
    OrderKey through{};  // the latest time taken in
    std::vector<Checkpoint> checkpoints;
    Py_ssize_t since_checkpoint = 0;
};

// Events between two checkpoints: what a late event costs at most, besides
// the events after it.
constexpr Py_ssize_t kCheckpointSpacing = 1024;

constexpr const char* kCurveName = "brevant.zezuvo_templates._pnl_curve";

void restore(Curve& c, const Checkpoint& cp) {
    static_cast<LedgerTotals&>(c.ledger) = cp.totals;
    c.ledger.days.resize(cp.day_count);
    if (cp.day_count > 0) c.ledger.days.back() = cp.last_day;
    c.through = cp.through;
}

// Brings the curve up to every event of the members (indexes of parts, in
// the aggregate's order).  Runs no Python code.
void update(Curve& c, const std::vector<Part>& all, const std::vector<std::size_t>& members) {
    std::vector<const Part*> parts;
    parts.reserve(members.size());
    for (std::size_t index : members) parts.push_back(&all[index]);
    const std::size_t n = parts.size();
    std::vector<Py_ssize_t> taken(n, 0);
    std::size_t matched = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Part& part = *parts[i];
        if (part.state == nullptr) continue;
        if (matched < c.members.size() && c.members[matched].serial == part.state->serial &&
            c.members[matched].taken <= part.count()) {
            taken[i] = c.members[matched++].taken;
        }
    }
    if (matched != c.members.size()) {  // a name's events were replaced, or a name went: start again
        c = Curve{};
        std::fill(taken.begin(), taken.end(), 0);
    }
    bool any = false;
    OrderKey earliest{};
    for (std::size_t i = 0; i < n; ++i) {
        if (taken[i] >= parts[i]->count()) continue;
        const OrderKey key = key_of(parts[i]->event(taken[i]));
        if (!any || key < earliest) earliest = key;
        any = true;
    }
    if (any && c.ledger.events > 0 && !(c.through < earliest)) {
        // Back to the last checkpoint before the earliest new event.
        auto cp = std::lower_bound(c.checkpoints.begin(), c.checkpoints.end(), earliest,
                                   [](const Checkpoint& k, OrderKey key) { return k.through < key; });
        if (cp == c.checkpoints.begin()) {
            c = Curve{};
            std::fill(taken.begin(), taken.end(), 0);
        } else {
            --cp;
            restore(c, *cp);
            c.checkpoints.erase(cp + 1, c.checkpoints.end());
            c.since_checkpoint = 0;
            for (std::size_t i = 0; i < n; ++i) {
                while (taken[i] > 0 && c.through < key_of(parts[i]->event(taken[i] - 1))) --taken[i];
            }
        }
    }
    std::vector<Merged> merged;
    for (std::size_t i = 0; i < n; ++i) {
        if (parts[i]->state != nullptr) {
            gather(*parts[i], static_cast<std::uint32_t>(i), taken[i], parts[i]->count(), merged);
        }
    }
    std::sort(merged.begin(), merged.end());
    for (std::size_t k = 0; k < merged.size(); ++k) {
        const Merged& m = merged[k];
        c.ledger.add(m.profit, m.win, running::date_of(m.key));
        c.through = m.key;
        // A checkpoint only where the time moves on: the events up to it are all in.
        if (++c.since_checkpoint >= kCheckpointSpacing && k + 1 < merged.size() && m.key < merged[k + 1].key) {
            const Day last_day = c.ledger.days.empty() ? Day{} : c.ledger.days.back();
            c.checkpoints.push_back({m.key, c.ledger, c.ledger.days.size(), last_day});
            c.since_checkpoint = 0;
        }
    }
    c.members.clear();
    for (const Part* part : parts) {
        if (part->state != nullptr) c.members.push_back({part->state->serial, part->state->count});
    }
}

// ---- _pnl_report --------------------------------------------------------

// since/until: None or a plain date-time; anything else is for the general path.
bool read_window(PyObject* since, PyObject* until, Window& w) {
    if (since != Py_None) {
        if (!clock::is_plain(since)) return false;
        w.has_since = true;
        w.since = clock::order_key(since);
    }
    if (until != Py_None) {
        if (!clock::is_plain(until)) return false;
        w.has_until = true;
        w.until = clock::order_key(until);
    }
    return true;
}

// A set of parts: part indexes, and the curve of an aggregate without a window.
struct Set {
    std::vector<std::size_t> members;
    Curve* curve = nullptr;
};

PyObject* timestamp(const std::vector<Part>& parts, const Set& set, const Merged& m) {
    return records::PerformanceEvent.peek(parts[set.members[m.part]].event(m.position), pe::timestamp);
}

constexpr const char* kSetsMessage = "instances must be a list of lists of part indexes";
constexpr const char* kAggregatesMessage =
    "aggregates must be a list of (list of part indexes, curve) pairs, a curve being None or made by _pnl_curve()";

bool read_members(PyObject* list, std::size_t parts, Set& out) {
    if (!PyList_CheckExact(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* index = PyList_GET_ITEM(list, i);
        if (!PyLong_CheckExact(index)) return false;
        const Py_ssize_t value = PyLong_AsSsize_t(index);
        if (value < 0 || static_cast<std::size_t>(value) >= parts) {
            PyErr_Clear();
            return false;
        }
        out.members.push_back(static_cast<std::size_t>(value));
    }
    return true;
}

bool read_sets(PyObject* sets, std::size_t parts, bool aggregates, std::vector<Set>& out) {
    const char* message = aggregates ? kAggregatesMessage : kSetsMessage;
    if (!PyList_CheckExact(sets)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    out.resize(static_cast<std::size_t>(PyList_GET_SIZE(sets)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sets); ++i) {
        PyObject* item = PyList_GET_ITEM(sets, i);
        Set& set = out[static_cast<std::size_t>(i)];
        PyObject* members = item;
        if (aggregates) {
            if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_TypeError, message);
                return false;
            }
            members = PyTuple_GET_ITEM(item, 0);
            PyObject* curve = PyTuple_GET_ITEM(item, 1);
            if (curve != Py_None) {
                if (!PyCapsule_IsValid(curve, kCurveName)) {
                    PyErr_SetString(PyExc_TypeError, message);
                    return false;
                }
                set.curve = static_cast<Curve*>(PyCapsule_GetPointer(curve, kCurveName));
            }
        }
        if (!read_members(members, parts, set)) {
            PyErr_SetString(PyExc_TypeError, message);
            return false;
        }
    }
    return true;
}

// What a set comes to, copied out of the states and curves before any
// object is made (making one may run code that changes them).
struct Answer {
    bool general = false;
    LedgerTotals totals;
    std::vector<Day> days;  // for one name without a window: its days after those in `kept`
    Ref first;
    Ref last;
    // One name without a window: the map of its final days its state keeps.
    const Part* name = nullptr;
    std::uint64_t serial = 0;
    Ref kept;
    std::size_t kept_days = 0;
};

void answer_name(const Part& part, Answer& out) {
    const NameState& s = *part.state;
    out.totals = s.ledger;
    out.first = s.first_ts;
    out.last = s.last_ts;
    out.name = &part;
    out.serial = s.serial;
    out.kept = s.daily;
    out.kept_days = s.daily ? s.daily_days : 0;
    out.days.assign(s.ledger.days.begin() + static_cast<std::ptrdiff_t>(out.kept_days), s.ledger.days.end());
}

// The first and the last event of a merge of whole lists: the least time
// (the earliest part on a tie) and the greatest (the latest part).
void merge_ends(const std::vector<Part>& parts, const Set& set, Answer& out) {
    const Part* first = nullptr;
    const Part* last = nullptr;
    for (std::size_t index : set.members) {
        const Part& part = parts[index];
        if (part.state == nullptr) continue;
        if (first == nullptr || key_of(part.event(0)) < key_of(first->event(0))) first = &part;
        if (last == nullptr || !(key_of(part.event(part.count() - 1)) < key_of(last->event(last->count() - 1)))) {
            last = &part;
        }
    }
    if (first != nullptr) {
        out.first = Ref::borrow(records::PerformanceEvent.peek(first->event(0), pe::timestamp));
        out.last = Ref::borrow(records::PerformanceEvent.peek(last->event(last->count() - 1), pe::timestamp));
    }
}

void answer_set(const std::vector<Part>& parts, const Set& set, const Window& w, Answer& out) {
    for (std::size_t index : set.members) {
        if (parts[index].general) {
            out.general = true;
            return;
        }
    }
    if (set.members.size() == 1 && w.open()) {
        if (parts[set.members[0]].state != nullptr) answer_name(parts[set.members[0]], out);
        return;
    }
    if (set.curve != nullptr && w.open()) {
        update(*set.curve, parts, set.members);
        out.totals = set.curve->ledger;
        out.days = set.curve->ledger.days;
        merge_ends(parts, set, out);
        return;
    }
    std::vector<Merged> merged;
    for (std::size_t i = 0; i < set.members.size(); ++i) {
        const Part& part = parts[set.members[i]];
        if (part.state == nullptr) continue;
        const auto [lo, hi] = range(part, w);
        gather(part, static_cast<std::uint32_t>(i), lo, hi, merged);
    }
    if (set.members.size() > 1) std::sort(merged.begin(), merged.end());
    Ledger ledger;
    fold(merged, ledger);
    out.totals = ledger;
    out.days = std::move(ledger.days);
    if (!merged.empty()) {
        out.first = Ref::borrow(timestamp(parts, set, merged.front()));
        out.last = Ref::borrow(timestamp(parts, set, merged.back()));
    }
}

// The daily map of an answer.  For one name without a window, the days
// before its last are final: its state keeps them as a map, which is copied
// (and brought up to date, and kept again, when days were added since).
Ref daily_of(const Answer& a) {
    if (a.name == nullptr) return daily_map(a.days);
    const std::size_t newer_final = a.days.empty() ? 0 : a.days.size() - 1;
    Ref kept = a.kept;
    if (!kept || newer_final > 0) {
        Ref more = Ref::steal(kept ? PyDict_Copy(kept.get()) : PyDict_New());
        if (!more || !add_days(more.get(), a.days.data(), a.days.data() + newer_final)) return {};
        NameState* now = running::find(a.name->executor, a.name->name);
        if (now != nullptr && now->serial == a.serial && now->daily.get() == a.kept.get()) {
            now->daily = more;
            now->daily_days = a.kept_days + newer_final;
        }
        kept = std::move(more);
    }
    Ref map = Ref::steal(PyDict_Copy(kept.get()));
    if (!map || a.days.empty()) return map;
    if (!add_days(map.get(), &a.days.back(), &a.days.back() + 1)) return {};
    return map;
}

Ref answers(const std::vector<Answer>& list) {
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
    if (!result) return {};
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Answer& a = list[i];
        Ref item = Ref::borrow(Py_None);
        if (!a.general) {
            Ref daily = daily_of(a);
            if (!daily) return {};
            item = figures(a.totals, std::move(daily), a.first.get(), a.last.get());
            if (!item) return {};
        }
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return result;
}

struct ReportArgs {
    static constexpr Callable callable{
        "_pnl_report", Receiver::Class,
        "(instance figures, aggregate figures, counts): the P&L figures of sets of (executor, name) pairs, their "
        "events merged by time, since <= ts < until, all read at one moment; None for a set (or for all, when the "
        "window is not plain) that needs the general path; counts: how many events of each pair were read (-1: "
        "the general path's).  For brevant.zezuvo_pnl."};
    Arg<"parts"> parts;
    Arg<"instances"> instances;
    Arg<"aggregates"> aggregates;
    Arg<"since"> since;
    Arg<"until"> until;
};

PyObject* pnl_report(PyObject*, const ReportArgs& args) {
    PyObject* given = args.parts;
    if (!PyList_CheckExact(given)) {
        PyErr_SetString(PyExc_TypeError, kPartsMessage);
        return nullptr;
    }
    Ref snapshot = Ref::steal(PyList_GetSlice(given, 0, PyList_GET_SIZE(given)));
    std::vector<Part> parts;
    std::vector<Set> instances;
    std::vector<Set> aggregates;
    if (!snapshot || !read_parts(snapshot.get(), parts) ||
        !read_sets(args.instances, parts.size(), false, instances) ||
        !read_sets(args.aggregates, parts.size(), true, aggregates)) {
        return nullptr;
    }
    Window w;
    if (!read_window(args.since, args.until, w)) Py_RETURN_NONE;
    // Code run by prepare() may change the lists again; a few rounds settle it.
    bool bound = false;
    for (int round = 0; round < 4 && !bound; ++round) {
        prepare(parts);
        bound = bind(parts);
    }
    if (!bound) Py_RETURN_NONE;

    // From here until every answer is copied out no Python code runs: the
    // whole report reads one moment of every list.
    std::vector<Answer> instance_answers(instances.size());
    std::vector<Answer> aggregate_answers(aggregates.size());
    for (std::size_t i = 0; i < instances.size(); ++i) answer_set(parts, instances[i], w, instance_answers[i]);
    for (std::size_t i = 0; i < aggregates.size(); ++i) answer_set(parts, aggregates[i], w, aggregate_answers[i]);
    std::vector<Py_ssize_t> counts(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) counts[i] = parts[i].general ? -1 : parts[i].count();

    Ref counted = Ref::steal(PyList_New(static_cast<Py_ssize_t>(counts.size())));
    if (!counted) return nullptr;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        PyObject* n = PyLong_FromSsize_t(counts[i]);
        if (n == nullptr) return nullptr;
        PyList_SET_ITEM(counted.get(), static_cast<Py_ssize_t>(i), n);
    }
    Ref for_instances = answers(instance_answers);
    if (!for_instances) return nullptr;
    Ref for_aggregates = answers(aggregate_answers);
    if (!for_aggregates) return nullptr;
    return PyTuple_Pack(3, for_instances.get(), for_aggregates.get(), counted.get());
}

// ---- _pnl_fold ----------------------------------------------------------

struct FoldArgs {
    static constexpr Callable callable{"_pnl_fold", Receiver::Class,
                                       "(figures, running totals) of events in the order given; the running total "
                                       "after each event only when totals is true.  For brevant.zezuvo_pnl."};
    Arg<"events"> events;
    Arg<"totals", Kind::Bool, Default::None> totals;
};

PyObject* pnl_fold(PyObject*, const FoldArgs& args) {
    Ref events = Ref::steal(PySequence_List(args.events));
    if (!events) return nullptr;
    const bool with_totals = args.totals.get() == Py_True;
    Ref totals = Ref::steal(PyList_New(0));
    if (!totals) return nullptr;
    Ledger ledger;
    Ref first;
    Ref last;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(events.get()); ++i) {
        PyObject* event = PyList_GET_ITEM(events.get(), i);
        Ref ts = records::PerformanceEvent.get(event, pe::timestamp);
        if (!ts) return nullptr;
        if (!PyObject_TypeCheck(ts.get(), clock::datetime_type)) {
            PyErr_Format(PyExc_TypeError, "P&L needs datetime timestamps, got %.200s", Py_TYPE(ts.get())->tp_name);
            return nullptr;
        }
        Ref profit = records::PerformanceEvent.get(event, pe::profit);
        if (!profit) return nullptr;
        const double value = PyFloat_AsDouble(profit.get());
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        Ref win = records::PerformanceEvent.get(event, pe::win);
        if (!win) return nullptr;
        const int truth = PyObject_IsTrue(win.get());
        if (truth < 0) return nullptr;
        // The date of the stamp as recorded: an aware one in its own offset.
        PyObject* dt = ts.get();
        const Date date = static_cast<Date>(PyDateTime_GET_YEAR(dt)) << 16 |
                          static_cast<Date>(PyDateTime_GET_MONTH(dt)) << 8 | static_cast<Date>(PyDateTime_GET_DAY(dt));
        ledger.add(value, truth != 0, date);
        if (with_totals) {
            Ref running = Ref::steal(PyFloat_FromDouble(ledger.running));
            if (!running || PyList_Append(totals.get(), running.get()) < 0) return nullptr;
        }
        if (!first) first = ts;
        last = ts;
    }
    Ref daily = daily_map(ledger.days);
    if (!daily) return nullptr;
    Ref result = figures(ledger, std::move(daily), first.get(), last.get());
    if (!result) return nullptr;
    return PyTuple_Pack(2, result.get(), totals.get());
}

// ---- _pnl_curve ---------------------------------------------------------

void free_curve(PyObject* capsule) { delete static_cast<Curve*>(PyCapsule_GetPointer(capsule, kCurveName)); }

struct CurveArgs {
    static constexpr Callable callable{"_pnl_curve", Receiver::Class, "A new cache of one aggregate's P&L figures."};
};

PyObject* pnl_curve(PyObject*, const CurveArgs&) {
    auto curve = std::make_unique<Curve>();
    PyObject* capsule = PyCapsule_New(curve.get(), kCurveName, free_curve);
    if (capsule != nullptr) curve.release();
    return capsule;
}

const boundary::Binding kFunctions[] = {boundary::bind<pnl_report>(), boundary::bind<pnl_fold>(),
                                        boundary::bind<pnl_curve>()};

}  // namespace

bool define_pnl() {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return false;
    // Class operations of the executor, private: the module's namespace holds its public names only.
    return boundary::attach(Executor.type(), kFunctions);
}

}  // namespace zz::executor
