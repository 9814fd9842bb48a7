/*
 * Binds the manager's activation, deactivation and listing methods. Each one resolves a template
 * name to an executor and forwards the call under the full instance name "template.instance". The
 * two activation methods share activate_with. It fetches the executor through the manager's own
 * _get_executor, calls it, and then checks that the registry still maps the name to that same
 * executor. If it does not, it deactivates the new instance again. The whole-system calls work on
 * a snapshot list of the registry's executors and merge each executor's answer into a count, list
 * or dict. activation_methods hands the binding table to define_manager.
 */
#include "executor/executor.hpp"
#include "frame/log.hpp"
#include "manager/calls.hpp"
#include "manager/manager.hpp"
#include "manager/names.hpp"
#include "manager/registry.hpp"
#include "records/records.hpp"

namespace zz::manager {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Default;
using boundary::Kind;
using boundary::Receiver;

// executor.<operation>(full_instance_name, text_or_args, enable=enable) on
// the executor found by the manager's _get_executor.
PyObject* activate_with(PyObject* self, PyObject* template_name, PyObject* instance_name, PyObject* text_or_args,
                        PyObject* enable, Interned& operation) {
    // The executor held directly by the registry is read before asking _get_executor, which Python
    // code may override, so the two can be compared below. When the name is absent, `before` stays
    // empty and only _get_executor decides.
    Ref before;
    if (find_executor(self, template_name, before) < 0) return nullptr;
    Ref executor = get_executor(self, template_name);
    if (!executor) return nullptr;
    Ref full = full_instance_name(template_name, instance_name);
    if (!full) return nullptr;
    // 1 when the registry maps the name to this very executor, 0 when it does not, and -1 with an
    // error set.
    const int registered = holds(self, template_name, executor.get());
    if (registered < 0) return nullptr;
    // The call counts as a removal only when the registry held this executor at first and no
    // longer does. An executor that _get_executor supplied from elsewhere is used as it stands.
    if (!registered && before.get() == executor.get()) {
        raise_not_registered(template_name);  // removed while it was being looked up
        return nullptr;
    }
    static KeywordNames enable_keyword{"enable"};
    // For template "grid" and instance "a", this calls executor.<operation>("grid.a",
    // text_or_args, enable=enable), with enable passed by keyword.
    Ref result = call_method_kw(executor.get(), operation, enable_keyword, full.get(), text_or_args, enable);
    // An executor the registry did not hold at the start is not checked again, so its result goes
    // back with no rollback.
    if (!result || !registered) return result.release();
    // Rendering and loading ran Python code: if the template was removed
    // meanwhile, nothing in the manager reaches this instance any more, so
    // it must not stay live (nor when that cannot even be asked).
    const int still = holds(self, template_name, executor.get());
    if (still > 0) return result.release();
    // A failed membership check is treated as a removal. Its pending error is set aside so that
    // the deactivate call runs with no error set.
    Ref failure = still < 0 ? take_pending() : Ref();
    // If the rollback itself fails, the call fails with that error, combined through chain_pending
    // with any error set aside.
    if (!call_method(executor.get(), op::deactivate, full.get())) {
        chain_pending(std::move(failure));
        return nullptr;
    }
    // The warning is written only for a real removal, not when the membership check itself failed.
    if (!failure && log::enabled(log::Level::Warning)) {
        log::write(log::Level::Warning, "Activation of %r rolled back: template %r was removed meanwhile",
                   {full.get(), template_name});
    }
    // Either way the caller gets an error and never the activation result: the set-aside error is
    // restored, or the not-registered ValueError is raised.
    if (failure) {
        restore(std::move(failure));
    } else {
        raise_not_registered(template_name);
    }
    return nullptr;
}

// Argument spec for activate: callable gives the Python name, receiver and docstring, and each Arg
// member gives a parameter's name, kind and default (enable defaults to True).
struct ActivateArgs {
    static constexpr Callable callable{
        "activate", Receiver::Self,
        "Render template_name with template_args and activate it as the instance "
        "\"template_name.instance_name\"; return (created_count, start_ids, all_ids)."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"instance_name", Kind::Str> instance_name;
    Arg<"template_args", Kind::Dict> template_args;
    Arg<"enable", Kind::Bool, Default::True> enable;
};

// Passes the template_args dict as text_or_args with create_and_activate, so the executor renders
// before activating.
PyObject* activate(PyObject* self, const ActivateArgs& args) {
    return activate_with(self, args.template_name, args.instance_name, args.template_args, args.enable,
                         op::create_and_activate);
}

struct ActivateFromPopulatedDslArgs {
    static constexpr Callable callable{
        "activate_from_populated_dsl", Receiver::Self,
        "Activate already rendered rule text as the instance \"template_name.instance_name\"; return "
        "(created_count, start_ids, all_ids)."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"instance_name", Kind::Str> instance_name;
    Arg<"dsl_text", Kind::Str> dsl_text;
    Arg<"enable", Kind::Bool, Default::True> enable;
};

// Same path, but with already rendered text and the executor's activate operation.
PyObject* activate_from_populated_dsl(PyObject* self, const ActivateFromPopulatedDslArgs& args) {
    return activate_with(self, args.template_name, args.instance_name, args.dsl_text, args.enable, op::activate);
}

struct DeactivateArgs {
    static constexpr Callable callable{
        "deactivate", Receiver::Self,
        "Deactivate the instance \"template_name.instance_name\"; False when it is not active or the template is "
        "not registered."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"instance_name", Kind::Str> instance_name;
};

// An unregistered template answers False without raising. For a registered one, the executor's
// deactivate result is returned as it is.
PyObject* deactivate(PyObject* self, const DeactivateArgs& args) {
    Ref executor;
    const int found = find_executor(self, args.template_name, executor);
    if (found <= 0) return found < 0 ? nullptr : Py_NewRef(Py_False);
    Ref full = full_instance_name(args.template_name, args.instance_name);
    if (!full) return nullptr;
    return call_method(executor.get(), op::deactivate, full.get()).release();
}

struct DeactivateTemplateArgs {
    static constexpr Callable callable{
        "deactivate_template", Receiver::Self,
        "Deactivate every instance of template_name; return how many (0 when it is not registered)."};
    Arg<"template_name", Kind::Str> template_name;
};

// An unregistered name counts 0 rather than raising; otherwise the count is whatever the
// executor's deactivate_all returns.
PyObject* deactivate_template(PyObject* self, const DeactivateTemplateArgs& args) {
    Ref executor;
    const int found = find_executor(self, args.template_name, executor);
    if (found <= 0) return found < 0 ? nullptr : PyLong_FromLong(0);
    return call_method(executor.get(), op::deactivate_all).release();
}

struct DeactivateAllArgs {
    static constexpr Callable callable{"deactivate_all", Receiver::Self,
                                       "Deactivate every instance of every template; return how many."};
};

// The executors are read from a values list taken once, so templates added or removed during the
// loop do not change which executors are asked. Counts are summed with PyNumber_Add, so executors
// returning 2 and 3 give 5. If a later executor fails, the earlier ones have already deactivated
// their instances.
PyObject* deactivate_all(PyObject* self, const DeactivateAllArgs&) {
    Ref executors = executors_snapshot(self);
    if (!executors) return nullptr;
    Ref total = Ref::steal(PyLong_FromLong(0));
    if (!total) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(executors.get()); ++i) {
        Ref count = call_method(PyList_GET_ITEM(executors.get(), i), op::deactivate_all);
        if (!count) return nullptr;
        total = Ref::steal(PyNumber_Add(total.get(), count.get()));
        if (!total) return nullptr;
    }
    return total.release();
}

// Appends every item of `items` (any iterable) to `list`.
bool extend(PyObject* list, PyObject* items) {
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (PyList_Append(list, item.get()) < 0) return false;
    }
    // PyIter_Next returns null both at exhaustion and on error, so the pending-error check tells
    // the two apart.
    return !PyErr_Occurred();
}

struct ListAllActiveArgs {
    static constexpr Callable callable{
        "list_all_active", Receiver::Self,
        "The active instance names of all templates, in registration and activation order."};
};

// Names follow the snapshot's executor order, then each executor's list_active order; any iterable
// the executor returns is accepted.
PyObject* list_all_active(PyObject* self, const ListAllActiveArgs&) {
    Ref executors = executors_snapshot(self);
    if (!executors) return nullptr;
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(executors.get()); ++i) {
        Ref active = call_method(PyList_GET_ITEM(executors.get(), i), op::list_active);
        if (!active || !extend(names.get(), active.get())) return nullptr;
    }
    return names.release();
}

struct ListActiveForTemplateArgs {
    static constexpr Callable callable{
        "list_active_for_template", Receiver::Self,
        "The active instance names of template_name (empty when it is not registered)."};
    Arg<"template_name", Kind::Str> template_name;
};

// An unregistered name gives a new empty list rather than an error.
PyObject* list_active_for_template(PyObject* self, const ListActiveForTemplateArgs& args) {
    Ref executor;
    const int found = find_executor(self, args.template_name, executor);
    if (found <= 0) return found < 0 ? nullptr : PyList_New(0);
    return call_method(executor.get(), op::list_active).release();
}

struct GetActiveSummaryArgs {
    static constexpr Callable callable{
        "get_active_summary", Receiver::Self,
        "Map of every active instance name to its ActiveTemplateSummary, over all templates."};
};

// Each executor's dict is merged with PyDict_Update, so a key seen twice keeps the later
// executor's value.
PyObject* get_active_summary(PyObject* self, const GetActiveSummaryArgs&) {
    Ref executors = executors_snapshot(self);
    if (!executors) return nullptr;
    Ref summary = Ref::steal(PyDict_New());
    if (!summary) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(executors.get()); ++i) {
        Ref part = call_method(PyList_GET_ITEM(executors.get(), i), op::get_active_summary);
        if (!part || PyDict_Update(summary.get(), part.get()) < 0) return nullptr;
    }
    return summary.release();
}

