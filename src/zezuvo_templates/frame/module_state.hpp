// Everything the module keeps between calls, in one place.
//
// The module loads once per process (module.cpp refuses a second
// interpreter), so its state is one object, reached directly: reading a
// member costs what reading a global does, on every path.  Each member says
// which file owns it; no other file writes it.
//
// Not here: the classes (records::*, executor::Executor, manager::Manager,
// templates::TemplateCache) and the datetime type, which are made once while
// the module loads and only read afterwards, so they stay beside the code
// that uses them; interned names and keyword tuples (Interned, KeywordNames),
// constants made on first use; an OwnMethod's memory of the class it matched,
// a cache of its own call site.
//
// The tables that hold references (the feed's bindings, the running
// summaries, the deactivations under way) are made on first use and never
// destroyed: finalizers may run while the process exits and reach them, and
// their references must not be dropped once the interpreter has gone.  Their
// types are their owners' own.
#pragma once
#include <Python.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "frame/boundary.hpp"
#include "frame/globals.hpp"

namespace zz {

namespace feed {
struct Bindings;
struct FeedLock;
}  // namespace feed
namespace executor {
struct Removals;
}
namespace executor::running {
struct Summaries;
}

struct ModuleState {
    // frame/module.cpp
    std::int64_t interpreter_id = -1;  // the interpreter of the first create step
    PyObject* module = nullptr;        // set once a load succeeded

    // frame/globals.cpp: the module's namespace (borrowed from the module)
    // and what its body bound under each name the module reads again.
    struct Bound {
        PyObject* key = nullptr;       // interned name
        PyObject* original = nullptr;  // what the module body bound
    };
    PyObject* namespace_dict = nullptr;
    std::array<Bound, static_cast<std::size_t>(globals::Name::Count)> bound{};

    // frame/boundary.cpp: what attach() put into classes, for OwnMethod's
    // identity test, and the method definitions and docstrings that the
    // descriptors point to (all kept for the life of the process).
    struct Attached {
        PyTypeObject* cls;
        PyObject* name;
        PyObject* descr;
        boundary::Entry entry;
    };
    std::vector<Attached> attached;
    std::deque<PyMethodDef> method_defs;
    std::deque<std::string> method_docs;

    // frame/clock.cpp: the local date and time of the second read last.
    time_t local_second = -1;
    tm local_time{};

    // frame/log.cpp: the module's logger, fetched once.
    PyObject* logger = nullptr;

    // templates/environment_cache.cpp: WeakKeyDictionary of a caller's
    // environment -> WeakValueDictionary(text -> compiled template).
    PyObject* environment_templates = nullptr;

    // feed/change_feed.cpp: what is bound to an observer, by address, and
    // whether anything is (read by every commit point: one load while
    // nothing is observed).  Read and written under the interpreter lock;
    // bindings change only under the feed lock too.
    feed::Bindings* feed_bindings = nullptr;
    bool feed_any = false;
    // feed/change_feed.cpp: the feed lock, held from before a bound change
    // until its observer heard of it (re-entrant for the observer's own
    // thread).  A forked child gets a fresh one; the old one is left as it
    // is, since another thread of the parent may have held it.
    feed::FeedLock* feed_lock = nullptr;

    // executor/running_summary.cpp: each executor's running summaries and
    // the executor met last.  Under the interpreter lock; an executor's
    // entry goes with the executor (its finalizer) or with the events map
    // it was built from (the sweep at a full collection).
    executor::running::Summaries* running_summaries = nullptr;

    // executor/activation.cpp: the deactivations under way or failed
    // half-way, by instance record.  Under the interpreter lock; an entry
    // goes once a deactivation of its record went through every id (a call
    // still under way keeps its share of it).
    executor::Removals* removals = nullptr;
};

extern ModuleState module_state;

}  // namespace zz
