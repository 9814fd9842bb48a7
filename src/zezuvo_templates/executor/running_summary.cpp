// The side table of running summaries and its ties to the executor's life.
//
// The table maps an executor object to its states, one per name, and the
// events map they were built from.  The executor class gets three slots of
// its own:
// - tp_finalize frees the executor's states when it goes (from its dealloc,
//   or from the collector before a cycle is cleared).  Python subclasses do
//   not inherit it (the host copies the slot only between classes flagged
//   for it), so their instances keep no states and every summary of theirs
//   takes the full pass: store() checks for the slot.
// - tp_traverse and tp_clear do what the host's generic slots do for the
//   class's own slots (visit or clear each object slot, visit the type), and
//   also visit or drop the references the states hold.  The host's generic
//   slots of a subclass handle the subclass's part and then call these, as
//   they call any base's own traverse and clear.
// An executor whose class was swapped for a subclass dies without the
// finalizer, and a name's list may be popped or replaced while the executor
// lives on: a callback on the collector's start of each full collection
// drops every state whose map no longer holds its list, and every entry
// whose map nobody but the table holds.  It reads only what the table itself
// holds, never the executor, which may be gone.
// The table is kept in the module's state (frame/module_state.hpp) and never
// destroyed: finalizers may run while the process exits.
#include "executor/running_summary.hpp"

#include <structmember.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "executor/executor.hpp"
#include "frame/module_state.hpp"
#include "frame/python.hpp"

namespace zz::executor::running {

void Ledger::add_day(double profit, Date date) {
    // Dates ascend with plain stamps in time order; an aware stamp in another
    // offset may fall on an earlier date.
    auto at = days.end();
    if (!days.empty() && date < days.back().date) {
        at = std::lower_bound(days.begin(), days.end(), date, [](const Day& d, Date x) { return d.date < x; });
    }
    if (at == days.end() || at->date != date) at = days.insert(at, Day{date, {}});
    at->profit.add(profit);
}

bool build(PyObject* list, NameState& out) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return false;
    PyObject* const* items = reinterpret_cast<PyListObject*>(list)->ob_item;
    PlainEvent e;
    clock::OrderKey previous{};
    NameState s;
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
        if (!read_plain(items[i], e)) return false;
        const clock::OrderKey key = clock::order_key(e.ts);
        if (key < previous) break;
        previous = key;
        s.tally.add(e.profit, e.win);
        s.ledger.add(e.profit, e.win, date_of(key));
    }
    Py_ssize_t first = 0;
    Py_ssize_t last = n - 1;
    if (i < n) {
        // Out of time order: sorting by (time, recording index) is the stable sort by time.
        struct Keyed {
            clock::OrderKey key;
            Py_ssize_t index;
            double profit;
            bool win;
        };
        std::vector<Keyed> keyed(static_cast<std::size_t>(n));
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (!read_plain(items[j], e)) return false;
            keyed[static_cast<std::size_t>(j)] = {clock::order_key(e.ts), j, e.profit, e.win};
        }
        const auto before = [](const Keyed& a, const Keyed& b) {
            if (a.key < b.key) return true;
            return !(b.key < a.key) && a.index < b.index;
        };
        // The first i are in order already: sort the rest and merge, so that
        // a few late events in a long history cost little more than a read.
        const auto rest = keyed.begin() + i;
        std::sort(rest, keyed.end(), before);
        std::inplace_merge(keyed.begin(), rest, keyed.end(), before);
        s.tally = Tally{};
        s.ledger = Ledger{};
        s.order.reserve(keyed.size());
        for (const Keyed& k : keyed) {
            s.tally.add(k.profit, k.win);
            s.ledger.add(k.profit, k.win, date_of(k.key));
            s.order.push_back(k.index);
        }
        first = keyed.front().index;
        last = keyed.back().index;
    }
    namespace pe = records::performance_event;
    static std::uint64_t builds = 0;
    s.serial = ++builds;
    s.count = n;
    s.list = Ref::borrow(list);
    s.last_taken = Ref::borrow(items[n - 1]);
    s.first_ts = Ref::borrow(records::PerformanceEvent.peek(items[first], pe::timestamp));
    s.last_ts = Ref::borrow(records::PerformanceEvent.peek(items[last], pe::timestamp));
    s.last_key = clock::order_key(s.last_ts.get());
    out = std::move(s);
    return true;
}

