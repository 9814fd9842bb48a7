// Python-level protocols shared by every subsystem: interned names, method
// calls made as Python makes them (looked up on the object at call time, so
// subclasses, patched class attributes and foreign objects take part),
// mapping lookups, unpacking, and raising one error in the context of another.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <span>

#include "raised.hpp"
#include "ref.hpp"

namespace zz {

// A name interned on first use and kept for the life of the process; null
// (with an error set) only if making it failed.
class Interned {
public:
    explicit constexpr Interned(const char* text) : text_(text) {}
    PyObject* get() {
        if (obj_ == nullptr) obj_ = PyUnicode_InternFromString(text_);
        return obj_;
    }

private:
    const char* text_;
    PyObject* obj_ = nullptr;
};

// Makes every name at once; false with an error set when one cannot be made.
bool intern(std::initializer_list<Interned*> names);

// The keyword names of a call, as the tuple vectorcall takes, made once.
class KeywordNames {
public:
    explicit constexpr KeywordNames(const char* first, const char* second = nullptr) : names_{first, second} {}
    PyObject* tuple();  // null with an error set on failure
    std::size_t size() const { return names_[1] != nullptr ? 2 : 1; }

private:
    const char* names_[2];
    PyObject* tuple_ = nullptr;
};

// receiver.<name>(args...).  The spare slot in front of the receiver lets a
// bound-method callee prepend its own without copying (ARGUMENTS_OFFSET).
template <typename... A>
Ref call_method(PyObject* receiver, Interned& name, A... args) {
    PyObject* n = name.get();
    if (n == nullptr) return {};
    PyObject* stack[] = {nullptr, receiver, args...};
    return Ref::steal(PyObject_VectorcallMethod(n, stack + 1, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr));
}

// receiver.<name>(...), the last keywords.size() of `args` passed under those names.
template <typename... A>
Ref call_method_kw(PyObject* receiver, Interned& name, KeywordNames& keywords, A... args) {
    static_assert(sizeof...(A) >= 1);
    PyObject* n = name.get();
    if (n == nullptr) return {};
    PyObject* kwnames = keywords.tuple();
    if (kwnames == nullptr) return {};
    PyObject* stack[] = {nullptr, receiver, args...};
    const std::size_t positional = sizeof...(A) + 1 - keywords.size();
    return Ref::steal(
        PyObject_VectorcallMethod(n, stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// mapping[key] when `key in mapping`, else null without an error.
Ref lookup(PyObject* mapping, PyObject* key);

// The keys of a mapping as a new list: a snapshot that callbacks cannot change.
Ref keys(PyObject* mapping);

// ---- Committing under the interpreter lock ----------------------------------
//
// A stretch of C++ that calls no Python code runs with no other thread or
// callback in between.  Anything that can run Python code can let them in:
// a method of a caller's object, the loader or the runtime, a __del__ run by
// a decref or by a collection at any allocation of a GC-tracked object, a
// __eq__ or __hash__ of a key.  So an operation decides on what it saw
// before such a call, and commits with one step that checks and writes
// together:
//
// - atomic_insert_if_absent and atomic_delete_if_same are that one step.
//   They take an exact dict (asserted in debug builds): its lookup and store
//   call no Python code for keys that are exact str (whose hash and
//   comparison with the exact str keys stored are C code).  An insert is
//   also right for other keys: PyDict_SetDefault looks the key up again
//   after any code a comparison ran, and stores only if it is still absent.
// - insert_if_absent and delete_if_same work on any mapping, for tables a
//   caller may have replaced: for an exact dict (with an exact str key, to
//   delete) they are the atomic steps above; any other mapping is asked
//   through its own operations, look-up then store or delete, and its code
//   runs in between: that is not one step, and the map's owner chose it.

// Stores value under key unless the key is present; returns what the dict
// holds under the key afterwards (`value` itself when this call stored it).
Ref atomic_insert_if_absent(PyObject* dict, PyObject* key, PyObject* value);

// Deletes key only while it still maps to `expected` (by identity): 1 when
// deleted, 0 when absent or mapped to something else, -1 with an error set.
// The key must be an exact str.
int atomic_delete_if_same(PyObject* dict, PyObject* key, PyObject* expected);

// The same on any mapping: atomic exactly when the steps above are taken.
Ref insert_if_absent(PyObject* mapping, PyObject* key, PyObject* value);
int delete_if_same(PyObject* mapping, PyObject* key, PyObject* expected);

// `a, b, ... = value`: exactly out.size() items of any iterable, with the host's messages.
bool unpack(PyObject* value, std::span<Ref> out);

// Gives the pending exception `context` as its __context__: an error raised
// while another was being handled, as in an except block.
void chain_pending(Ref context);

// Raises type(message) with `context` as its __context__, as a raise inside
// an except block does.  A null message means making it failed (error set):
// that error is raised instead, with the same context.
void raise_with_context(PyObject* type, PyObject* message, Ref context);

}  // namespace zz
