/*
 * Binds the manager's delegated queries, each of which resolves a template name to an executor and
 * forwards one executor operation. Per-instance queries go through ask_instance, which reads the
 * registry directly and passes the full name "template.instance". Per-template queries go through
 * ask_template, which uses the manager's own _get_executor, so an override of that method applies.
 * The all-templates queries take a snapshot of the registry's executors and merge each executor's
 * answers into one dict keyed by instance name.
 */
#include "manager/calls.hpp"
#include "manager/manager.hpp"
#include "manager/names.hpp"
#include "manager/registry.hpp"

namespace zz::manager {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Kind;
using boundary::Receiver;

// What a single-instance query answers for a template that is not registered.
enum class Unregistered : bool { Raise, None };

// executor.<operation>(full_instance_name, *extra) for (template_name, instance_name).
Ref ask_instance(PyObject* self, PyObject* template_name, PyObject* instance_name, Interned& operation,
                 Unregistered unregistered, PyObject* extra = nullptr) {
    Ref executor;
    const int found = find_executor(self, template_name, executor);
    if (found < 0) return {};
    // Raise gives a ValueError naming the template, without the registration hint that
    // raise_not_registered adds. None makes the metadata and debug queries answer None instead.
    if (found == 0) {
        if (unregistered == Unregistered::None) return Ref::borrow(Py_None);
        PyErr_Format(PyExc_ValueError, "Template '%U' not found", template_name);
        return {};
    }
    Ref full = full_instance_name(template_name, instance_name);
    if (!full) return {};
    // When extra is given, it goes as a second positional argument; for example, state_update
    // calls executor.state_update("grid.a", event_data).
    if (extra != nullptr) return call_method(executor.get(), operation, full.get(), extra);
    return call_method(executor.get(), operation, full.get());
}

struct StateUpdateArgs {
    static constexpr Callable callable{
        "state_update", Receiver::Self,
        "Record a performance event (\"profit\", \"win\", optional \"ts\") for the instance "
        "\"template_name.instance_name\"."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"instance_name", Kind::Str> instance_name;
    Arg<"event_data", Kind::Dict> event_data;
};

// The executor's return value is dropped, so the caller gets None on success.
PyObject* state_update(PyObject* self, const StateUpdateArgs& args) {
    Ref done = ask_instance(self, args.template_name, args.instance_name, op::state_update, Unregistered::Raise,
                            args.event_data);
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

struct GetPerformanceSummaryArgs {
    static constexpr Callable callable{"get_performance_summary", Receiver::Self,
                                       "PerformanceSummary of the instance \"template_name.instance_name\"."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"instance_name", Kind::Str> instance_name;
};

// Maps to the executor's score_summary with the full name; an unregistered template raises
// ValueError.
PyObject* get_performance_summary(PyObject* self, const GetPerformanceSummaryArgs& args) {
    return ask_instance(self, args.template_name, args.instance_name, op::score_summary, Unregistered::Raise)
        .release();
}

struct GetPerformanceEventsArgs {
    static constexpr Callable callable{
        "get_performance_events", Receiver::Self,
        "The recorded events of the instance \"template_name.instance_name\", in time order."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"instance_name", Kind::Str> instance_name;
};

// Maps to the executor's score_get with the full name; an unregistered template raises ValueError.
PyObject* get_performance_events(PyObject* self, const GetPerformanceEventsArgs& args) {
    return ask_instance(self, args.template_name, args.instance_name, op::score_get, Unregistered::Raise).release();
}

struct GetTemplateInstanceMetadataArgs {
    static constexpr Callable callable{
        "get_template_instance_metadata", Receiver::Self,
        "TemplateMetadata of the instance \"template_name.instance_name\", or None."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"instance_name", Kind::Str> instance_name;
};

// Unlike the performance queries, an unregistered template answers None here instead of raising.
PyObject* get_template_instance_metadata(PyObject* self, const GetTemplateInstanceMetadataArgs& args) {
    return ask_instance(self, args.template_name, args.instance_name, op::get_comprehensive_metadata,
                        Unregistered::None)
        .release();
}

struct GetTemplateDebugInfoArgs {
    static constexpr Callable callable{
        "get_template_debug_info", Receiver::Self,
        "TemplateDebugInfo of the instance \"template_name.instance_name\", or None."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"instance_name", Kind::Str> instance_name;
};

PyObject* get_template_debug_info(PyObject* self, const GetTemplateDebugInfoArgs& args) {
    return ask_instance(self, args.template_name, args.instance_name, op::get_template_debug_info,
                        Unregistered::None)
        .release();
}

// executor.<operation>(*args) on the executor found by the manager's _get_executor.
PyObject* ask_template(PyObject* self, PyObject* template_name, Interned& operation, PyObject* arg = nullptr) {
    // Errors from _get_executor, including its not-registered ValueError, reach the caller
    // unchanged.
    Ref executor = get_executor(self, template_name);
    if (!executor) return nullptr;
    if (arg != nullptr) return call_method(executor.get(), operation, arg).release();
    return call_method(executor.get(), operation).release();
}

struct GetTemplateVariablesArgs {
    static constexpr Callable callable{"get_template_variables", Receiver::Self,
                                       "The variables that template_name needs."};
    Arg<"template_name", Kind::Str> template_name;
};

PyObject* get_template_variables(PyObject* self, const GetTemplateVariablesArgs& args) {
    return ask_template(self, args.template_name, op::get_template_variables);
}

struct ValidateTemplateArgsArgs {
    static constexpr Callable callable{
        "validate_template_args", Receiver::Self,
        "(is_valid, missing) for template_args against the variables of template_name."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"template_args", Kind::Dict> template_args;
};

PyObject* validate_template_args(PyObject* self, const ValidateTemplateArgsArgs& args) {
    return ask_template(self, args.template_name, op::validate_template_args, args.template_args);
}

struct PreviewTemplateArgs {
    static constexpr Callable callable{"preview_template", Receiver::Self,
                                       "Render template_name with template_args without activating anything."};
    Arg<"template_name", Kind::Str> template_name;
    Arg<"template_args", Kind::Dict> template_args;
};

// Forwards the args dict to the executor's populate_template; nothing in the manager's registry
// changes.
PyObject* preview_template(PyObject* self, const PreviewTemplateArgs& args) {
    return ask_template(self, args.template_name, op::populate_template, args.template_args);
}

struct GetAllPerformanceSummariesArgs {
    static constexpr Callable callable{
        "get_all_performance_summaries", Receiver::Self,
        "Map of every active instance name to its PerformanceSummary, over all templates."};
};

// Asks each executor for its active names, then for one score_summary per name, keyed by the name
// as the executor gave it. PyIter_Next returns null both at the end and on error, so the check
// after each executor's loop tells the two apart.
PyObject* get_all_performance_summaries(PyObject* self, const GetAllPerformanceSummariesArgs&) {
    Ref executors = executors_snapshot(self);
    if (!executors) return nullptr;
    Ref summaries = Ref::steal(PyDict_New());
    if (!summaries) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(executors.get()); ++i) {
        PyObject* executor = PyList_GET_ITEM(executors.get(), i);
        Ref active = call_method(executor, op::list_active);
        if (!active) return nullptr;
        Ref it = Ref::steal(PyObject_GetIter(active.get()));
        if (!it) return nullptr;
        while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
            Ref summary = call_method(executor, op::score_summary, name.get());
            if (!summary || PyDict_SetItem(summaries.get(), name.get(), summary.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return summaries.release();
}

// Called once per executor below; its result must be a mapping that PyDict_Update accepts.
boundary::OwnMethod all_active_metadata_of{"get_all_active_metadata"};

struct GetAllActiveTemplatesComprehensiveArgs {
    static constexpr Callable callable{
        "get_all_active_templates_comprehensive", Receiver::Self,
        "Map of every active instance name to its TemplateMetadata, over all templates."};
};

// Each executor's mapping is merged with PyDict_Update, so a name seen under two executors keeps
// the later executor's entry.
PyObject* get_all_active_templates_comprehensive(PyObject* self, const GetAllActiveTemplatesComprehensiveArgs&) {
    Ref executors = executors_snapshot(self);
    if (!executors) return nullptr;
    Ref metadata = Ref::steal(PyDict_New());
    if (!metadata) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(executors.get()); ++i) {
        Ref part = all_active_metadata_of(PyList_GET_ITEM(executors.get(), i));
        if (!part || PyDict_Update(metadata.get(), part.get()) < 0) return nullptr;
    }
    return metadata.release();
}

}  // namespace

// A static table that define_manager attaches to the manager type.
std::span<const boundary::Binding> query_methods() {
    static const boundary::Binding kMethods[] = {
        boundary::bind<state_update>(),
        boundary::bind<get_performance_summary>(),
        boundary::bind<get_performance_events>(),
        boundary::bind<get_all_performance_summaries>(),
        boundary::bind<get_template_variables>(),
        boundary::bind<validate_template_args>(),
        boundary::bind<preview_template>(),
        boundary::bind<get_all_active_templates_comprehensive>(),
        boundary::bind<get_template_instance_metadata>(),
        boundary::bind<get_template_debug_info>(),
    };
    return kMethods;
}

}  // namespace zz::manager
