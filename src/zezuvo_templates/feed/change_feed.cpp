#include "feed/change_feed.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commit_step.h"
#include "event_sink.h"
#include "frame/python.hpp"
#include "records/records.hpp"

namespace zz::feed {

struct Binding {
    Ref key;  // keeps the bound object's address from being reused
    Ref observer;
    Ref template_name;  // null for a registry
    Ref sink;           // the observer's event sink, or null
};

// Keyed by address; every key is held by its entry.
struct Bindings : std::unordered_map<PyObject*, Binding> {};

// The feed lock.  A thread waiting for it releases the interpreter lock, so
// the holder, which runs the observer's Python code, can always go on.
struct FeedLock {
    std::mutex mutex;
    std::atomic<unsigned long> owner{0};
    int depth = 0;
};

namespace {

Bindings& bindings() {
    Bindings*& table = module_state.feed_bindings;
    if (table == nullptr) table = new Bindings();
    return *table;
}

void refresh_any() { module_state.feed_any = !bindings().empty(); }

FeedLock& feed_lock() {
    FeedLock*& lock = module_state.feed_lock;
    if (lock == nullptr) lock = new FeedLock();
    return *lock;
}

// A child forked while another thread held the lock would wait forever; the
// child starts with a fresh one (its journals refuse to write anyway).
void reset_after_fork() { module_state.feed_lock = new (std::nothrow) FeedLock(); }

[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, reset_after_fork);

Interned kRegistered{"registered"};
Interned kRemoving{"removing"};
Interned kActivated{"activated"};
Interned kDeactivating{"deactivating"};
Interned kEvent{"event"};
Interned kAttached{"attached"};

// What a binding replaced: the key's earlier binding, or none (no key).
using Replaced = std::vector<std::pair<PyObject*, Binding>>;

bool bind_key(PyObject* key, PyObject* observer, PyObject* template_name, const Ref& sink,
              Replaced* replaced = nullptr) {
    auto [it, added] = bindings().try_emplace(key);
    if (!added && it->second.observer.get() != observer) {
        PyErr_SetString(PyExc_ValueError, "already attached to another observer");
        return false;
    }
    if (replaced != nullptr) replaced->emplace_back(key, std::move(it->second));
    it->second = {Ref::borrow(key), Ref::borrow(observer), Ref::borrow(template_name), sink};
    refresh_any();
    return true;
}

// Takes every binding to the observer out of the table; the caller lets
// them go (which may run Python code) once the table is left alone.
std::vector<Binding> take_all(PyObject* observer) {
    std::vector<Binding> gone;
    auto& table = bindings();
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.observer.get() == observer) {
            gone.push_back(std::move(it->second));
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    refresh_any();
    return gone;
}

// Binds the registry and every executor in it, noting what each binding
// replaced; false with the error set.  No Python code runs here.
bool bind_all(PyObject* registry, PyObject* observer, Replaced& replaced) {
    if (!bind_key(registry, observer, nullptr, Ref(), &replaced)) return false;
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* executor = nullptr;
    while (PyDict_Next(registry, &pos, &name, &executor)) {
        if (!bind_key(executor, observer, name, Ref(), &replaced)) return false;
    }
    return true;
}

// Takes back the bindings an attach made, putting back what they replaced:
// the observer's bindings to another manager stay as they were.  Keeps the
// pending error; false.  What is let go goes once the table is left alone.
bool undo_binds(Replaced& replaced) {
    Ref failure = take_pending();
    std::vector<Binding> gone;
    auto& table = bindings();
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        auto found = table.find(it->first);
        if (found == table.end()) continue;
        gone.push_back(std::move(found->second));
        if (it->second.key) {
            found->second = std::move(it->second);
        } else {
            table.erase(found);
        }
    }
    refresh_any();
    replaced.clear();
    gone.clear();
    restore(std::move(failure));
    return false;
}

}  // namespace

Listener detail::find_executor(PyObject* executor) {
    auto& table = bindings();
    auto it = table.find(executor);
    if (it == table.end() || !it->second.template_name) return {};
    return {it->second.observer, it->second.template_name, it->second.sink};
}

Ref detail::find_registry(PyObject* registry) {
    auto& table = bindings();
    auto it = table.find(registry);
    if (it == table.end() || it->second.template_name) return {};
    return it->second.observer;
}

