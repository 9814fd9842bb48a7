// Activations refused by rendering or by the loader.  The error passes out
// as it came (callers match its type and message); a note under it names the
// instance and the template, since neither says which activation it was, and
// the audit trail records the refusal.
#include "executor/executor.hpp"
#include "frame/log.hpp"
#include "frame/python.hpp"

namespace zz::executor {
namespace {

Interned kAddNote{"add_note"};

}  // namespace

PyObject* refuse_activation(PyObject* self, PyObject* name, Refusal refusal) {
    Ref error = take_pending();
    if (!error) return nullptr;
    Ref source_id = Executor.get(self, field::template_source_id);
    if (!source_id) PyErr_Clear();
    PyObject* source = source_id ? source_id.get() : Py_None;
    const bool rendering = refusal == Refusal::Rendering;
    Ref note = Ref::steal(PyUnicode_FromFormat(
        rendering ? "Instance %R of template %S was not activated: rendering failed"
                  : "Instance %R of template %S was not activated: the loader refused its rule text (line numbers "
                    "count lines of that text)",
        name, source));
    // A note that cannot be added (a foreign exception type, __notes__ not a
    // list) is left out: the error itself must come out unchanged.
    if (!note || !call_method(error.get(), kAddNote, note.get())) PyErr_Clear();
    if (log::enabled(log::Level::Warning)) {
        log::write(log::Level::Warning,
                   rendering ? "Activation of %r refused by rendering (template %s): %r"
                             : "Activation of %r refused by the loader (template %s): %r",
                   {name, source, error.get()});
    }
    restore(std::move(error));
    return nullptr;
}

}  // namespace zz::executor
