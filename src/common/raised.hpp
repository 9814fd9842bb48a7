// The raised exception taken out and raised again, through the API each
// interpreter offers (PyErr_Fetch and its kin are deprecated from 3.12 on).
#pragma once
#include <Python.h>

#include "ref.hpp"

namespace zz {

// Takes the pending exception (normalised, traceback attached) and clears it.
inline Ref take_pending() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

// Makes `exc` the pending exception again, unchanged (no implicit chaining).
inline void restore(Ref exc) {
    if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    PyObject* tb = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), tb);
#endif
}

}  // namespace zz
