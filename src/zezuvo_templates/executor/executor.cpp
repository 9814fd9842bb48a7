/*
 * Defines the executor record type, its slot table and the default template environment, and
 * assembles the class. `define_executor` creates ZeZuvoRuntimeTemplateExecutor in the given
 * namespace from `kFields`, installs the running-summary support, and attaches the five method
 * groups. It then defines the P&L operations. Other files read and write slots through `Executor`
 * by the field enum, whose order `kFields` follows.
 */
#include "executor/executor.hpp"

#include "executor/running_summary.hpp"

#include "frame/globals.hpp"
#include "frame/subsystems.hpp"

namespace zz::executor {

records::Record<field::field_count> Executor;

Ref new_environment() {
    Ref loader_type = globals::get(globals::Name::BaseLoader);
    if (!loader_type) return {};
    Ref environment = globals::get(globals::Name::Environment);
    if (!environment) return {};
    Ref loader = Ref::steal(PyObject_CallNoArgs(loader_type.get()));
    if (!loader) return {};
    // `BaseLoader` cannot load templates by name. `trim_blocks` and `lstrip_blocks` strip the
    // newline after a block tag and the whitespace before it.
    Ref kwargs = Ref::steal(
        Py_BuildValue("{s:O,s:O,s:O}", "loader", loader.get(), "trim_blocks", Py_True, "lstrip_blocks", Py_True));
    Ref args = Ref::steal(PyTuple_New(0));
    if (!kwargs || !args) return {};
    return Ref::steal(PyObject_Call(environment.get(), args.get(), kwargs.get()));
}

Ref length(PyObject* sized) {
    const Py_ssize_t n = PyObject_Length(sized);
    // A negative length means the object has no length or its `__len__` failed, with an error set.
    if (n < 0) return {};
    return Ref::steal(PyLong_FromSsize_t(n));
}

namespace {

PyObject* environment_factory(PyObject*, PyObject*) { return new_environment().release(); }

// This is the default factory of `jinja_env`: a builtin function bound to no module that returns a
// new environment on every call. The static `def` lives as long as the program, so the function
// object can point to it.
PyObject* make_environment_factory() {
    static PyMethodDef def = {"_new_environment", environment_factory, METH_NOARGS,
                              "A new template environment for parsing an executor's template."};
    return PyCFunction_New(&def, nullptr);
}

using records::Default;
// Entries must stay in the order of the field enum in the header, because slots are reached by
// that index. For example, `jinja_env` is index 2 both here and in the enum.
constexpr records::Field kFields[] = {
    {"zezuvo_runtime", "ZeZuvoRuntime"},
    {"template_source_id", "str"},
    {"jinja_env", "Environment", Default::Factory, true, make_environment_factory},
    {"_dsl_loader", "ZeZuvoDSLLoader", Default::Required, false},
    {"_template_content", "str", Default::Required, false},
    {"_template_vars", "set[str]", Default::NewSet, false},
    {"_compiled_template", "Template | None", Default::None, false},
    {"_active_templates", "dict[str, ActiveTemplate]", Default::NewDict},
    {"_performance_events", "dict[str, list[PerformanceEvent]]", Default::NewDict},
};

}  // namespace

bool define_executor(PyObject* namespace_dict) {
    if (!Executor.define(namespace_dict, "ZeZuvoRuntimeTemplateExecutor",
                         "Executes one template against a ZeZuvoRuntime: renders it into rule text, activates named "
                         "instances, tracks their performance and describes them.\n\nCreate executors with "
                         "from_builtin(), from_file() or from_string().",
                         kFields, true)) {
        return false;
    }
    // The running-summary support is installed before any method group is attached, once the type
    // exists.
    if (!running::install(Executor.type())) return false;
    for (auto methods : {construction_methods(), rendering_methods(), activation_methods(), performance_methods(),
                         metadata_methods()}) {
        if (!boundary::attach(Executor.type(), methods)) return false;
    }
    return define_pnl();
}

}  // namespace zz::executor
