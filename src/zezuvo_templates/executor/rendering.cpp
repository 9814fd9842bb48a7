// Template variables, argument validation and rendering.
#include "executor/executor.hpp"
#include "frame/python.hpp"
#include "frame/globals.hpp"

namespace zz::executor {
// Returns 1 if some template variable has no key in provided, 0 if every one has a key, and -1
// with an error set. For example, variables {a, b} with provided {a: 1} adds b to into and returns
// 1.
int missing_variables(PyObject* self, PyObject* provided, PyObject* into) {
    Ref variables = Executor.get(self, field::template_vars);
    if (!variables) return -1;
    Ref it = Ref::steal(PyObject_GetIter(variables.get()));
    if (!it) return -1;
    int any = 0;
    // PyIter_Next returns null both when the iterator is exhausted and when it fails, so the check
    // after the loop tells the two apart.
    while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
        const int present = PyDict_Contains(provided, name.get());
        if (present < 0) return -1;
        if (present) continue;
        any = 1;
        // With no set to fill, the caller only asks whether anything is missing, so the first gap
        // settles the answer.
        if (into == nullptr) return 1;
        if (PySet_Add(into, name.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : any;
}

namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Kind;
using boundary::Receiver;

Interned kValidateTemplateArgs{"validate_template_args"};
Interned kRender{"render"};
Interned kTemplateError{"TemplateError"};

struct GetTemplateVariablesArgs {
    static constexpr Callable callable{
        "get_template_variables", Receiver::Self,
        "Return a new set of the variables the template reads from its rendering context."};
};

// A fresh set is returned on each call, so callers can change it without touching the stored
// template_vars.
PyObject* get_template_variables(PyObject* self, const GetTemplateVariablesArgs&) {
    Ref variables = Executor.get(self, field::template_vars);
    if (!variables) return nullptr;
    return PySet_New(variables.get());
}

struct ValidateTemplateArgsArgs {
    static constexpr Callable callable{
        "validate_template_args", Receiver::Self,
        "Return (is_valid, missing): whether every template variable has a key in template_args, and the set of "
        "those that have none."};
    Arg<"template_args", Kind::Dict> template_args;
};

// is_valid is the inverse of missing_variables' result, so a missing {b} gives (False, {b}) and
// complete arguments give (True, set()).
PyObject* validate_template_args(PyObject* self, const ValidateTemplateArgsArgs& args) {
    Ref missing = Ref::steal(PySet_New(nullptr));
    if (!missing) return nullptr;
    const int any = missing_variables(self, args.template_args, missing.get());
    if (any < 0) return nullptr;
    return PyTuple_Pack(2, any ? Py_False : Py_True, missing.get());
}

// compiled.render(**template_args)
Ref call_render(PyObject* compiled, PyObject* template_args) {
    PyObject* render_name = kRender.get();
    if (!render_name) return {};
    // The method is looked up on each call, so whatever object compiled_template holds at the time
    // is the one rendered.
    Ref method = Ref::steal(PyObject_GetAttr(compiled, render_name));
    if (!method) return {};
    // The dict is passed as keyword arguments with no positional ones, which is the same as
    // render(**template_args).
    return Ref::steal(PyObject_VectorcallDict(method.get(), nullptr, 0, template_args));
}

// jinja2.TemplateError
Ref template_error_class() {
    Ref jinja2 = globals::get(globals::Name::jinja2);
    if (!jinja2) return {};
    PyObject* error_name = kTemplateError.get();
    if (!error_name) return {};
    return Ref::steal(PyObject_GetAttr(jinja2.get(), error_name));
}

// The rendering step; an engine error comes back wrapped.
Ref render(PyObject* self, PyObject* template_args) {
    Ref compiled = Executor.get(self, field::compiled_template);
    if (!compiled) return {};
    // compiled_template is None until a compile has stored a template, and rendering cannot go on
    // without one.
    if (compiled.get() == Py_None) {
        PyErr_SetString(PyExc_ValueError, "Template not compiled - this should not happen");
        return {};
    }
    Ref text = call_render(compiled.get(), template_args);
    if (text) return text;

    // except jinja2.TemplateError as error: raise ValueError(...)
    Ref error = take_pending();
    Ref template_error = template_error_class();
    // If the TemplateError class cannot be fetched, the render error is passed to chain_pending
    // while the lookup failure is pending.
    if (!template_error) {
        chain_pending(std::move(error));
        return {};
    }
    if (!PyErr_GivenExceptionMatches(error.get(), template_error.get())) {
        restore(std::move(error));
        return {};
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("Template rendering failed: %S", error.get()));
    raise_with_context(PyExc_ValueError, message.get(), std::move(error));
    return {};
}

struct PopulateTemplateArgs {
    static constexpr Callable callable{
        "populate_template", Receiver::Self,
        "Render the template with template_args as its context and return the rule text."};
    Arg<"template_args", Kind::Dict> template_args;
};

PyObject* populate_template(PyObject* self, const PopulateTemplateArgs& args) {
    PyObject* template_args = args.template_args;
    // Validation goes through a method call on self, so an override of validate_template_args is
    // honoured. Its result must unpack into exactly two items.
    Ref result = call_method(self, kValidateTemplateArgs, template_args);
    Ref pair[2];
    if (!result || !unpack(result.get(), pair)) return nullptr;
    Ref& valid = pair[0];
    Ref& missing = pair[1];
    const int ok = PyObject_IsTrue(valid.get());
    if (ok < 0) return nullptr;
    if (!ok) {
        // A missing {b} gives the message "Missing required template variables: {'b'}".
        Ref message = Ref::steal(PyUnicode_FromFormat("Missing required template variables: %S", missing.get()));
        if (message) PyErr_SetObject(PyExc_ValueError, message.get());
        return nullptr;
    }
    return render(self, template_args).release();
}

// These bindings are the methods that rendering_methods hands out.
constexpr boundary::Binding kMethods[] = {
    boundary::bind<get_template_variables>(),
    boundary::bind<validate_template_args>(),
    boundary::bind<populate_template>(),
};

}  // namespace

// The span refers to a static array, so it stays valid for the whole run.
std::span<const boundary::Binding> rendering_methods() { return kMethods; }

}  // namespace zz::executor
