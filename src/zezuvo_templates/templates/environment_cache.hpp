// Compiled templates of caller-given Jinja2 environments.  An executor made
// with `environment=` renders with that environment (its undefined type,
// filters, loader and whitespace settings), so its templates are compiled by
// it and reused per (text, environment), apart from the module-wide cache of
// the default path.  A compiled template refers to its environment: the
// cache holds environments and templates weakly, so it keeps neither alive.
#pragma once
#include <Python.h>

#include "ref.hpp"

namespace zz::templates {

// Marks the environment as one that renders the templates of its executors.
bool adopt_environment(PyObject* environment);

// Whether the environment was adopted: 1, 0, or -1 with an error set.
int is_adopted(PyObject* environment);

// environment.from_string(text), reused while any executor holds it.
Ref compile_with(PyObject* environment, PyObject* text);

}  // namespace zz::templates
