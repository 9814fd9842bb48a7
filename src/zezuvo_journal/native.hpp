// brevant.zezuvo_journal._native: the journal's commit steps (commit_step.h),
// which the change feed runs where a change commits.
#pragma once
#include <Python.h>

namespace zz::journal {

// brevant.zezuvo_journal.JournalError, set when the module is executed.
extern PyObject* g_journal_error;

// The raised exception taken out (null when none), and raised again.
inline PyObject* take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

inline void raise_again(PyObject* error) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error);
#else
    if (error != nullptr) {
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error, PyException_GetTraceback(error));
    }
#endif
}

// Each adds its type to the module; false with an error set on failure.
bool add_log_file(PyObject* module);
bool add_confirmation(PyObject* module);

}  // namespace zz::journal
