// The change feed: an observer (a journal) attached to a manager hears of
// every change to it where the change is committed, before the call that
// made it returns, whoever made the call (the manager, a subclass, a patched
// method, a direct call on one of its executors).
//
// What an observer is told, and what its refusal (an exception) means:
//   registered(template, executor)           after the registry took it; refused: taken out again
//   removing(template)                       before the registry lets it go; refused: it stays
//   activated(template, name, record, enable) after the record is stored; refused: predicates
//                                            removed and the record forgotten
//   deactivating(template, name)             before any predicate is removed; refused: nothing removed
//   event(template, name, event)             after the event was appended; refused: taken out again
// A notice may answer with a commit step (commit_step.h): the feed runs it
// natively right away, and the notice counts as refused when it fails.
// `attached` may answer with an event sink (event_sink.h), kept with the
// attachment: an event it takes is never told to the observer's `event`.
// `template` is the name the manager registered the executor under, `name`
// the executor's own key (the full instance name for manager calls), and
// `record` and `event` the very objects stored.
//
// Who is bound: a manager through its registry dict, which the manager
// hands over when it attaches an observer (a shallow copy of the manager
// shares that dict, and with it every change), and each executor in that
// registry while it is there.  Bindings hold strong references and last
// until the observer is detached.
//
// Ordering: one re-entrant feed lock is held from just before a commit until
// the observer has heard of it, so an observer sees the changes in the order
// they took effect.  Waiting for the lock releases the interpreter lock; it
// is never held while Jinja2 renders, the loader loads or the runtime
// removes predicates.  Calls on objects that are not bound take no lock and
// pay one load (`any()`).
#pragma once
#include <Python.h>

#include "frame/module_state.hpp"
#include "ref.hpp"

namespace zz::feed {

// What an executor is bound to.
struct Listener {
    Ref observer;
    Ref template_name;
    Ref sink;  // the observer's event sink (a capsule), or null
    explicit operator bool() const noexcept { return bool(observer); }
};

// Whether some observer is attached anywhere.
inline bool any() noexcept { return module_state.feed_any; }

namespace detail {
Listener find_executor(PyObject* executor);
Ref find_registry(PyObject* registry);
}  // namespace detail

// The executor's listener; empty when it is not bound.  Runs no Python code,
// and costs one load while no observer is attached anywhere.
inline Listener of_executor(PyObject* executor) { return any() ? detail::find_executor(executor) : Listener{}; }

// The observer of a manager's registry dict, or null.  Runs no Python code.
inline Ref of_registry(PyObject* registry) { return any() ? detail::find_registry(registry) : Ref(); }

// Binds the executor, as registered under `template_name`, to the observer
// of the registry.
bool bind_executor(PyObject* executor, PyObject* registry, PyObject* template_name);

// Forgets the executor's binding (when it leaves its registry).
void unbind_executor(PyObject* executor);

// Holds the feed lock for one commit and its notice (commit.hpp).  Re-entrant: the
// observer's own code may record through the feed on the same thread.
class CommitLock {
public:
    CommitLock();
    ~CommitLock();
    CommitLock(const CommitLock&) = delete;
    CommitLock& operator=(const CommitLock&) = delete;
};

// The notices; each returns false with the observer's exception pending.
bool registered(PyObject* observer, PyObject* template_name, PyObject* executor);
bool removing(PyObject* observer, PyObject* template_name);
bool activated(const Listener& to, PyObject* name, PyObject* record, PyObject* enable);
bool deactivating(const Listener& to, PyObject* name);
bool event(const Listener& to, PyObject* name, PyObject* event);

// Binds a manager's registry dict and each executor in it to the observer,
// then calls observer.attached(manager) while no bound change can commit,
// so that what the observer takes as its starting point misses nothing and
// holds nothing twice.  A failure leaves nothing bound.  An answer that is
// an event sink is kept with every binding.
bool attach(PyObject* registry, PyObject* manager, PyObject* observer);

// Lets every binding of the registry's observer go; false when the
// registry had none.
bool detach(PyObject* registry);

}  // namespace zz::feed
