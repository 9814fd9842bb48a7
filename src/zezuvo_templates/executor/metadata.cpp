// Descriptions of active instances: the full metadata record and the flat
// debugging view.  Both are built fresh from the instance record, the
// executor's template and its events; nothing here changes the executor.
#include "executor/executor.hpp"
#include "frame/python.hpp"
#include "frame/clock.hpp"
#include "records/records.hpp"

namespace zz::executor {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Kind;
using boundary::Receiver;
namespace at = records::active_template;
namespace md = records::template_metadata;

// Called once per instance: straight into our own methods unless overridden.
boundary::OwnMethod score_summary_of{"score_summary"};
boundary::OwnMethod validate_template_args_of{"validate_template_args"};
boundary::OwnMethod comprehensive_metadata_of{"get_comprehensive_metadata"};
boundary::OwnMethod list_active_of{"list_active"};
// These two are interned on first use by `validation_status`, before either is read.
Interned kValid{"valid"};
Interned kInvalid{"invalid"};

// `value or fallback()`: the fallback only when the value is false.
template <class Fallback>
Ref value_or(Ref value, Fallback fallback) {
    // A null value means its read failed, and that failure propagates. The fallback runs only for
    // a false value, so a record whose source id is "" falls back to the executor's own id.
    if (!value) return {};
    const int truth = PyObject_IsTrue(value.get());
    if (truth < 0) return {};
    return truth ? value : fallback();
}

Ref new_dict() { return Ref::steal(PyDict_New()); }

// This reads a slot of an ActiveTemplate record by its index in `records::active_template`.
Ref field_of(PyObject* record, std::size_t field) { return records::ActiveTemplate.get(record, field); }

// The instance record of an active name; null without error when it is not active.
Ref active_record(PyObject* self, PyObject* name) {
    Ref table = Executor.get(self, field::active_templates);
    if (!table) return {};
    return lookup(table.get(), name);
}

// The events recorded under the name; null without error when there are none.
Ref recorded_events(PyObject* self, PyObject* name) {
    Ref table = Executor.get(self, field::performance_events);
    if (!table) return {};
    return lookup(table.get(), name);
}

// "valid" unless the recorded parameters lack a template variable.
Ref validation_status(PyObject* self, PyObject* record) {
    // With no recorded parameters (None or an empty dict), the status is "valid" and no check
    // runs.
    if (!intern({&kValid, &kInvalid})) return {};
    Ref parameters = field_of(record, at::template_parameters);
    if (!parameters) return {};
    const int given = PyObject_IsTrue(parameters.get());
    if (given < 0) return {};
    if (!given) return Ref::borrow(kValid.get());
    // The direct check is used only when the parameters are an exact dict and
    // `validate_template_args` is not overridden. Passing a null `into` makes `missing_variables`
    // stop at the first missing name.
    if (PyDict_CheckExact(parameters.get()) && validate_template_args_of.is_own(self)) {
        // Our own check gives the same answer without building its result.
        const int missing = missing_variables(self, parameters.get(), nullptr);
        if (missing < 0) return {};
        return Ref::borrow(missing ? kInvalid.get() : kValid.get());
    }
    // Otherwise the method's result must unpack into exactly two items, and only the truth of the
    // first counts. For example, `(False, ["x"])` gives "invalid".
    Ref result = validate_template_args_of(self, parameters.get());
    Ref pair[2];
    if (!result || !unpack(result.get(), pair)) return {};
    const int valid = PyObject_IsTrue(pair[0].get());
    if (valid < 0) return {};
    return Ref::borrow(valid ? kValid.get() : kInvalid.get());
}

struct GetComprehensiveMetadataArgs {
    static constexpr Callable callable{
        "get_comprehensive_metadata", Receiver::Self,
        "A TemplateMetadata describing the active instance, or None when the name is not active."};
    Arg<"name", Kind::Str> name;
};

PyObject* get_comprehensive_metadata(PyObject* self, const GetComprehensiveMetadataArgs& args) {
    PyObject* name = args.name;
    Ref record = active_record(self, name);
    // A missing name and a failed lookup both give a null record; `PyErr_Occurred` tells them
    // apart, and only a missing name gives None.
    if (!record) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    Ref events = recorded_events(self, name);
    if (!events && PyErr_Occurred()) return nullptr;
    const int has_events = events ? PyObject_IsTrue(events.get()) : 0;
    if (has_events < 0) return nullptr;
    // The summary is asked for only when the name has a non-empty event list; an instance with no
    // events gets a summary of None.
    Ref summary = has_events ? score_summary_of(self, name) : Ref::borrow(Py_None);
    if (!summary) return nullptr;
    Ref status = validation_status(self, record.get());
    if (!status) return nullptr;

    // The record's own source id and raw template are used when true; otherwise the executor's
    // are.
    Ref source_id = value_or(field_of(record.get(), at::template_source_id),
                             [&] { return Executor.get(self, field::template_source_id); });
    if (!source_id) return nullptr;
    Ref raw_template =
        value_or(field_of(record.get(), at::raw_template), [&] { return Executor.get(self, field::template_content); });
    if (!raw_template) return nullptr;
    // When the record's parameters are None or empty, a new empty dict is made on each call.
    Ref parameters = value_or(field_of(record.get(), at::template_parameters), new_dict);
    if (!parameters) return nullptr;
    Ref dsl_text = field_of(record.get(), at::dsl_text);
    if (!dsl_text) return nullptr;
    Ref activated_at = field_of(record.get(), at::activated_at);
    if (!activated_at) return nullptr;
    Ref created_count = field_of(record.get(), at::created_count);
    if (!created_count) return nullptr;
    Ref all_ids = field_of(record.get(), at::all_ids);
    if (!all_ids) return nullptr;
    // Both counts are lengths: three ids in `all_ids` give a predicate count of 3.
    Ref predicate_count = length(all_ids.get());
    if (!predicate_count) return nullptr;
    Ref start_ids = field_of(record.get(), at::start_ids);
    if (!start_ids) return nullptr;
    Ref start_count = length(start_ids.get());
    if (!start_count) return nullptr;
    Ref variables = Executor.get(self, field::template_vars);
    if (!variables) return nullptr;
    // The executor's variable set is copied, so changing the returned metadata leaves the executor
    // unchanged.
    Ref variables_copy = Ref::steal(PySet_New(variables.get()));
    if (!variables_copy) return nullptr;
    Ref now = clock::now();
    if (!now) return nullptr;
    // The thirteen values are given in TemplateMetadata field order, with the time of description
    // last.
    return records::TemplateMetadata
        .make({name, source_id.get(), raw_template.get(), parameters.get(), dsl_text.get(), activated_at.get(),
               created_count.get(), predicate_count.get(), start_count.get(), summary.get(), variables_copy.get(),
               status.get(), now.get()})
        .release();
}

struct GetAllActiveMetadataArgs {
    static constexpr Callable callable{
        "get_all_active_metadata", Receiver::Self,
        "A map from each active name, in activation order, to its TemplateMetadata."};
};

PyObject* get_all_active_metadata(PyObject* self, const GetAllActiveMetadataArgs&) {
    // Both the listing and each description go through the instance's own methods by name, so
    // overrides of either are used.
    Ref names = list_active_of(self);
    if (!names) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(names.get()));
    if (!iterator) return nullptr;
    Ref result = new_dict();
    if (!result) return nullptr;
    // `PyIter_Next` gives null both at the end and on error; the check after the loop tells the
    // two apart.
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref metadata = comprehensive_metadata_of(self, name.get());
        if (!metadata) return nullptr;
        // An instance deactivated since the listing (by another thread, or a
        // callback while an earlier entry was made) is no longer described.
        if (metadata.get() == Py_None) continue;
        if (PyDict_SetItem(result.get(), name.get(), metadata.get()) < 0) return nullptr;
    }
    return PyErr_Occurred() ? nullptr : result.release();
}

