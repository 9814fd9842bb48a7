// Activation lifecycle: loading rendered text into the runtime under an
// instance name, and removing what it created.  The loader and the runtime
// are caller code that may call back into this executor, so every table is
// read again after such a call and iterated only through snapshots.
#include "executor/executor.hpp"
#include "feed/change_feed.hpp"
#include "feed/commit.hpp"
#include "frame/python.hpp"
#include "frame/clock.hpp"
#include "frame/log.hpp"
#include "frame/module_state.hpp"
#include "records/records.hpp"

#include <memory>
#include <unordered_map>

namespace zz::executor {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Default;
using boundary::Kind;
using boundary::Receiver;
namespace at = records::active_template;
namespace ats = records::active_template_summary;

Interned kLoad{"load"};
Interned kRemove{"remove"};
Interned kActivate{"activate"};
Interned kDeactivate{"deactivate"};
Interned kPopulateTemplate{"populate_template"};
KeywordNames kLoadKeywords{"activate"};
KeywordNames kActivateKeywords{"enable", "template_parameters"};

Ref active_templates(PyObject* self) { return Executor.get(self, field::active_templates); }

// Fails with the duplicate-name error when `name` is a key of the table.
bool ensure_inactive(PyObject* table, PyObject* name) {
    Ref existing = lookup(table, name);
    if (existing) {
        PyErr_Format(PyExc_ValueError, "Template '%U' is already active", name);
        return false;
    }
    return !PyErr_Occurred();
}

// Logs the pending error of the runtime's remove(id); it stays pending.
void warn_removal_failed(PyObject* id, PyObject* name) {
    if (!log::enabled(log::Level::Warning)) return;
    Ref error = take_pending();
    log::write(log::Level::Warning, "Runtime could not remove predicate %r of instance %r: %r",
               {id, name, error ? error.get() : Py_None});
    restore(std::move(error));
}

// Removes from the runtime the ids that an activation loaded but could not
// record, so that no predicate stays live without a record.  Every id is
// tried; the first failure is handed back (null when all went well).
Ref unload(PyObject* self, PyObject* name, PyObject* all_ids) {
    Ref runtime = Executor.get(self, field::zezuvo_runtime);
    if (!runtime) return take_pending();
    Ref ids = Ref::steal(PySequence_List(all_ids));
    if (!ids) return take_pending();
    Ref first_failure;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
        if (!call_method(runtime.get(), kRemove, PyList_GET_ITEM(ids.get(), i))) {
            warn_removal_failed(PyList_GET_ITEM(ids.get(), i), name);
            Ref failure = take_pending();
            if (!first_failure) first_failure = std::move(failure);
        }
    }
    return first_failure;
}

// Whose map activate is given as template_parameters: a caller's, which the
// record must not share, or the copy create_and_activate made for it.
enum class Parameters : bool { Callers, Own };

// The parameters the record keeps: its own shallow copy of a caller's map.
Ref recorded_parameters(PyObject* given, Parameters whose) {
    if (given == Py_None || whose == Parameters::Own) return Ref::borrow(given);
    return Ref::steal(PyDict_Copy(given));
}

// Records the loaded instance unless the name became active meanwhile (the
// loader or runtime ran Python code, so another thread or a callback may
// have activated it): one insert-if-absent decides.  `record` is what went in.
bool record_instance(PyObject* self, PyObject* name, PyObject* dsl_text, PyObject* parameters, Ref (&values)[3],
                     Ref& record) {
    Ref activated_at = clock::now();
    if (!activated_at) return false;
    Ref content = Executor.get(self, field::template_content);
    if (!content) return false;
    Ref source_id = Executor.get(self, field::template_source_id);
    if (!source_id) return false;
    record = records::ActiveTemplate.make({name, dsl_text, values[0].get(), values[1].get(), values[2].get(),
                                           activated_at.get(), content.get(), parameters, source_id.get()});
    if (!record) return false;
    Ref table = active_templates(self);
    if (!table) return false;
    Ref stored = insert_if_absent(table.get(), name, record.get());
    if (!stored) return false;
    if (stored.get() == record.get()) return true;
    PyErr_Format(PyExc_ValueError, "Template '%U' is already active", name);
    return false;
}

// Records the instance and, for an executor bound to the change feed, tells
// its observer; a refusal forgets the record again.
bool commit_instance(PyObject* self, PyObject* name, PyObject* dsl_text, PyObject* parameters, PyObject* enable,
                     Ref (&values)[3]) {
    Ref record;
    const feed::Listener to = feed::of_executor(self);
    const feed::Step done = feed::commit(
        to,
        [&] { return feed::made_if(record_instance(self, name, dsl_text, parameters, values, record)); },
        [&] { return feed::activated(to, name, record.get(), enable); },
        [&] {
            Ref table = active_templates(self);
            if (!table || delete_if_same(table.get(), name, record.get()) < 0) PyErr_Clear();
        });
    return done == feed::Step::Made;
}

