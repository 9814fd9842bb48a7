// The P&L figures behind brevant.zezuvo_pnl, as three private functions of
// the module:
//
//   _pnl_figures(parts, since, until, curve)  the figures of the events of
//       some (executor, name) pairs, merged in time order, in a window; None
//       when an event, a list or a map needs the general path
//   _pnl_fold(events, totals)                  the figures of events in the
//       order given (the general path orders and filters them in Python),
//       and the running total after each when totals is true
//   _pnl_curve()                               a new cache for the figures of
//       one aggregate
//
// Figures come back as one tuple (see `figures` below); brevant.zezuvo_pnl
// derives rates and averages and makes the records.
//
// Cost: one name without a window answers from its running state; a window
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
using boundary::Param;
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
        Ref profit = date ? Ref::steal(PyFloat_FromDouble(d->profit.result())) : Ref();
        if (!profit || PyDict_SetItem(map, date.get(), profit.get()) < 0) return false;
    }
    return true;
}

Ref daily_map(const std::vector<Day>& days) {
    Ref map = Ref::steal(PyDict_New());
    return map && add_days(map.get(), days.data(), days.data() + days.size()) ? map : Ref();
}

// (events, wins, non_finite, total, gross_profit, gross_loss, winners, losers, largest_win, largest_loss,
//  max_drawdown, current_drawdown, daily, first_ts, last_ts)
Ref figures(const LedgerTotals& l, Ref daily, PyObject* first_ts, PyObject* last_ts) {
    if (!daily) return {};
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
    PyObject* list = nullptr;  // null: no events
    const NameState* state = nullptr;
    std::unique_ptr<NameState> own;  // the state, when the executor keeps none

    Py_ssize_t count() const { return state != nullptr ? state->count : 0; }
    PyObject* event(Py_ssize_t i) const { return state->in_time_order(i); }
};

OrderKey key_of(PyObject* event) {
    return clock::order_key(records::PerformanceEvent.peek(event, pe::timestamp));
}

enum class Read { plain, general, failed };