struct GetTemplateDebugInfoArgs {
    static constexpr Callable callable{
        "get_template_debug_info", Receiver::Self,
        "A TemplateDebugInfo for the active instance, or None when the name is not active."};
    Arg<"name", Kind::Str> name;
};

// Unlike the full metadata, the raw length here is the executor's own text and the source id is
// the executor's own, not the record's.
PyObject* get_template_debug_info(PyObject* self, const GetTemplateDebugInfoArgs& args) {
    PyObject* name = args.name;
    Ref record = active_record(self, name);
    if (!record) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    Ref metadata = comprehensive_metadata_of(self, name);
    // None is tested before null, since a null Ref is not None and fails the next test instead.
    if (metadata.get() == Py_None) Py_RETURN_NONE;  // deactivated meanwhile
    if (!metadata) return nullptr;
    // The validation status is read from the metadata just built, so validation runs only once per
    // call.
    Ref status = records::TemplateMetadata.get(metadata.get(), md::validation_status);
    if (!status) return nullptr;
    Ref activated_at = field_of(record.get(), at::activated_at);
    if (!activated_at) return nullptr;
    Ref activated_text = clock::iso_format(activated_at.get());
    if (!activated_text) return nullptr;
    Ref now = clock::now();
    if (!now) return nullptr;
    // The runtime is the seconds from activation to now, e.g. activation at 12:00:00 and a read at
    // 12:00:30 give 30.
    Ref runtime_seconds = clock::seconds_between(activated_at.get(), now.get());
    if (!runtime_seconds) return nullptr;
    Ref all_ids = field_of(record.get(), at::all_ids);
    if (!all_ids) return nullptr;
    Ref predicate_count = length(all_ids.get());
    if (!predicate_count) return nullptr;
    Ref start_ids = field_of(record.get(), at::start_ids);
    if (!start_ids) return nullptr;
    Ref start_count = length(start_ids.get());
    if (!start_count) return nullptr;
    Ref events = recorded_events(self, name);
    if (!events && PyErr_Occurred()) return nullptr;
    // With no event list the count is 0, and `has_events` is then False.
    Ref events_count = events ? length(events.get()) : Ref::steal(PyLong_FromLong(0));
    if (!events_count) return nullptr;
    const bool has_events = PyLong_AsSsize_t(events_count.get()) > 0;
    Ref parameters = value_or(field_of(record.get(), at::template_parameters), new_dict);
    if (!parameters) return nullptr;
    Ref dsl_text = field_of(record.get(), at::dsl_text);
    if (!dsl_text) return nullptr;
    Ref dsl_length = length(dsl_text.get());
    if (!dsl_length) return nullptr;
    Ref content = Executor.get(self, field::template_content);
    if (!content) return nullptr;
    Ref raw_length = length(content.get());
    if (!raw_length) return nullptr;
    Ref source_id = Executor.get(self, field::template_source_id);
    if (!source_id) return nullptr;
    Ref variables = Executor.get(self, field::template_vars);
    if (!variables) return nullptr;
    // Variable names come out as a list in the set's iteration order, which is not sorted.
    Ref variable_list = Ref::steal(PySequence_List(variables.get()));
    if (!variable_list) return nullptr;
    return records::TemplateDebugInfo
        .make({name, source_id.get(), variable_list.get(), status.get(), activated_text.get(), runtime_seconds.get(),
               predicate_count.get(), start_count.get(), events_count.get(), has_events ? Py_True : Py_False,
               parameters.get(), dsl_length.get(), raw_length.get()})
        .release();
}

}  // namespace

// The table is built on the first call and kept for the rest of the program.
std::span<const boundary::Binding> metadata_methods() {
    static const boundary::Binding kMethods[] = {boundary::bind<get_comprehensive_metadata>(),
                                                 boundary::bind<get_all_active_metadata>(),
                                                 boundary::bind<get_template_debug_info>()};
    return kMethods;
}

}  // namespace zz::executor