namespace {

// Names are exact str: hashing and comparing them runs no Python code, and
// their hash is usually cached already (the events map was searched first).
struct NameHash {
    std::size_t operator()(PyObject* name) const noexcept {
        const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(name)->hash;
        return static_cast<std::size_t>(cached != -1 ? cached : PyObject_Hash(name));
    }
};
struct NameEq {
    bool operator()(PyObject* a, PyObject* b) const noexcept { return a == b || PyUnicode_Compare(a, b) == 0; }
};

struct Entry {
    Ref name;  // keeps the key alive
    NameState state;
};

struct ExecutorState {
    Ref map;  // the events map the states were built from (an exact dict)
    std::unordered_map<PyObject*, Entry, NameHash, NameEq> names;
    // The entry met last, found again by the name object alone: a feed that
    // passes the same name object records without a hash lookup.
    PyObject* last_name = nullptr;
    NameState* last = nullptr;
};
using Table = std::unordered_map<PyObject*, std::unique_ptr<ExecutorState>>;

}  // namespace

struct Summaries {
    Table table;
    // The executor met last: a feed records into one executor at a time.
    PyObject* cached_executor = nullptr;
    ExecutorState* cached_state = nullptr;
};

namespace {

Summaries& summaries() {
    Summaries*& kept = module_state.running_summaries;
    if (kept == nullptr) kept = new Summaries();
    return *kept;
}

Table& table() { return summaries().table; }

PyTypeObject* executor_class = nullptr;

// Remembers the executor met last and its states (null: none).
void remember(PyObject* executor, ExecutorState* states) {
    Summaries& kept = summaries();
    kept.cached_executor = executor;
    kept.cached_state = states;
}

ExecutorState* state_of(PyObject* executor) {
    Summaries& kept = summaries();
    if (executor == kept.cached_executor) return kept.cached_state;
    auto it = kept.table.find(executor);
    if (it == kept.table.end()) return nullptr;
    remember(executor, it->second.get());
    return it->second.get();
}

PyObject* events_map(PyObject* executor) { return Executor.peek(executor, field::performance_events); }

// Takes the executor's states out of the table; the caller destroys them
// (which may run Python code) once nothing refers to the table any more.
std::unique_ptr<ExecutorState> take(PyObject* executor) {
    if (executor == summaries().cached_executor) remember(nullptr, nullptr);
    Table& t = table();
    auto it = t.find(executor);
    if (it == t.end()) return nullptr;
    std::unique_ptr<ExecutorState> states = std::move(it->second);
    t.erase(it);
    return states;
}

// Keeps the pending exception (if any) across code that may run Python code.
template <typename F>
void keeping_pending(F&& f) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
    f();
    PyErr_SetRaisedException(pending);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    f();
    PyErr_Restore(type, value, traceback);
#endif
}

void finalize(PyObject* self) {
    if (table().empty()) return;
    keeping_pending([self] { take(self).reset(); });
}

PyObject** object_slot(PyObject* self, const PyMemberDef& m) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m.offset);
}

bool is_object_slot(const PyMemberDef& m) { return m.type == T_OBJECT_EX && !(m.flags & READONLY); }

int traverse(PyObject* self, visitproc visit, void* arg) {
    for (const PyMemberDef* m = executor_class->tp_members; m != nullptr && m->name != nullptr; ++m) {
        if (is_object_slot(*m)) Py_VISIT(*object_slot(self, *m));
    }
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));  // a heap type's instances hold their class
    if (ExecutorState* states = state_of(self)) {
        Py_VISIT(states->map.get());
        for (auto& [key, entry] : states->names) {
            const NameState& s = entry.state;
            Py_VISIT(s.list.get());
            Py_VISIT(s.last_taken.get());
            Py_VISIT(s.first_ts.get());
            Py_VISIT(s.last_ts.get());
            Py_VISIT(s.daily.get());
        }
    }
    return 0;
}

int clear(PyObject* self) {
    std::unique_ptr<ExecutorState> states = take(self);
    for (const PyMemberDef* m = executor_class->tp_members; m != nullptr && m->name != nullptr; ++m) {
        if (is_object_slot(*m)) Py_CLEAR(*object_slot(self, *m));
    }
    return 0;
}

bool keeps_states(PyObject* executor) { return Py_TYPE(executor)->tp_finalize == finalize; }

// Whether the state's list is no longer under its name in the map.  Exact
// dicts and exact str keys: no Python code runs.
bool let_go(PyObject* map, PyObject* name, const NameState& state) {
    PyObject* current = PyDict_GetItemWithError(map, name);
    PyErr_Clear();  // cannot fail for an exact str key; a failure would only keep the state
    return current != state.list.get();
}