// The name's list when every object on the way allows the fast path: an
// exact executor, an exact str name, an exact dict, an exact list.  Runs no
// Python code.
Read list_of(PyObject* executor, PyObject* name, PyObject*& list) {
    list = nullptr;
    if (!Executor.is_exact(executor) || !PyUnicode_CheckExact(name)) return Read::general;
    PyObject* map = Executor.peek(executor, field::performance_events);
    if (map == nullptr || !PyDict_CheckExact(map)) return Read::general;
    list = PyDict_GetItemWithError(map, name);  // an exact str key: cannot fail
    if (list == nullptr) return Read::plain;
    if (!PyList_CheckExact(list)) return Read::general;
    if (PyList_GET_SIZE(list) == 0) list = nullptr;
    return Read::plain;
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

// Makes sure each pair's list has a running state.  Storing one may run
// Python code (an earlier state is released), so nothing is kept from here
// but the states of executors that keep none.
Read prepare(std::vector<Part>& parts) {
    for (Part& part : parts) {
        part.own.reset();
        PyObject* list = nullptr;
        if (list_of(part.executor, part.name, list) == Read::general) return Read::general;
        if (list == nullptr) continue;
        if (const NameState* found = running::find(part.executor, part.name); found && found->describes(list)) {
            continue;
        }
        NameState fresh;
        if (!running::build(list, fresh)) return Read::general;
        if (!running::store(part.executor, part.name, std::move(fresh))) {
            part.own = std::make_unique<NameState>(std::move(fresh));
        }
    }
    return Read::plain;
}

// Binds each pair to its list and state once no more Python code runs
// before the figures are read; false when code that ran meanwhile changed
// what prepare() found.
bool bind(std::vector<Part>& parts) {
    for (Part& part : parts) {
        if (list_of(part.executor, part.name, part.list) != Read::plain) return false;
        part.state = nullptr;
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

PyObject* timestamp(const std::vector<Part>& parts, const Merged& m) {
    return records::PerformanceEvent.peek(parts[m.part].event(m.position), pe::timestamp);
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

// Brings the curve up to every event of the parts.  Runs no Python code.
void update(Curve& c, const std::vector<Part>& parts) {
    const std::size_t n = parts.size();
    std::vector<Py_ssize_t> taken(n, 0);
    std::size_t matched = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Part& part = parts[i];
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
        if (taken[i] >= parts[i].count()) continue;
        const OrderKey key = key_of(parts[i].event(taken[i]));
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
                while (taken[i] > 0 && c.through < key_of(parts[i].event(taken[i] - 1))) --taken[i];
            }
        }
    }
    std::vector<Merged> merged;
    for (std::size_t i = 0; i < n; ++i) {
        if (parts[i].state != nullptr) gather(parts[i], static_cast<std::uint32_t>(i), taken[i], parts[i].count(), merged);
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
    for (const Part& part : parts) {
        if (part.state != nullptr) c.members.push_back({part.state->serial, part.state->count});
    }
}

// ---- _pnl_figures -------------------------------------------------------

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

// The daily map of one name without a window.  The days before the last
// one are final: the state keeps them as a map, copied for each answer.
Ref name_daily(const Part& part) {
    const NameState& s = *part.state;
    const std::vector<Day>& days = s.ledger.days;
    const std::size_t final_days = days.empty() ? 0 : days.size() - 1;
    // Copied out: making objects may run code that changes the state.
    Ref kept = s.daily;
    const std::size_t kept_days = kept ? s.daily_days : 0;
    const std::vector<Day> newer(days.begin() + static_cast<std::ptrdiff_t>(kept_days), days.end());
    const std::uint64_t serial = s.serial;
    if (!kept || kept_days < final_days) {
        Ref more = Ref::steal(kept ? PyDict_Copy(kept.get()) : PyDict_New());
        if (!more || !add_days(more.get(), newer.data(), newer.data() + (final_days - kept_days))) return {};
        NameState* now = running::find(part.executor, part.name);
        if (now != nullptr && now->serial == serial && now->daily.get() == kept.get()) {
            now->daily = more;
            now->daily_days = final_days;
        }
        kept = std::move(more);
    }
    Ref answer = Ref::steal(PyDict_Copy(kept.get()));
    if (!answer || days.empty()) return answer;
    return add_days(answer.get(), &newer.back(), &newer.back() + 1) ? answer : Ref();
}

PyObject* pnl_figures(PyObject*, const boundary::Args& a) {
    PyObject* pairs = a[0];
    Window w;
    if (!read_window(a[1], a[2], w)) Py_RETURN_NONE;
    Curve* curve = nullptr;
    if (a[3] != Py_None) {
        if (!PyCapsule_IsValid(a[3], kCurveName)) {
            PyErr_SetString(PyExc_TypeError, "curve must be None or made by _pnl_curve()");
            return nullptr;
        }
        curve = static_cast<Curve*>(PyCapsule_GetPointer(a[3], kCurveName));
    }
    if (!PyList_CheckExact(pairs)) {
        PyErr_SetString(PyExc_TypeError, kPartsMessage);
        return nullptr;
    }
    Ref snapshot = Ref::steal(PyList_GetSlice(pairs, 0, PyList_GET_SIZE(pairs)));
    std::vector<Part> parts;
    if (!snapshot || !read_parts(snapshot.get(), parts)) return nullptr;
    // Code run by prepare() may change the lists again; a few rounds settle it.
    bool bound = false;
    for (int round = 0; round < 4 && !bound; ++round) {
        const Read read = prepare(parts);
        if (read == Read::failed) return nullptr;
        if (read == Read::general) Py_RETURN_NONE;
        bound = bind(parts);
    }
    if (!bound) Py_RETURN_NONE;
    if (parts.size() > UINT32_MAX) Py_RETURN_NONE;

    // From here until the figures are copied out no Python code runs.
    if (parts.size() == 1 && w.open()) {
        const Part& part = parts[0];
        if (part.state == nullptr) return figures(LedgerTotals{}, Ref::steal(PyDict_New()), Py_None, Py_None).release();
        const NameState& s = *part.state;
        const LedgerTotals totals = s.ledger;
        Ref first = s.first_ts;
        Ref last = s.last_ts;
        return figures(totals, name_daily(part), first.get(), last.get()).release();
    }
    Ledger ledger;
    Ref first;
    Ref last;
    if (curve != nullptr && w.open()) {
        update(*curve, parts);
        ledger = curve->ledger;
        // The first and the last event of the merge: the least time (the
        // earliest part on a tie) and the greatest (the latest part).
        const Part* first_part = nullptr;
        const Part* last_part = nullptr;
        for (const Part& part : parts) {
            if (part.state == nullptr) continue;
            if (first_part == nullptr || key_of(part.event(0)) < key_of(first_part->event(0))) first_part = &part;
            if (last_part == nullptr ||
                !(key_of(part.event(part.count() - 1)) < key_of(last_part->event(last_part->count() - 1)))) {
                last_part = &part;
            }
        }
        if (first_part != nullptr) {
            first = Ref::borrow(records::PerformanceEvent.peek(first_part->event(0), pe::timestamp));
            last = Ref::borrow(records::PerformanceEvent.peek(last_part->event(last_part->count() - 1), pe::timestamp));
        }
    } else {
        std::vector<Merged> merged;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].state == nullptr) continue;
            const auto [lo, hi] = range(parts[i], w);
            gather(parts[i], static_cast<std::uint32_t>(i), lo, hi, merged);
        }
        if (parts.size() > 1) std::sort(merged.begin(), merged.end());
        fold(merged, ledger);
        if (!merged.empty()) {
            first = Ref::borrow(timestamp(parts, merged.front()));
            last = Ref::borrow(timestamp(parts, merged.back()));
        }
    }
    return figures(ledger, daily_map(ledger.days), first.get(), last.get()).release();
}

