// Classes of the module built as the host's own slots data classes, from a
// table of fields, plus direct slot access so that C++ can create and read
// instances without going through the Python-level __init__ or getattr.
#pragma once
#include <Python.h>

#include <cassert>
#include <span>
#include <vector>

#include "ref.hpp"

namespace zz::records {

enum class Default : unsigned char { Required, None, NewDict, NewSet, Factory };

struct Field {
    const char* name;
    const char* type;  // the declared type, as text
    Default def = Default::Required;
    bool init = true;                  // a parameter of the generated __init__
    PyObject* (*factory)() = nullptr;  // Default::Factory: new reference to a callable
};

struct ClassSpec {
    const char* name;
    const char* doc;
    std::span<const Field> fields;
    // Whether the generated __init__ calls __post_init__ (attached afterwards).
    bool post_init = false;
};

// A class of the module and direct access to its slots.  Field indexes are
// the enumerators of the class's field list (records.hpp, executor.hpp, ...);
// debug builds check each against the field count.
class RecordType {
public:
    PyTypeObject* type() const noexcept { return type_; }
    PyObject* type_object() const noexcept { return reinterpret_cast<PyObject*>(type_); }
    bool is_exact(PyObject* obj) const noexcept { return Py_TYPE(obj) == type_; }

    // A field's value: a slot read for exact instances, getattr for anything else.
    Ref get(PyObject* obj, std::size_t field) const;
    // Borrowed slot value of an exact instance; null when the slot is empty.
    PyObject* peek(PyObject* obj, std::size_t field) const noexcept { return *slot(obj, field); }
    // Replaces a slot of an exact instance (steals nothing; adds a reference).
    void put(PyObject* obj, std::size_t field, PyObject* value) const noexcept {
        Py_INCREF(value);
        Py_XSETREF(*slot(obj, field), value);
    }
    // Writes a field: the slot of an exact instance, setattr for anything else.
    bool set(PyObject* obj, std::size_t field, PyObject* value) const {
        if (is_exact(obj)) {
            put(obj, field, value);
            return true;
        }
        return PyObject_SetAttr(obj, names_[field], value) == 0;
    }

protected:
    // Builds the data class and binds it in the module namespace.
    bool define(PyObject* namespace_dict, const ClassSpec& spec);

    // make() of Record<N>, for any count: debug builds check it.
    Ref make_from(std::span<PyObject* const> values) const;

private:
    PyObject** slot(PyObject* obj, std::size_t field) const noexcept {
        assert(field < offsets_.size());
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offsets_[field]);
    }

    PyTypeObject* type_ = nullptr;
    std::vector<Py_ssize_t> offsets_;
    std::vector<PyObject*> names_;  // interned field names
};

// A class with N fields.  make() takes a value for each field and define() a
// table of N fields, both checked by the compiler.
template <std::size_t N>
class Record : public RecordType {
public:
    static constexpr std::size_t field_count = N;

    // make({a, b, ...}): a new instance from one value per field, in field
    // order (borrowed; a null value means an error is already set, and no
    // instance is made).
    template <std::size_t Given>
    Ref make(PyObject* const (&values)[Given]) const {
        static_assert(Given == N, "a value for every field, in field order");
        return make_from(values);
    }

    // Builds the data class from a table of N fields and binds it in the
    // module namespace.
    bool define(PyObject* namespace_dict, const char* name, const char* doc, const Field (&fields)[N],
                bool post_init = false) {
        return RecordType::define(namespace_dict, {name, doc, fields, post_init});
    }
};

}  // namespace zz::records