// Drops what the executors let go of (see the top of this file).
void sweep() {
    std::vector<std::unique_ptr<ExecutorState>> gone_tables;
    std::vector<Entry> gone_names;
    Table& t = table();
    for (auto it = t.begin(); it != t.end();) {
        ExecutorState& states = *it->second;
        if (Py_REFCNT(states.map.get()) == 1) {
            if (it->first == summaries().cached_executor) remember(nullptr, nullptr);
            gone_tables.push_back(std::move(it->second));
            it = t.erase(it);
            continue;
        }
        for (auto n = states.names.begin(); n != states.names.end();) {
            if (!let_go(states.map.get(), n->first, n->second.state)) {
                ++n;
                continue;
            }
            if (&n->second.state == states.last) {
                states.last_name = nullptr;
                states.last = nullptr;
            }
            gone_names.push_back(std::move(n->second));
            n = states.names.erase(n);
        }
        ++it;
    }
    // The table is consistent again: releasing may run Python code now.
}

Interned kStart{"start"};
Interned kGeneration{"generation"};

// gc.callbacks entry: (phase, info).
PyObject* on_collection(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyDict_Check(args[1]) || table().empty() || !intern({&kStart, &kGeneration})) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    const int starting = PyUnicode_Check(args[0]) ? PyUnicode_Compare(args[0], kStart.get()) == 0 : 0;
    PyObject* generation = PyDict_GetItemWithError(args[1], kGeneration.get());
    PyErr_Clear();
    if (starting && generation != nullptr && PyLong_CheckExact(generation) && PyLong_AsLong(generation) == 2) {
        keeping_pending(sweep);
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

bool watch_collections() {
    static PyMethodDef def = {
        "_drop_released_running_summaries",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_collection)), METH_FASTCALL,
        "Drops running summaries whose lists their executors let go of (full collections)."};
    Ref callback = Ref::steal(PyCFunction_New(&def, nullptr));
    if (!callback) return false;
    Ref gc = Ref::steal(PyImport_ImportModule("gc"));
    if (!gc) return false;
    Ref callbacks = Ref::steal(PyObject_GetAttrString(gc.get(), "callbacks"));
    if (!callbacks) return false;
    return PyList_Append(callbacks.get(), callback.get()) == 0;
}

}  // namespace

bool install(PyTypeObject* executor_type) {
    executor_class = executor_type;
    executor_type->tp_finalize = finalize;
    executor_type->tp_traverse = traverse;
    executor_type->tp_clear = clear;
    static bool watching = false;
    return watching || (watching = watch_collections());
}

NameState* find(PyObject* executor, PyObject* name) {
    ExecutorState* states = state_of(executor);
    if (states == nullptr || events_map(executor) != states->map.get()) return nullptr;
    if (name == states->last_name) return states->last;
    auto it = states->names.find(name);
    if (it == states->names.end()) return nullptr;
    states->last_name = it->second.name.get();  // the key's own object: alive while the entry is
    states->last = &it->second.state;
    return states->last;
}

bool store(PyObject* executor, PyObject* name, NameState&& state) {
    // An executor whose finalizer already ran (one brought back by another
    // object's __del__) would never free a new state: it takes the full pass.
    if (!keeps_states(executor) || !PyUnicode_CheckExact(name) || PyObject_GC_IsFinalized(executor)) return false;
    PyObject* map = events_map(executor);
    if (map == nullptr || !PyDict_CheckExact(map)) return false;
    ExecutorState* states = state_of(executor);
    std::unique_ptr<ExecutorState> replaced;  // states of a map the executor no longer holds
    if (states != nullptr && states->map.get() != map) {
        replaced = take(executor);
        states = nullptr;
    }
    if (states == nullptr) {
        auto fresh = std::make_unique<ExecutorState>();
        fresh->map = Ref::borrow(map);
        states = fresh.get();
        table().emplace(executor, std::move(fresh));
        remember(executor, states);
    }
    auto [it, added] = states->names.try_emplace(name);
    if (added) it->second.name = Ref::borrow(name);
    // The old state goes when this returns, after the new one is in place.
    NameState old = std::exchange(it->second.state, std::move(state));
    return true;
}

void drop(PyObject* executor, PyObject* name) {
    ExecutorState* states = state_of(executor);
    if (states == nullptr) return;
    auto it = states->names.find(name);
    if (it == states->names.end()) return;
    if (&it->second.state == states->last) {
        states->last_name = nullptr;
        states->last = nullptr;
    }
    Entry gone = std::move(it->second);
    states->names.erase(it);
}

}  // namespace zz::executor::running
