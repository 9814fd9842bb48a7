#include "templates/environment_cache.hpp"

#include "frame/module_state.hpp"
#include "frame/python.hpp"

namespace zz::templates {
namespace {

// The table of environments, made on first use.
PyObject* by_environment() {
    PyObject*& table = module_state.environment_templates;
    if (table == nullptr) {
        Ref weakref = Ref::steal(PyImport_ImportModule("weakref"));
        if (!weakref) return nullptr;
        table = PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr);
    }
    return table;
}

Interned kFromString{"from_string"};

}  // namespace

bool adopt_environment(PyObject* environment) {
    PyObject* table = by_environment();
    if (table == nullptr) return false;
    const int known = PySequence_Contains(table, environment);
    if (known != 0) return known > 0;
    Ref weakref = Ref::steal(PyImport_ImportModule("weakref"));
    if (!weakref) return false;
    Ref templates = Ref::steal(PyObject_CallMethod(weakref.get(), "WeakValueDictionary", nullptr));
    if (!templates) return false;
    // Not one step (the table's methods are Python code): two threads that
    // adopt one environment at once may each store a table, the later one
    // replacing the earlier; what was compiled into that one is compiled again.
    return bool(insert_if_absent(table, environment, templates.get()));
}

int is_adopted(PyObject* environment) {
    PyObject* table = by_environment();
    if (table == nullptr) return -1;
    return PySequence_Contains(table, environment);
}

Ref compile_with(PyObject* environment, PyObject* text) {
    PyObject* table = by_environment();
    if (table == nullptr) return {};
    Ref templates = Ref::steal(PyObject_GetItem(table, environment));
    if (!templates) return {};
    Ref compiled = Ref::steal(PyObject_CallMethod(templates.get(), "get", "O", text));
    if (!compiled) return {};
    if (compiled.get() != Py_None) return compiled;
    compiled = call_method(environment, kFromString, text);
    // Two callers may compile the same text at once: either result is good.
    if (!compiled || PyObject_SetItem(templates.get(), text, compiled.get()) < 0) return {};
    return compiled;
}

}  // namespace zz::templates
