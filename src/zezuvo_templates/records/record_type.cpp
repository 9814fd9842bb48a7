/*
 * Builds each record class at run time and records where its fields live in instance memory.
 * define assembles a class namespace (string annotations, defaults, doc, module, qualname), makes
 * a plain class with type(), then passes it through the dataclass callable from globals with
 * slots=True. Afterwards it reads each field's member descriptor for its slot offset and interns
 * the field name. The header's slot, peek and put use the offsets, while get and set fall back to
 * attribute access by name. define must succeed before make_from, get or any slot access, since
 * those read type_, offsets_ and names_.
 */
#include "records/record_type.hpp"

#include <structmember.h>

#include "frame/globals.hpp"

namespace zz::records {
namespace {

// `field(...)` of the namespace's dataclasses, with the keyword arguments a
// table entry asks for; None when the plain default value suffices.
Ref field_default(const Field& f) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return {};
    auto put = [&](const char* key, PyObject* value) { return PyDict_SetItemString(kwargs.get(), key, value) == 0; };
    // Required adds no default key, so define only calls this for a required field that has init
    // turned off, and field() then gets just init=False.
    switch (f.def) {
    case Default::Required: break;
    case Default::None:
        if (!put("default", Py_None)) return {};
        break;
    // The dict type itself is the factory, so each instance gets its own new dict. dataclass
    // rejects a plain dict or set as a shared mutable default.
    case Default::NewDict:
        if (!put("default_factory", reinterpret_cast<PyObject*>(&PyDict_Type))) return {};
        break;
    case Default::NewSet:
        if (!put("default_factory", reinterpret_cast<PyObject*>(&PySet_Type))) return {};
        break;
    case Default::Factory: {
        // The factory hands back a new reference, so it is stolen. A null result means the factory
        // has already set the error.
        Ref factory = Ref::steal(f.factory());
        if (!factory) return {};
        if (!put("default_factory", factory.get())) return {};
        break;
    }
    }
    if (!f.init && !put("init", Py_False)) return {};
    Ref field = globals::get(globals::Name::field);
    if (!field) return {};
    // Every argument goes to field() by keyword, so the positional tuple is empty.
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) return {};
    return Ref::steal(PyObject_Call(field.get(), args.get(), kwargs.get()));
}

// The defining module's name (the core's or its reading build's), so that a
// record pickles as a record of the module that made it.
Ref module_name(PyObject* namespace_dict) {
    Ref key = Ref::steal(PyUnicode_FromString("__name__"));
    if (!key) return {};
    Ref name = Ref::borrow(PyDict_GetItemWithError(namespace_dict, key.get()));
    // A missing key returns null with no exception set. A SystemError is raised here so that an
    // empty result always carries an error, as callers expect.
    if (!name && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the module's namespace has no __name__");
    return name;
}

}  // namespace

bool RecordType::define(PyObject* namespace_dict, const ClassSpec& spec) {
    Ref ns = Ref::steal(PyDict_New());
    Ref annotations = Ref::steal(PyDict_New());
    if (!ns || !annotations) return false;
    for (const Field& f : spec.fields) {
        Ref type_text = Ref::steal(PyUnicode_FromString(f.type));
        if (!type_text || PyDict_SetItemString(annotations.get(), f.name, type_text.get()) < 0) return false;
        // A None default on an init parameter is stored as a bare None class attribute, which
        // dataclass reads as default=None, so no field() call is needed.
        if (f.def == Default::None && f.init) {
            if (PyDict_SetItemString(ns.get(), f.name, Py_None) < 0) return false;
        } else if (f.def != Default::Required || !f.init) {
            Ref d = field_default(f);
            if (!d || PyDict_SetItemString(ns.get(), f.name, d.get()) < 0) return false;
        }
    }
    Ref doc = Ref::steal(PyUnicode_FromString(spec.doc));
    Ref module = module_name(namespace_dict);
    Ref name = Ref::steal(PyUnicode_FromString(spec.name));
    if (!doc || !module || !name) return false;
    if (PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__module__", module.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", name.get()) < 0) {
        return false;
    }
    // The decorator decides at decoration time whether __init__ calls
    // __post_init__; the real one (a C++ method) replaces this placeholder.
    if (spec.post_init && PyDict_SetItemString(ns.get(), "__post_init__", Py_None) < 0) return false;

    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return false;
    // type(name, (), ns) makes a base-less plain class that the decorator can rework.
    Ref plain = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name.get(),
                                                        empty.get(), ns.get(), nullptr));
    if (!plain) return false;
    Ref dataclass = globals::get(globals::Name::dataclass);
    if (!dataclass) return false;
    // slots=True makes dataclass return a new class with a slot per field. That turns each field
    // attribute into a member descriptor, which the loop below requires.
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "slots", Py_True));
    if (!kwargs) return false;
    Ref decorator = Ref::steal(PyObject_Call(dataclass.get(), empty.get(), kwargs.get()));
    if (!decorator) return false;
    Ref cls = Ref::steal(PyObject_CallOneArg(decorator.get(), plain.get()));
    if (!cls) return false;
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "dataclass() did not return a class for %s", spec.name);
        return false;
    }

    std::vector<Py_ssize_t> offsets;
    std::vector<PyObject*> names;
    for (const Field& f : spec.fields) {
        Ref descr = Ref::steal(PyObject_GetAttrString(cls.get(), f.name));
        if (!descr) return false;
        if (!Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) {
            PyErr_Format(PyExc_TypeError, "%s.%s is not a slot", spec.name, f.name);
            return false;
        }
        // The offset is the byte distance from the instance's start to its slot pointer, which
        // slot() adds to the object address.
        offsets.push_back(reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member->offset);
        PyObject* interned = PyUnicode_InternFromString(f.name);
        if (interned == nullptr) return false;
        names.push_back(interned);  // kept for the life of the process
    }
    // The class is bound before any state is replaced, so a failed bind leaves an earlier
    // definition intact.
    if (PyDict_SetItem(namespace_dict, name.get(), cls.get()) < 0) return false;
    Py_XDECREF(reinterpret_cast<PyObject*>(type_));
    // release passes the reference to type_, which owns it until a later define drops it above.
    type_ = reinterpret_cast<PyTypeObject*>(cls.release());
    offsets_ = std::move(offsets);
    names_ = std::move(names);
    return true;
}

Ref RecordType::make_from(std::span<PyObject* const> values) const {
    // Every slot is filled before the object escapes.
    assert(values.size() == offsets_.size());
    for (PyObject* v : values) {
        // A null value means its producer has already set an error, so nothing is allocated.
        if (v == nullptr) return {};
    }
    // tp_alloc returns zeroed memory and skips __init__, __post_init__ and default factories, so
    // every field must be supplied here.
    Ref obj = Ref::steal(type_->tp_alloc(type_, 0));
    if (!obj) return {};
    // put adds a reference, so the values stay borrowed from the caller.
    for (std::size_t i = 0; i < values.size(); ++i) put(obj.get(), i, values[i]);
    return obj;
}

Ref RecordType::get(PyObject* obj, std::size_t field) const {
    // Only exact instances are read by offset, because a subclass may lay out or override
    // attributes differently.
    if (is_exact(obj)) {
        // An empty slot falls through to getattr, which raises AttributeError for an unset slot.
        if (PyObject* v = peek(obj, field)) return Ref::borrow(v);
    }
    return Ref::steal(PyObject_GetAttr(obj, names_[field]));
}

}  // namespace zz::records
