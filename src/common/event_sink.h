// An observer of the change feed may take the events of its manager natively:
// its `attached(manager)` answers with a capsule named ZZ_EVENT_SINK whose
// pointer is a ZzEventSink.  The feed keeps the capsule with the attachment
// (it goes when the observer is detached) and offers each event to it, under
// the same lock and the same rule as a commit step, before telling the
// observer's `event`.  The sink runs no Python code.
#pragma once

#include <Python.h>

#define ZZ_EVENT_SINK "brevant.zezuvo_templates.event_sink"

struct ZzEventSink {
    // The event of `name` (registered as `template_name`), its fields as
    // stored.  0: written, the event may stand.  -1 with an exception set:
    // nothing was written, the event is taken back and the exception raised
    // by the call.  1: not taken, nothing done: the observer's `event` is
    // told as usual.
    int (*record)(ZzEventSink* sink, PyObject* template_name, PyObject* name, PyObject* timestamp,
                  PyObject* profit, PyObject* win, PyObject* metadata);
};
