// brevant.zezuvo_journal._native: the module's frame.
#include <Python.h>

#include "native.hpp"
#include "ref.hpp"

namespace zz::journal {

// Holds the JournalError class that exec_module takes from the errors module, kept for the life of
// the process; TableWriter raises it when it cannot open its tables.
PyObject* g_journal_error = nullptr;

namespace {

// Runs when the import machinery executes the module: it looks up JournalError first, then adds
// the four natives, returning -1 with the Python error left set on any failure.
int exec_module(PyObject* module) {
    Ref errors = Ref::steal(PyImport_ImportModule("brevant.zezuvo_journal._errors"));
    if (!errors) return -1;
    Ref error = Ref::steal(PyObject_GetAttrString(errors.get(), "JournalError"));
    if (!error) return -1;
    // Only the first execution stores the class, so a later execution leaves the one already held
    // in place.
    if (g_journal_error == nullptr) g_journal_error = error.release();
    // The && chain stops at the first add that fails, so no type after it is added.
    return add_log_file(module) && add_run_step(module) && add_event_reader(module) &&
                   add_table_writer(module)
               ? 0
               : -1;
}

// Py_mod_gil is declared only where the headers define it, marking the module as needing the
// interpreter lock on free-threaded builds.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "brevant.zezuvo_journal._native",
                       "The journal's commit steps, which the change feed runs natively where a change commits.",
                       0,
                       nullptr,
                       kSlots,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace
}  // namespace zz::journal

// Multi-phase init: this only hands back the definition, and exec_module does the work when the
// module is executed.
PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&zz::journal::kModule); }