struct ActivateArgs {
    static constexpr Callable callable{"activate", Receiver::Self,
                                       "Load dsl_text into the runtime as the instance `name` and record what it "
                                       "created.\n\nReturns the loader's (created_count, start_ids, all_ids)."};
    Arg<"name", Kind::Str> name;
    Arg<"dsl_text", Kind::Str> dsl_text;
    Arg<"enable", Kind::Bool, Default::True> enable;
    Arg<"template_parameters", Kind::DictOrNone, Default::None> template_parameters;
};

PyObject* activate(PyObject* self, const ActivateArgs& args, Parameters whose) {
    PyObject* name = args.name;
    PyObject* dsl_text = args.dsl_text;
    Ref parameters = recorded_parameters(args.template_parameters, whose);
    if (!parameters) return nullptr;
    Ref table = active_templates(self);
    if (!table || !ensure_inactive(table.get(), name)) return nullptr;
    Ref loader = Executor.get(self, field::dsl_loader);
    if (!loader) return nullptr;
    Ref loaded = call_method_kw(loader.get(), kLoad, kLoadKeywords, dsl_text, args.enable.get());
    if (!loaded) return refuse_activation(self, name, Refusal::Loader);
    Ref values[3];
    if (!unpack(loaded.get(), values)) return nullptr;
    if (!commit_instance(self, name, dsl_text, parameters.get(), args.enable, values)) {
        // What this call loaded has no record: take it out again, and keep
        // the reason the record could not be made as the error.
        Ref reason = take_pending();
        Ref removal_failure = unload(self, name, values[2].get());
        if (log::enabled(log::Level::Warning)) {
            log::write(log::Level::Warning, "Activation of %r rolled back, what it loaded taken out again: %r",
                       {name, reason ? reason.get() : Py_None});
        }
        restore(std::move(reason));
        chain_pending(std::move(removal_failure));
        return nullptr;
    }
    if (log::enabled(log::Level::Info)) {
        // The instance is recorded: from here on nothing may fail the call.
        Ref start_count = length(values[1].get());
        if (!start_count) PyErr_Clear();
        log::write(log::Level::Info, "Activated instance %r: %s predicates created, %s to start",
                   {name, values[0].get(), start_count ? start_count.get() : Py_None});
    }
    if (log::enabled(log::Level::Debug)) log::write(log::Level::Debug, "Rule text of %r:\n%s", {name, dsl_text});
    return PyTuple_Pack(3, values[0].get(), values[1].get(), values[2].get());
}

// activate as Python calls it: a map passed in is the caller's.
PyObject* activate_callers(PyObject* self, const ActivateArgs& args) {
    return activate(self, args, Parameters::Callers);
}

struct DeactivateArgs {
    static constexpr Callable callable{
        "deactivate", Receiver::Self,
        "Remove every predicate of the instance from the runtime and forget it; False if it was not active."};
    Arg<"name", Kind::Str> name;
};

// Deactivations under way or failed half-way, by instance record (held, so
// that its address names it alone): the ids whose removal the runtime
// confirmed.  A retry, or another deactivation of the instance that the
// runtime's remove() let in (a callback, another thread), does not ask for
// them again, whatever the runtime answers for an id it no longer has; and
// an error from removing an id that such a call confirmed removed meanwhile
// is no failure.  The first call to go through every id forgets the entry;
// a call still under way keeps its share of it.  The table is kept in the
// module's state (frame/module_state.hpp).
struct Removal {
    Ref record;
    Ref removed;  // set of ids
};

}  // namespace

struct Removals : std::unordered_map<PyObject*, std::shared_ptr<Removal>> {};

