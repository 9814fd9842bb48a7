// The side table of running summaries and its ties to the executor's life.
//
// The table maps an executor object to its states, one per name.  The
// executor class gets three slots of its own:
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
// The table is never destroyed: finalizers may run while the process exits.
#include "executor/running_summary.hpp"

#include <structmember.h>

#include <memory>
#include <unordered_map>
#include <utility>

namespace zz::executor::running {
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
    std::unordered_map<PyObject*, Entry, NameHash, NameEq> names;
    // The entry met last, found again by the name object alone: a feed that
    // passes the same name object records without a hash lookup.
    PyObject* last_name = nullptr;
    NameState* last = nullptr;
};
using Table = std::unordered_map<PyObject*, std::unique_ptr<ExecutorState>>;

Table& table() {
    static Table* t = new Table();
    return *t;
}

// The executor met last: a feed records into one executor at a time.
PyObject* cached_executor = nullptr;
ExecutorState* cached_state = nullptr;

PyTypeObject* executor_class = nullptr;

ExecutorState* state_of(PyObject* executor) {
    if (executor == cached_executor) return cached_state;
    Table& t = table();
    auto it = t.find(executor);
    if (it == t.end()) return nullptr;
    cached_executor = executor;
    cached_state = it->second.get();
    return cached_state;
}

// Takes the executor's states out of the table; the caller destroys them
// (which may run Python code) once nothing refers to the table any more.
std::unique_ptr<ExecutorState> take(PyObject* executor) {
    if (executor == cached_executor) {
        cached_executor = nullptr;
        cached_state = nullptr;
    }
    Table& t = table();
    auto it = t.find(executor);
    if (it == t.end()) return nullptr;
    std::unique_ptr<ExecutorState> states = std::move(it->second);
    t.erase(it);
    return states;
}

void finalize(PyObject* self) {
    if (table().empty()) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
    take(self).reset();
    PyErr_SetRaisedException(pending);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    take(self).reset();
    PyErr_Restore(type, value, traceback);
#endif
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
        for (auto& [key, entry] : states->names) {
            const NameState& s = entry.state;
            Py_VISIT(s.list.get());
            Py_VISIT(s.last_taken.get());
            Py_VISIT(s.first_ts.get());
            Py_VISIT(s.last_ts.get());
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

}  // namespace

void install(PyTypeObject* executor_type) {
    executor_class = executor_type;
    executor_type->tp_finalize = finalize;
    executor_type->tp_traverse = traverse;
    executor_type->tp_clear = clear;
}

NameState* find(PyObject* executor, PyObject* name) {
    ExecutorState* states = state_of(executor);
    if (states == nullptr) return nullptr;
    if (name == states->last_name) return states->last;
    auto it = states->names.find(name);
    if (it == states->names.end()) return nullptr;
    states->last_name = it->second.name.get();  // the key's own object: alive while the entry is
    states->last = &it->second.state;
    return states->last;
}

void store(PyObject* executor, PyObject* name, NameState&& state) {
    // An executor whose finalizer already ran (one brought back by another
    // object's __del__) would never free a new state: it takes the full pass.
    if (!keeps_states(executor) || !PyUnicode_CheckExact(name) || PyObject_GC_IsFinalized(executor)) return;
    ExecutorState* states = state_of(executor);
    if (states == nullptr) {
        auto fresh = std::make_unique<ExecutorState>();
        states = fresh.get();
        table().emplace(executor, std::move(fresh));
        cached_executor = executor;
        cached_state = states;
    }
    auto [it, added] = states->names.try_emplace(name);
    if (added) it->second.name = Ref::borrow(name);
    // The old state goes when this returns, after the new one is in place.
    NameState old = std::exchange(it->second.state, std::move(state));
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
