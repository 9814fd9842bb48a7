/*
 * Keeps, for each Name, an interned key and the object the module body bound, and reads names back
 * from the module namespace at call time. bind stores a value into the namespace and records it as
 * the original; get returns whatever the namespace holds now; is_original and original compare
 * against, or return, what bind recorded. set_namespace must run before bind or get, since both
 * use module_state.namespace_dict, and reset drops the originals and the namespace after a failed
 * load.
 */
#include "frame/globals.hpp"

#include <iterator>

#include "frame/module_state.hpp"

namespace zz::globals {
namespace {

// In the order of Name.
constexpr const char* kNames[] = {
    "hashlib", "os",          "time",     "dataclass", "field",           "datetime",        "Path",
    "jinja2",  "BaseLoader",  "Environment", "Template", "meta",          "ZeZuvoDSLLoader", "_template_cache",
    "BUILTIN_TEMPLATES",
};
// Name indexes kNames directly, so the table's order must follow the enum's order.
static_assert(std::size(kNames) == static_cast<std::size_t>(Name::Count), "a text for every Name");

ModuleState::Bound& entry(Name name) { return module_state.bound[static_cast<std::size_t>(name)]; }

}  // namespace

const char* text(Name name) { return kNames[static_cast<std::size_t>(name)]; }

PyObject* namespace_dict() { return module_state.namespace_dict; }

void set_namespace(PyObject* dict) {
    Py_XINCREF(dict);
    Py_XSETREF(module_state.namespace_dict, dict);
}

bool bind(Name name, PyObject* value) {
    ModuleState::Bound& b = entry(name);
    if (b.key == nullptr) {
        // The key is interned once, on the first bind, and kept for later binds and every get.
        b.key = PyUnicode_InternFromString(text(name));
        if (b.key == nullptr) return false;
    }
    if (PyDict_SetItem(module_state.namespace_dict, b.key, value) < 0) return false;
    Py_INCREF(value);
    // The original is replaced only after the dict store succeeded, so a failed bind keeps the
    // previous original.
    Py_XSETREF(b.original, value);
    return true;
}

Ref get(Name name) {
    const ModuleState::Bound& b = entry(name);
    PyObject* value = PyDict_GetItemWithError(module_state.namespace_dict, b.key);
    if (value == nullptr && !PyErr_Occurred()) {
        // A missing key with no error set means the name was deleted from the namespace, and it is
        // reported as Python reports an unbound global.
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", b.key);
    }
    return Ref::borrow(value);
}

bool is_original(Name name, PyObject* current) { return current == entry(name).original; }

PyObject* original(Name name) { return entry(name).original; }

void reset() {
    for (ModuleState::Bound& b : module_state.bound) Py_CLEAR(b.original);
    set_namespace(nullptr);
}

}  // namespace zz::globals