namespace {

Removals& removals() {
    Removals*& table = module_state.removals;
    if (table == nullptr) table = new Removals();
    return *table;
}

// The record's progress: the one kept, or a new one with no id removed.
std::shared_ptr<Removal> progress_of(PyObject* record) {
    auto kept = removals().find(record);
    if (kept != removals().end()) return kept->second;
    Ref removed = Ref::steal(PySet_New(nullptr));
    if (!removed) return nullptr;
    auto fresh = std::make_shared<Removal>(Removal{Ref::borrow(record), std::move(removed)});
    // Making the set may have run a finalizer that deactivated the record: keep the first.
    return removals().try_emplace(record, std::move(fresh)).first->second;
}

// Forgets the record's progress once every id is removed.  The caller's
// share outlives this, so no Python code runs while the table changes.
void forget_progress(const Removal& removal) {
    auto kept = removals().find(removal.record.get());
    if (kept != removals().end() && kept->second.get() == &removal) removals().erase(kept);
}

// Clears the pending error when it is an ordinary one (an Exception, not an
// interrupt or an exit) and says so.
bool clear_if_ordinary() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// Whether the runtime confirmed the id removed; -1 with an error set.  An
// id that cannot be looked up (unhashable) never is: it is asked for.
int confirmed(PyObject* removed, PyObject* id) {
    const int found = PySet_Contains(removed, id);
    if (found >= 0) return found;
    return clear_if_ordinary() ? 0 : -1;
}

// Notes the id removed.  A set that cannot take it only means that a retry
// asks for it again.
bool note_removed(PyObject* removed, PyObject* id) {
    if (PySet_Add(removed, id) == 0) return true;
    return clear_if_ordinary();
}

// Asks the runtime to remove the id; false with the error set.  Its failure
// is none when a deactivation let in meanwhile (by remove() or by logging
// the failure) confirmed the id removed, and the failure is an ordinary one.
bool remove_id(PyObject* runtime, PyObject* id, PyObject* name, PyObject* removed) {
    if (call_method(runtime, kRemove, id)) return note_removed(removed, id);
    warn_removal_failed(id, name);
    Ref error = take_pending();
    const int done = confirmed(removed, id);
    if (done < 0) return false;
    if (done > 0 && PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) return true;
    restore(std::move(error));
    return false;
}

// Asks the runtime to remove each id not confirmed removed yet; false, with
// the error set, at the first failure.
bool remove_remaining(PyObject* runtime, PyObject* ids, PyObject* name, PyObject* removed) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids); ++i) {
        PyObject* id = PyList_GET_ITEM(ids, i);
        const int done = confirmed(removed, id);
        if (done < 0) return false;
        if (done == 0 && !remove_id(runtime, id, name, removed)) return false;
    }
    return true;
}

// The record of the active instance, or null (an error set, or not).
Ref active_record(PyObject* self, PyObject* name) {
    Ref table = active_templates(self);
    if (!table) return {};
    return lookup(table.get(), name);
}

// The instance's record, once the change feed's observer (when the
// executor is bound) heard that it goes; null without an error when the
// name is not active.  The record is looked up again under the feed lock,
// so the notice cannot follow a later activation of the name.
Ref record_to_deactivate(PyObject* self, PyObject* name) {
    Ref record = active_record(self, name);
    if (!record) return {};
    const feed::Listener to = feed::of_executor(self);
    const feed::Step told = feed::commit_told_first(
        to,
        [&] {
            record = active_record(self, name);
            return feed::made_if(bool(record));
        },
        [&] { return feed::deactivating(to, name); },
        [] { return feed::Step::Made; });  // the runtime removes the predicates afterwards, unlocked
    if (told != feed::Step::Made) return {};
    return record;
}

PyObject* deactivate(PyObject* self, const DeactivateArgs& args) {
    PyObject* name = args.name;
    Ref record = record_to_deactivate(self, name);
    if (!record) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_False);
    Ref all_ids = records::ActiveTemplate.get(record.get(), at::all_ids);
    if (!all_ids) return nullptr;
    Ref ids = Ref::steal(PySequence_List(all_ids.get()));
    if (!ids) return nullptr;
    Ref runtime = Executor.get(self, field::zezuvo_runtime);
    if (!runtime) return nullptr;
    const std::shared_ptr<Removal> removal = progress_of(record.get());
    if (!removal) return nullptr;
    // A failure keeps the progress, so that a retry starts where this call stopped.
    if (!remove_remaining(runtime.get(), ids.get(), name, removal->removed.get())) return nullptr;
    forget_progress(*removal);
    // remove() may have deactivated the name already, or even activated it
    // anew: forget only the instance whose ids were removed here.
    Ref table = active_templates(self);
    if (!table) return nullptr;
    const int deleted = delete_if_same(table.get(), name, record.get());
    if (deleted < 0) return nullptr;
    if (deleted && log::enabled(log::Level::Info)) {
        Ref removed = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(ids.get())));
        if (!removed) PyErr_Clear();
        log::write(log::Level::Info, "Deactivated instance %r: %s predicates removed",
                   {name, removed ? removed.get() : Py_None});
    }
    return Py_NewRef(Py_True);
}

struct ListActiveArgs {
    static constexpr Callable callable{"list_active", Receiver::Self,
                                       "The active instance names, in activation order."};
};

PyObject* list_active(PyObject* self, const ListActiveArgs&) {
    Ref table = active_templates(self);
    if (!table) return nullptr;
    return keys(table.get()).release();
}

struct GetActiveInfoArgs {
    static constexpr Callable callable{"get_active_info", Receiver::Self,
                                       "The ActiveTemplate recorded for the name, or None."};
    Arg<"name", Kind::Str> name;
};

