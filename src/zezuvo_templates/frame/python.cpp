/*
 * Implements the shared helpers. Interned names and keyword tuples are made once and kept.
 * Mappings can be looked up or snapshotted, with a fast path for exact dicts. The check-and-write
 * steps commit under the interpreter lock, alongside tuple-style unpacking and exception chaining.
 * Each helper returns a Ref or a status and leaves a Python error set on failure, so callers only
 * test the result and pass it on.
 */
#include "frame/python.hpp"

#include <cassert>

namespace zz {

bool intern(std::initializer_list<Interned*> names) {
    for (Interned* n : names) {
        // Stops at the first name that cannot be made, with its error set; the names already made
        // stay made.
        if (n->get() == nullptr) return false;
    }
    return true;
}

PyObject* KeywordNames::tuple() {
    // Built on the first call. If a string cannot be made, t releases the partly filled tuple and
    // tuple_ stays null, so the next call tries again.
    if (tuple_ == nullptr) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(size());
        Ref t = Ref::steal(PyTuple_New(n));
        if (!t) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* s = PyUnicode_InternFromString(names_[i]);
            if (s == nullptr) return nullptr;
            PyTuple_SET_ITEM(t.get(), i, s);
        }
        tuple_ = t.release();  // kept for the life of the process
    }
    return tuple_;
}

Ref lookup(PyObject* mapping, PyObject* key) {
    // For an exact dict a missing key gives null without an error. Other mappings are asked with
    // `in` first, so one whose __getitem__ returns a default for missing keys still reports the
    // key as absent.
    if (PyDict_CheckExact(mapping)) return Ref::borrow(PyDict_GetItemWithError(mapping, key));
    const int present = PySequence_Contains(mapping, key);
    // A negative result leaves the containment error set; zero returns null with no error.
    if (present <= 0) return {};
    return Ref::steal(PyObject_GetItem(mapping, key));
}

Ref keys(PyObject* mapping) {
    if (PyDict_CheckExact(mapping)) return Ref::steal(PyDict_Keys(mapping));
    return Ref::steal(PySequence_List(mapping));
}

Ref atomic_insert_if_absent(PyObject* dict, PyObject* key, PyObject* value) {
    assert(PyDict_CheckExact(dict));
    return Ref::borrow(PyDict_SetDefault(dict, key, value));
}

int atomic_delete_if_same(PyObject* dict, PyObject* key, PyObject* expected) {
    assert(PyDict_CheckExact(dict) && PyUnicode_CheckExact(key));
    PyObject* current = PyDict_GetItemWithError(dict, key);
    // The check is identity, not equality: a key rebound to an equal but different object is left
    // in place.
    if (current != expected) return PyErr_Occurred() ? -1 : 0;
    return PyDict_DelItem(dict, key) < 0 ? -1 : 1;
}

Ref insert_if_absent(PyObject* mapping, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(mapping)) return atomic_insert_if_absent(mapping, key, value);
    Ref present = lookup(mapping, key);
    // An error from the look-up comes back as a null Ref with the error still set.
    if (present || PyErr_Occurred()) return present;
    if (PyObject_SetItem(mapping, key, value) < 0) return {};
    return Ref::borrow(value);
}

int delete_if_same(PyObject* mapping, PyObject* key, PyObject* expected) {
    if (PyDict_CheckExact(mapping) && PyUnicode_CheckExact(key)) return atomic_delete_if_same(mapping, key, expected);
    Ref current = lookup(mapping, key);
    if (current.get() != expected) return PyErr_Occurred() ? -1 : 0;
    return PyObject_DelItem(mapping, key) < 0 ? -1 : 1;
}

bool unpack(PyObject* value, std::span<Ref> out) {
    const Py_ssize_t expected = static_cast<Py_ssize_t>(out.size());
    // An exact tuple of the right length is read in place, without creating an iterator.
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == expected) {
        for (Py_ssize_t i = 0; i < expected; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(value, i));
        return true;
    }
    // Checked first so that an object with neither __iter__ nor sequence support gets Python's own
    // message.
    if (Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        return false;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) return false;
    for (Py_ssize_t i = 0; i < expected; ++i) {
        out[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, i);
            }
            return false;
        }
    }
    // One extra item is pulled to detect a longer iterable: with 2 expected, (1, 2, 3) yields a
    // third item and raises "too many values".
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
        return false;
    }
    // A null extra can still carry an error raised by the iterator's own next.
    return !PyErr_Occurred();
}

void chain_pending(Ref context) {
    Ref raised = take_pending();
    // Skipped when nothing new was raised, or when the context is the pending exception itself,
    // which would otherwise become its own __context__.
    if (raised && context && context.get() != raised.get()) {
        PyException_SetContext(raised.get(), context.release());
    }
    // When nothing was raised, the context itself is raised again, so the original error survives.
    restore(raised ? std::move(raised) : std::move(context));
}

void raise_with_context(PyObject* type, PyObject* message, Ref context) {
    // A null message leaves the error from making it pending, and that error gets the context
    // instead.
    if (message != nullptr) restore(Ref::steal(PyObject_CallOneArg(type, message)));
    chain_pending(std::move(context));
}

}  // namespace zz
