// Confirmation: a number that only the change feed sets, natively, once the
// change it belongs to stands.  A store that writes in Python (PostgreSQL)
// answers a notice with a step that confirms its write: a write found
// unconfirmed later was interrupted, or its change was taken back, and the
// store takes it back too.
#include <Python.h>

#include <cstdint>

#include "commit_step.h"
#include "native.hpp"
#include "ref.hpp"

namespace zz::journal {
namespace {

// Holds only a number and no references, so dealloc just frees the object.
struct Confirmation {
    PyObject_HEAD
    std::uint64_t value;
};

// The ZzCommitStep comes first, so the step pointer the feed passes to run is the address of the
// whole Confirming and can be cast back.
struct Confirming {
    ZzCommitStep step;
    // A strong reference taken by step(), which keeps the Confirmation alive for as long as the
    // capsule exists; free_confirming releases it.
    Confirmation* confirmation;
    // Captured when step() is called, and written only when the step runs.
    std::uint64_t value;
};

// Cannot fail and runs no Python code; running it twice writes the same value again.
int run_confirming(ZzCommitStep* step) {
    auto* confirming = reinterpret_cast<Confirming*>(step);
    confirming->confirmation->value = confirming->value;
    return 0;
}

// Capsule destructor. If the pointer cannot be read under ZZ_COMMIT_STEP, nothing is released.
void free_confirming(PyObject* capsule) {
    auto* confirming = static_cast<Confirming*>(PyCapsule_GetPointer(capsule, ZZ_COMMIT_STEP));
    if (confirming == nullptr) return;
    Py_DECREF(reinterpret_cast<PyObject*>(confirming->confirmation));
    PyMem_Free(confirming);
}

bool as_value(PyObject* arg, std::uint64_t& out) {
    unsigned long long value = PyLong_AsUnsignedLongLong(arg);
    // A result of -1 is also the valid value 2**64-1, so only a pending error marks failure.
    // Negative or too large ints raise OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

PyObject* Confirmation_step(PyObject* self, PyObject* arg) {
    std::uint64_t value = 0;
    if (!as_value(arg, value)) return nullptr;
    auto* confirming = static_cast<Confirming*>(PyMem_Malloc(sizeof(Confirming)));
    if (confirming == nullptr) return PyErr_NoMemory();
    *confirming = {{run_confirming}, reinterpret_cast<Confirmation*>(Py_NewRef(self)), value};
    PyObject* capsule = PyCapsule_New(confirming, ZZ_COMMIT_STEP, free_confirming);
    // Without a capsule no destructor will run, so the reference and the block taken above are
    // released here.
    if (capsule == nullptr) {
        Py_DECREF(self);
        PyMem_Free(confirming);
    }
    return capsule;
}

PyObject* Confirmation_set(PyObject* self, PyObject* arg) {
    std::uint64_t value = 0;
    if (!as_value(arg, value)) return nullptr;
    // Writes at once, outside any change; a later step that runs can overwrite it.
    reinterpret_cast<Confirmation*>(self)->value = value;
    Py_RETURN_NONE;
}

PyObject* Confirmation_value(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<Confirmation*>(self)->value);
}

PyObject* Confirmation_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    unsigned long long value = 0;
    static const char* keywords[] = {"value", nullptr};
    // K reads the optional value; when it is omitted, it stays 0.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|K:Confirmation", const_cast<char**>(keywords), &value)) {
        return nullptr;
    }
    auto* self = reinterpret_cast<Confirmation*>(type->tp_alloc(type, 0));
    if (self != nullptr) self->value = value;
    return reinterpret_cast<PyObject*>(self);
}

void Confirmation_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef kMethods[] = {
    {"step", Confirmation_step, METH_O,
     "step($self, value, /)\n--\n\nA commit step that sets the value once the change feed runs it."},
    {"set", Confirmation_set, METH_O, "set($self, value, /)\n--\n\nSets the value now."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"value", Confirmation_value, nullptr, "The last value confirmed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Confirmation_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Confirmation_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("Confirmation(value=0)\n--\n\nA number that commit steps of the change feed set.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this type.
PyType_Spec kSpec = {"brevant.zezuvo_journal._native.Confirmation", sizeof(Confirmation), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

// Returns false with an exception set on failure. The module holds its own reference to the type.
bool add_confirmation(PyObject* module) {
    Ref type = Ref::steal(PyType_FromSpec(&kSpec));
    return type && PyModule_AddObjectRef(module, "Confirmation", type.get()) == 0;
}

}  // namespace zz::journal