bool bind_executor(PyObject* executor, PyObject* registry, PyObject* template_name) {
    auto& table = bindings();
    auto it = table.find(registry);
    if (it == table.end() || it->second.template_name) {
        PyErr_SetString(PyExc_RuntimeError, "the registry is not observed");
        return false;
    }
    const Binding& by = it->second;
    return bind_key(executor, by.observer.get(), template_name, by.sink);
}

void unbind_executor(PyObject* executor) {
    auto& table = bindings();
    auto it = table.find(executor);
    if (it == table.end()) return;
    Binding gone = std::move(it->second);
    table.erase(it);
    refresh_any();
}

bool attach(PyObject* registry, PyObject* manager, PyObject* observer) {
    CommitLock lock;
    if (bindings().count(registry)) {
        PyErr_SetString(PyExc_ValueError, "the manager is already attached to an observer");
        return false;
    }
    Replaced replaced;
    if (!bind_all(registry, observer, replaced)) return undo_binds(replaced);
    Ref done = call_method(observer, kAttached, manager);
    if (!done) return undo_binds(replaced);
    if (PyCapsule_IsValid(done.get(), ZZ_EVENT_SINK)) {
        for (auto& [key, before] : replaced) {
            auto found = bindings().find(key);
            if (found != bindings().end()) found->second.sink = done;
        }
    }
    return true;
}

bool detach(PyObject* registry) {
    CommitLock lock;
    auto it = bindings().find(registry);
    if (it == bindings().end()) return false;
    Ref observer = it->second.observer;
    std::vector<Binding> gone = take_all(observer.get());
    gone.clear();
    return true;
}

CommitLock::CommitLock() {
    FeedLock& lock = feed_lock();
    const unsigned long me = PyThread_get_thread_ident();
    if (lock.owner.load(std::memory_order_relaxed) == me) {
        ++lock.depth;
        return;
    }
    if (!lock.mutex.try_lock()) {
        Py_BEGIN_ALLOW_THREADS
        lock.mutex.lock();
        Py_END_ALLOW_THREADS
    }
    lock.owner.store(me, std::memory_order_relaxed);
    lock.depth = 1;
}

CommitLock::~CommitLock() {
    FeedLock& lock = feed_lock();
    if (--lock.depth == 0) {
        lock.owner.store(0, std::memory_order_relaxed);
        lock.mutex.unlock();
    }
}

namespace {

// The observer's answer to a notice: a commit step runs here, natively;
// any other answer means the observer is done.
bool settle(const Ref& answer) {
    if (!answer) return false;
    if (!PyCapsule_IsValid(answer.get(), ZZ_COMMIT_STEP)) return true;
    auto* step = static_cast<ZzCommitStep*>(PyCapsule_GetPointer(answer.get(), ZZ_COMMIT_STEP));
    return step->run(step) == 0;
}

}  // namespace

bool registered(PyObject* observer, PyObject* template_name, PyObject* executor) {
    return settle(call_method(observer, kRegistered, template_name, executor));
}

bool removing(PyObject* observer, PyObject* template_name) {
    return settle(call_method(observer, kRemoving, template_name));
}

bool activated(const Listener& to, PyObject* name, PyObject* record, PyObject* enable) {
    return settle(call_method(to.observer.get(), kActivated, to.template_name.get(), name, record, enable));
}

bool deactivating(const Listener& to, PyObject* name) {
    return settle(call_method(to.observer.get(), kDeactivating, to.template_name.get(), name));
}

bool event(const Listener& to, PyObject* name, PyObject* event) {
    namespace pe = records::performance_event;
    const auto& record = records::PerformanceEvent;
    if (to.sink && record.is_exact(event)) {
        auto* sink = static_cast<ZzEventSink*>(PyCapsule_GetPointer(to.sink.get(), ZZ_EVENT_SINK));
        PyObject* fields[] = {record.peek(event, pe::timestamp), record.peek(event, pe::profit),
                              record.peek(event, pe::win), record.peek(event, pe::metadata)};
        if (fields[0] && fields[1] && fields[2] && fields[3]) {
            const int taken = sink->record(sink, to.template_name.get(), name, fields[0], fields[1], fields[2],
                                           fields[3]);
            if (taken <= 0) return taken == 0;
        }
    }
    return settle(call_method(to.observer.get(), kEvent, to.template_name.get(), name, event));
}

}  // namespace zz::feed