PyObject* get_active_info(PyObject* self, const GetActiveInfoArgs& args) {
    Ref table = active_templates(self);
    if (!table) return nullptr;
    Ref record = lookup(table.get(), args.name);
    if (!record) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    return record.release();
}

struct DeactivateAllArgs {
    static constexpr Callable callable{"deactivate_all", Receiver::Self,
                                       "Deactivate every instance; returns how many were deactivated."};
};

PyObject* deactivate_all(PyObject* self, const DeactivateAllArgs&) {
    Ref table = active_templates(self);
    if (!table) return nullptr;
    Ref names = keys(table.get());
    if (!names) return nullptr;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        Ref done = call_method(self, kDeactivate, PyList_GET_ITEM(names.get(), i));
        if (!done) return nullptr;
        const int truth = PyObject_IsTrue(done.get());
        if (truth < 0) return nullptr;
        count += truth;
    }
    return PyLong_FromSsize_t(count);
}

struct GetActiveSummaryArgs {
    static constexpr Callable callable{
        "get_active_summary", Receiver::Self,
        "A map from each active name, in activation order, to its ActiveTemplateSummary."};
};

PyObject* get_active_summary(PyObject* self, const GetActiveSummaryArgs&) {
    Ref table = active_templates(self);
    if (!table) return nullptr;
    Ref items = Ref::steal(PyMapping_Items(table.get()));
    if (!items) return nullptr;
    Ref summary = Ref::steal(PyDict_New());
    if (!summary) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref pair[2];
        if (!unpack(PyList_GET_ITEM(items.get(), i), pair)) return nullptr;
        PyObject* record = pair[1].get();
        Ref activated_at = records::ActiveTemplate.get(record, at::activated_at);
        if (!activated_at) return nullptr;
        Ref created_count = records::ActiveTemplate.get(record, at::created_count);
        if (!created_count) return nullptr;
        Ref all_ids = records::ActiveTemplate.get(record, at::all_ids);
        if (!all_ids) return nullptr;
        Ref predicate_count = length(all_ids.get());
        if (!predicate_count) return nullptr;
        Ref start_ids = records::ActiveTemplate.get(record, at::start_ids);
        if (!start_ids) return nullptr;
        Ref start_count = length(start_ids.get());
        if (!start_count) return nullptr;
        Ref entry = records::ActiveTemplateSummary.make(
            {activated_at.get(), created_count.get(), predicate_count.get(), start_count.get()});
        if (!entry || PyDict_SetItem(summary.get(), pair[0].get(), entry.get()) < 0) return nullptr;
    }
    return summary.release();
}

struct CreateAndActivateArgs {
    static constexpr Callable callable{
        "create_and_activate", Receiver::Self,
        "Render the template with template_args and activate the result as the instance `name`."};
    Arg<"name", Kind::Str> name;
    Arg<"template_args", Kind::Dict> template_args;
    Arg<"enable", Kind::Bool, Default::True> enable;
};

boundary::OwnMethod activate_of{"activate"};

PyObject* create_and_activate(PyObject* self, const CreateAndActivateArgs& args) {
    // The instance keeps its own copy: a caller reusing one map for several
    // activations must not rewrite what earlier instances recorded.
    Ref parameters = Ref::steal(PyDict_Copy(args.template_args));
    if (!parameters) return nullptr;
    Ref dsl_text = call_method(self, kPopulateTemplate, parameters.get());
    if (!dsl_text) return refuse_activation(self, args.name, Refusal::Rendering);
    if (!activate_of.is_own(self)) {
        // An override or a patch of activate gets the copy as a caller's map.
        return call_method_kw(self, kActivate, kActivateKeywords, args.name.get(), dsl_text.get(), args.enable.get(),
                              parameters.get())
            .release();
    }
    // Our own activate, called directly, records the copy made here without
    // copying it again.  It checks its arguments as a call would: a patched
    // populate_template may have returned anything.
    PyObject* const stack[] = {args.name, dsl_text.get(), args.enable, parameters.get()};
    boundary::Parsed<ActivateArgs> call;
    if (!call.parse(stack, std::size(stack), nullptr)) return nullptr;
    return activate(self, call.args(), Parameters::Own);
}

}  // namespace

std::span<const boundary::Binding> activation_methods() {
    static const boundary::Binding kMethods[] = {
        boundary::bind<activate_callers>(), boundary::bind<deactivate>(),         boundary::bind<list_active>(),
        boundary::bind<get_active_info>(),  boundary::bind<deactivate_all>(),     boundary::bind<get_active_summary>(),
        boundary::bind<create_and_activate>()};
    return kMethods;
}

}  // namespace zz::executor
