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
        table = weakref ? PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr) : nullptr;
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
    Ref templates = weakref ? Ref::steal(PyObject_CallMethod(weakref.get(), "WeakValueDictionary", nullptr)) : Ref();
    // Not one step (the table's methods are Python code): two threads that
    // adopt one environment at once may each store a table, the later one
    // replacing the earlier; what was compiled into that one is compiled again.
    return templates && bool(insert_if_absent(table, environment, templates.get()));
}

int is_adopted(PyObject* environment) {
    PyObject* table = by_environment();
    return table != nullptr ? PySequence_Contains(table, environment) : -1;
}

Ref compile_with(PyObject* environment, PyObject* text) {
    PyObject* table = by_environment();
    Ref templates = table != nullptr ? Ref::steal(PyObject_GetItem(table, environment)) : Ref();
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