struct GetTemplateInfoArgs {
    static constexpr Callable callable{"get_template_info", Receiver::Self,
                                       "TemplateInfo of template_name, or None when it is not registered."};
    Arg<"template_name", Kind::Str> template_name;
};

// Builds TemplateInfo from the executor's source id, read straight from its record field, its
// variables copied into a list, and its active names. list_active is called a second time, and the
// count comes from that second result, so the count and the listed names come from separate calls.
PyObject* get_template_info(PyObject* self, const GetTemplateInfoArgs& args) {
    Ref executor;
    const int found = find_executor(self, args.template_name, executor);
    if (found <= 0) return found < 0 ? nullptr : Py_NewRef(Py_None);
    PyObject* e = executor.get();
    Ref source_id = executor::Executor.get(e, executor::field::template_source_id);
    if (!source_id) return nullptr;
    Ref variables = call_method(e, op::get_template_variables);
    if (!variables) return nullptr;
    Ref variable_list = Ref::steal(PySequence_List(variables.get()));
    if (!variable_list) return nullptr;
    Ref active = call_method(e, op::list_active);
    if (!active) return nullptr;
    Ref active_again = call_method(e, op::list_active);
    if (!active_again) return nullptr;
    const Py_ssize_t count = PyObject_Size(active_again.get());
    if (count < 0) return nullptr;
    Ref active_count = Ref::steal(PyLong_FromSsize_t(count));
    if (!active_count) return nullptr;
    return records::TemplateInfo
        .make({args.template_name, source_id.get(), variable_list.get(), active.get(), active_count.get()})
        .release();
}

}  // namespace

// The table is built once on first call, so the returned span stays valid for the rest of the
// program.
std::span<const boundary::Binding> activation_methods() {
    static const boundary::Binding kMethods[] = {
        boundary::bind<activate>(),          boundary::bind<activate_from_populated_dsl>(),
        boundary::bind<deactivate>(),        boundary::bind<deactivate_template>(),
        boundary::bind<deactivate_all>(),    boundary::bind<list_all_active>(),
        boundary::bind<list_active_for_template>(), boundary::bind<get_active_summary>(),
        boundary::bind<get_template_info>(),
    };
    return kMethods;
}

}  // namespace zz::manager
