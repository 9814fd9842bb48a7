/*
 * Builds and splits hierarchical instance names. full_instance_name joins template and instance
 * with a dot, and template_part takes the text before the first dot. TemplateParts keeps the last
 * part it made, so that consecutive names of one template share one string object.
 */
#include "manager/names.hpp"

namespace zz::manager {

Ref full_instance_name(PyObject* template_name, PyObject* instance_name) {
    return Ref::steal(PyUnicode_FromFormat("%U.%U", template_name, instance_name));
}

Ref template_part(PyObject* instance_name) {
    if (!PyUnicode_Check(instance_name)) {
        Ref parts = Ref::steal(PyObject_CallMethod(instance_name, "split", "si", ".", 1));
        if (!parts) return {};
        return Ref::steal(PySequence_GetItem(parts.get(), 0));
    }
    const Py_ssize_t length = PyUnicode_GetLength(instance_name);
    // The search runs forward from index 0; -2 means an error is set and -1 means there is no dot.
    // For example, "grid.a.b" gives dot 4 and the part "grid".
    const Py_ssize_t dot = PyUnicode_FindChar(instance_name, '.', 0, length, 1);
    if (dot == -2) return {};
    // An exact str with no dot is its own part and comes back as the same object; a str subclass
    // is copied into a plain substring.
    if (dot == -1 && PyUnicode_CheckExact(instance_name)) return Ref::borrow(instance_name);
    return Ref::steal(PyUnicode_Substring(instance_name, 0, dot == -1 ? length : dot));
}

Ref TemplateParts::of(PyObject* instance_name) {
    if (last_ && PyUnicode_CheckExact(last_.get()) && PyUnicode_CheckExact(instance_name)) {
        // The last part's text (which holds no ".") and then a ".".
        const Py_ssize_t part = PyUnicode_GET_LENGTH(last_.get());
        // last_ is reused only if the name starts with last_ followed by a dot. For example, last_
        // "grid" matches "grid.b", but not "gridx.b", whose character at index 4 is not a dot.
        if (part < PyUnicode_GET_LENGTH(instance_name) && PyUnicode_READ_CHAR(instance_name, part) == '.' &&
            PyUnicode_Tailmatch(instance_name, last_.get(), 0, part, -1) == 1) {
            return last_;
        }
    }
    last_ = template_part(instance_name);
    return last_;
}

}  // namespace zz::manager