// ---- _pnl_fold ----------------------------------------------------------

Interned kDate{"date"};

PyObject* pnl_fold(PyObject*, const boundary::Args& a) {
    Ref events = Ref::steal(PySequence_List(a[0]));
    if (!events) return nullptr;
    const bool with_totals = a.flag(1);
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
        const double value = profit ? PyFloat_AsDouble(profit.get()) : -1.0;
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        Ref win = records::PerformanceEvent.get(event, pe::win);
        const int truth = win ? PyObject_IsTrue(win.get()) : -1;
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
    Ref result = figures(ledger, daily_map(ledger.days), first.get(), last.get());
    return result ? PyTuple_Pack(2, result.get(), totals.get()) : nullptr;
}

// ---- _pnl_curve ---------------------------------------------------------

void free_curve(PyObject* capsule) { delete static_cast<Curve*>(PyCapsule_GetPointer(capsule, kCurveName)); }

PyObject* pnl_curve(PyObject*, const boundary::Args&) {
    auto curve = std::make_unique<Curve>();
    PyObject* capsule = PyCapsule_New(curve.get(), kCurveName, free_curve);
    if (capsule != nullptr) curve.release();
    return capsule;
}

constexpr Param kFiguresParams[] = {{"parts"}, {"since"}, {"until"}, {"curve", Kind::Any, Default::None}};
constexpr Param kFoldParams[] = {{"events"}, {"totals", Kind::Bool, Default::None}};

constexpr boundary::Method kFigures{
    "_pnl_figures", Receiver::None, kFiguresParams,
    "P&L figures of the events of (executor, name) pairs, merged by time, since <= ts < until; None when the "
    "events need the general path.  For brevant.zezuvo_pnl.",
    pnl_figures};
constexpr boundary::Method kFold{"_pnl_fold", Receiver::None, kFoldParams,
                                 "(figures, running totals) of events in the order given; the running total "
                                 "after each event only when totals is true.  For brevant.zezuvo_pnl.",
                                 pnl_fold};
constexpr boundary::Method kCurve{"_pnl_curve", Receiver::None, {}, "A new cache of one aggregate's P&L figures.",
                                  pnl_curve};

constexpr boundary::Binding kFunctions[] = {boundary::bind<kFigures>(), boundary::bind<kFold>(),
                                            boundary::bind<kCurve>()};

}  // namespace

bool define_pnl(PyObject* namespace_dict) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return false;
    Ref module_name = Ref::steal(PyUnicode_FromString(records::kModuleName));
    if (!module_name) return false;
    for (const boundary::Binding& b : kFunctions) {
        Ref function = boundary::make_function(b, module_name.get());
        if (!function || PyDict_SetItemString(namespace_dict, b.method->name, function.get()) < 0) return false;
    }
    return true;
}

}  // namespace zz::executor
