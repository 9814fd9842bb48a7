#include "manager/registry.hpp"

#include "executor/executor.hpp"
#include "feed/change_feed.hpp"
#include "feed/commit.hpp"
#include "frame/globals.hpp"
#include "frame/log.hpp"
#include "manager/calls.hpp"
#include "manager/manager.hpp"
#include "templates/template_cache.hpp"

namespace zz::manager {

Ref registry(PyObject* manager) { return Manager.get(manager, field::executors); }

int is_registered(PyObject* manager, PyObject* template_name) {
    Ref reg = registry(manager);
    if (!reg) return -1;
    if (PyDict_CheckExact(reg.get())) return PyDict_Contains(reg.get(), template_name);
    return PySequence_Contains(reg.get(), template_name);
}

int find_executor(PyObject* manager, PyObject* template_name, Ref& out) {
    Ref reg = registry(manager);
    if (!reg) return -1;
    if (PyDict_CheckExact(reg.get())) {
        out = Ref::borrow(PyDict_GetItemWithError(reg.get(), template_name));
        if (out) return 1;
        return PyErr_Occurred() ? -1 : 0;
    }
    const int found = PySequence_Contains(reg.get(), template_name);
    if (found <= 0) return found;
    out = Ref::steal(PyObject_GetItem(reg.get(), template_name));
    return out ? 1 : -1;
}

int holds(PyObject* manager, PyObject* template_name, PyObject* executor) {
    Ref current;
    const int found = find_executor(manager, template_name, current);
    return found <= 0 ? found : current.get() == executor;
}

Ref executors_snapshot(PyObject* manager) {
    Ref reg = registry(manager);
    if (!reg) return {};
    return Ref::steal(PyMapping_Values(reg.get()));
}

Ref get_executor(PyObject* manager, PyObject* template_name) {
    return call_method(manager, op::get_executor, template_name);
}

namespace {

constexpr const char* kCreateFirst =
    "You must explicitly create it first using from_builtin(), from_file(), or from_string().";

}  // namespace

void raise_not_registered(PyObject* template_name) {
    PyErr_Format(PyExc_ValueError, "Template '%U' not found. %s", template_name, kCreateFirst);
}

namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Default;
using boundary::EnvironmentArg;
using boundary::Kind;
using boundary::Receiver;

constexpr const char* kEnvironmentDoc =
    "\n\nWith environment (a jinja2 Environment) the executor parses and renders with that environment; a name "
    "registered with a different environment is refused.";

// Whether the registered executor carries the expected source identifier:
// 1, 0 (its identifier is left in `registered_id`), or -1 with an error set.
int same_source(PyObject* existing, PyObject* expected_id, Ref& registered_id) {
    if (!expected_id) return -1;
    registered_id = executor::Executor.get(existing, executor::field::template_source_id);
    if (!registered_id) return -1;
    return PyObject_RichCompareBool(registered_id.get(), expected_id, Py_EQ);
}

// One registration: how to name its source, judge a registered executor by
// it, and make a new executor from it; `environment` is the caller's Jinja2
// environment, or None.
struct Registration {
    PyObject* environment = Py_None;
    virtual ~Registration() = default;
    virtual Ref expected_id() = 0;
    // Raises the source kind's conflict error.
    virtual void conflict(PyObject* template_name, PyObject* registered_id) = 0;
    virtual Ref make(PyObject* manager) = 0;
};

// The registered executor when it has the same source (and, when one was
// given, the same environment); the conflict error otherwise.
PyObject* settle(PyObject* template_name, Ref existing, Registration& source) {
    Ref expected = source.expected_id();
    Ref registered_id;
    const int same = same_source(existing.get(), expected.get(), registered_id);
    if (same == 0) source.conflict(template_name, registered_id.get());
    if (same <= 0) return nullptr;
    if (source.environment == Py_None) return existing.release();
    Ref environment = executor::Executor.get(existing.get(), executor::field::jinja_env);
    if (!environment) return nullptr;
    if (environment.get() == source.environment) return existing.release();
    PyErr_Format(PyExc_ValueError, "Template '%U' is already registered with a different environment",
                 template_name);
    return nullptr;
}

// Puts the executor into the registry unless the name was taken meanwhile
// (returns what the registry holds under the name).  For an observed
// registry the executor joins the change feed and the observer hears of it;
// a refusal takes it out again.
Ref commit_registration(PyObject* reg, PyObject* template_name, PyObject* executor) {
    const Ref observer = feed::of_registry(reg);
    Ref stored;
    const feed::Step done = feed::commit(
        observer,
        [&] {
            stored = insert_if_absent(reg, template_name, executor);
            if (!stored) return feed::Step::Failed;
            return stored.get() == executor ? feed::Step::Made : feed::Step::Nothing;
        },
        [&] {
            return feed::bind_executor(executor, reg, template_name) &&
                   feed::registered(observer.get(), template_name, executor);
        },
        [&] {
            feed::unbind_executor(executor);
            if (delete_if_same(reg, template_name, executor) < 0) PyErr_Clear();
        });
    if (done == feed::Step::Failed) return {};
    return stored;
}

// Unregisters the executor if the name still maps to it: 1, 0, or -1 with
// an error set.  For an observed registry the observer hears of it first,
// and a refusal keeps the template registered.
int commit_removal(PyObject* reg, PyObject* template_name, PyObject* executor) {
    const Ref observer = feed::of_registry(reg);
    const feed::Step done = feed::commit_told_first(
        observer,
        [&] {
            Ref current = lookup(reg, template_name);
            return feed::made_if(current.get() == executor);
        },
        [&] { return feed::removing(observer.get(), template_name); },
        [&] {
            const int removed = delete_if_same(reg, template_name, executor);
            if (removed < 0) return feed::Step::Failed;
            if (removed == 0) return feed::Step::Nothing;
            if (observer) feed::unbind_executor(executor);
            return feed::Step::Made;
        });
    if (done == feed::Step::Failed) return -1;
    return done == feed::Step::Made;
}

// The common rule of the three registrations.  Making an executor runs
// Python code (Jinja2 compiles), so another thread or a callback may register
// the name meanwhile: the new executor goes in only if the name is still
// free, and a winner is judged like any registered executor.  A registered
// executor is never replaced.
PyObject* register_template(PyObject* self, PyObject* template_name, Registration& source) {
    Ref existing;
    const int found = find_executor(self, template_name, existing);
    if (found < 0) return nullptr;
    if (found > 0) return settle(template_name, std::move(existing), source);
    Ref executor = source.make(self);
    if (!executor) return nullptr;
    Ref reg = registry(self);
    if (!reg) return nullptr;
    Ref stored = commit_registration(reg.get(), template_name, executor.get());
    if (!stored) return nullptr;
    if (stored.get() != executor.get()) return settle(template_name, std::move(stored), source);
    if (log::enabled(log::Level::Info)) {
        // Registered: from here on nothing may fail the call.
        Ref source_id = executor::Executor.get(executor.get(), executor::field::template_source_id);
        if (!source_id) PyErr_Clear();
        log::write(log::Level::Info, "Registered template %r from %s",
                   {template_name, source_id ? source_id.get() : Py_None});
    }
    return executor.release();
}

Interned executor_class_name{"ZeZuvoRuntimeTemplateExecutor"};

// The executor class as the module namespace holds it at the moment of use,
// so that patching "brevant.zezuvo_templates.ZeZuvoRuntimeTemplateExecutor"
// reaches registration.
Ref executor_class() {
    PyObject* key = executor_class_name.get();
    if (key == nullptr) return {};
    PyObject* space = globals::namespace_dict();
    PyObject* cls = space != nullptr ? PyDict_GetItemWithError(space, key) : nullptr;
    if (cls == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return Ref::borrow(cls);
}

// A new executor made by the executor class's factory, always by position;
// a caller's environment goes by keyword, and only when one was given.
Ref make_executor(PyObject* self, Interned& factory, PyObject* environment, PyObject* source,
                  PyObject* extra = nullptr) {
    Ref runtime = Manager.get(self, field::zezuvo_runtime);
    if (!runtime) return {};
    Ref cls = executor_class();
    if (!cls) return {};
    static KeywordNames keyword{"environment"};
    if (environment == Py_None) {
        if (extra != nullptr) return call_method(cls.get(), factory, runtime.get(), source, extra);
        return call_method(cls.get(), factory, runtime.get(), source);
    }
    if (extra != nullptr) return call_method_kw(cls.get(), factory, keyword, runtime.get(), source, extra, environment);
    return call_method_kw(cls.get(), factory, keyword, runtime.get(), source, environment);
}

struct GetItemArgs {
    static constexpr Callable callable{"__getitem__", Receiver::Self,
                                       "Return the executor registered under template_name."};
    Arg<"template_name", Kind::Str> template_name;
};

PyObject* getitem(PyObject* self, const GetItemArgs& args) {
    Ref executor;
    const int found = find_executor(self, args.template_name, executor);
    if (found != 0) return found > 0 ? executor.release() : nullptr;
    Ref reg = registry(self);
    if (!reg) return nullptr;
    Ref names = Ref::steal(PyMapping_Keys(reg.get()));
    if (!names) return nullptr;
    Ref shown = Ref::steal(PyObject_Repr(names.get()));
    if (!shown) return nullptr;
    PyErr_Format(PyExc_ValueError, "Template '%U' not found. %s Available templates: %U", args.template_name.get(),
                 kCreateFirst, shown.get());
    return nullptr;
}

struct ContainsArgs {
    static constexpr Callable callable{"__contains__", Receiver::Self, "Whether template_name is registered."};
    Arg<"template_name", Kind::Str> template_name;
};

PyObject* contains(PyObject* self, const ContainsArgs& args) {
    const int found = is_registered(self, args.template_name);
    return found < 0 ? nullptr : PyBool_FromLong(found);
}

struct GetExecutorArgs {
    static constexpr Callable callable{"_get_executor", Receiver::Self,
                                       "Return the executor registered under template_name."};
    Arg<"template_name", Kind::Str> template_name;
};

PyObject* get_executor_impl(PyObject* self, const GetExecutorArgs& args) {
    Ref executor;
    const int found = find_executor(self, args.template_name, executor);
    if (found == 0) raise_not_registered(args.template_name);
    return found > 0 ? executor.release() : nullptr;
}

Interned dsl_suffix{".dsl"};
Interned empty_text{""};

// The name with every ".dsl" removed.
Ref without_dsl(PyObject* name) {
    if (dsl_suffix.get() == nullptr || empty_text.get() == nullptr) return {};
    return Ref::steal(PyUnicode_Replace(name, dsl_suffix.get(), empty_text.get(), -1));
}

// "algo_flipper.dsl" -> "algo_flipper"; a name not ending in ".dsl" stays as it is.
Ref default_builtin_name(PyObject* builtin_name) {
    if (dsl_suffix.get() == nullptr) return {};
    const Py_ssize_t ends = PyUnicode_Tailmatch(builtin_name, dsl_suffix.get(), 0, PY_SSIZE_T_MAX, 1);
    if (ends < 0) return {};
    return ends ? without_dsl(builtin_name) : Ref::borrow(builtin_name);
}

struct BuiltinRegistration final : Registration {
    PyObject* builtin_name;
    explicit BuiltinRegistration(PyObject* builtin) : builtin_name(builtin) {}

    Ref expected_id() override { return Ref::steal(PyUnicode_FromFormat("builtin:%U", builtin_name)); }
    void conflict(PyObject* template_name, PyObject* registered_id) override {
        PyErr_Format(PyExc_ValueError,
                     "Template name '%S' already exists with source '%S', cannot register builtin '%U' with the "
                     "same name. Use a different template name.",
                     template_name, registered_id, builtin_name);
    }
    Ref make(PyObject* manager) override {
        return make_executor(manager, op::from_builtin, environment, builtin_name);
    }
};

struct FromBuiltinArgs {
    static constexpr Callable callable{
        "from_builtin", Receiver::Self,
        "Register the built-in template builtin_name (a BUILTIN_TEMPLATES key) under template_name, by default the "
        "built-in name without \".dsl\"; return its executor. Registering a name again with the same source "
        "returns the registered executor.",
        kEnvironmentDoc};
    Arg<"builtin_name", Kind::Str> builtin_name;
    Arg<"template_name", Kind::StrOrNone, Default::None> template_name;
    EnvironmentArg environment;
};

PyObject* from_builtin(PyObject* self, const FromBuiltinArgs& args) {
    Ref name =
        args.template_name.is_none() ? default_builtin_name(args.builtin_name) : Ref::borrow(args.template_name);
    if (!name) return nullptr;
    BuiltinRegistration source(args.builtin_name);
    source.environment = args.environment;
    return register_template(self, name.get(), source);
}

// The module's Path(template_path).
Ref make_path(PyObject* template_path) {
    Ref path_type = globals::get(globals::Name::Path);
    if (!path_type) return {};
    return Ref::steal(PyObject_CallOneArg(path_type.get(), template_path));
}

struct FileRegistration final : Registration {
    PyObject* template_path;
    Ref path;  // Path(template_path), made once when first needed
    explicit FileRegistration(PyObject* given) : template_path(given) {}

    Ref expected_id() override {
        if (!path) path = make_path(template_path);
        if (!path) return {};
        return Ref::steal(PyUnicode_FromFormat("file:%S", path.get()));
    }
    void conflict(PyObject* template_name, PyObject* registered_id) override {
        PyErr_Format(PyExc_ValueError,
                     "Template name '%S' already exists with source '%S', cannot register file '%S' with the "
                     "same name. Use a different template name.",
                     template_name, registered_id, template_path);
    }
    Ref make(PyObject* manager) override { return make_executor(manager, op::from_file, environment, template_path); }
};

struct FromFileArgs {
    static constexpr Callable callable{
        "from_file", Receiver::Self,
        "Register the template file at template_path under template_name, by default the file's stem; return its "
        "executor. Registering a name again with the same path returns the registered executor.",
        kEnvironmentDoc};
    Arg<"template_path"> template_path;
    Arg<"template_name", Kind::StrOrNone, Default::None> template_name;
    EnvironmentArg environment;
};

PyObject* from_file(PyObject* self, const FromFileArgs& args) {
    FileRegistration source(args.template_path);
    source.environment = args.environment;
    Ref name = Ref::borrow(args.template_name);
    if (args.template_name.is_none()) {
        source.path = make_path(args.template_path);
        if (!source.path) return nullptr;
        name = Ref::steal(PyObject_GetAttrString(source.path.get(), "stem"));
        if (!name) return nullptr;
    }
    return register_template(self, name.get(), source);
}

// "string:" + the first 12 hex digits of the content's SHA-256.
Ref string_source_id(PyObject* content) {
    Ref digest = templates::hex_digest("sha256", content);
    if (!digest) return {};
    Ref prefix = Ref::steal(PySequence_GetSlice(digest.get(), 0, 12));
    if (!prefix) return {};
    return Ref::steal(PyUnicode_FromFormat("string:%S", prefix.get()));
}

struct StringRegistration final : Registration {
    PyObject* content;
    Ref source_id;  // worked out before anything else, as the content hash
    explicit StringRegistration(PyObject* text) : content(text), source_id(string_source_id(text)) {}

    Ref expected_id() override { return source_id; }
    void conflict(PyObject* template_name, PyObject* registered_id) override {
        PyErr_Format(PyExc_ValueError,
                     "Template name '%U' already exists with source '%S', but expected '%U' for the provided "
                     "content",
                     template_name, registered_id, source_id.get());
    }
    Ref make(PyObject* manager) override {
        return make_executor(manager, op::from_string, environment, content, source_id.get());
    }
};

struct FromStringArgs {
    static constexpr Callable callable{
        "from_string", Receiver::Self,
        "Register template_content under template_name; return its executor. Registering a name again with the "
        "same content returns the registered executor.",
        kEnvironmentDoc};
    Arg<"template_content", Kind::Str> template_content;
    Arg<"template_name", Kind::Str> template_name;
    EnvironmentArg environment;
};

PyObject* from_string(PyObject* self, const FromStringArgs& args) {
    StringRegistration source(args.template_content);
    if (!source.source_id) return nullptr;
    source.environment = args.environment;
    return register_template(self, args.template_name, source);
}

struct GetTemplateNamesArgs {
    static constexpr Callable callable{"get_template_names", Receiver::Self,
                                       "The registered template names, in registration order."};
};

PyObject* get_template_names(PyObject* self, const GetTemplateNamesArgs&) {
    Ref reg = registry(self);
    if (!reg) return nullptr;
    return PyMapping_Keys(reg.get());
}

struct GetAvailableBuiltinNamesArgs {
    static constexpr Callable callable{
        "get_available_builtin_names", Receiver::Self,
        "The default template names of the built-in templates (their names without \".dsl\")."};
};

PyObject* get_available_builtin_names(PyObject*, const GetAvailableBuiltinNamesArgs&) {
    Ref catalogue = globals::get(globals::Name::BUILTIN_TEMPLATES);
    if (!catalogue) return nullptr;
    Ref keys = Ref::steal(PyMapping_Keys(catalogue.get()));
    if (!keys) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        Ref name = without_dsl(PyList_GET_ITEM(keys.get(), i));
        if (!name) return nullptr;
        PyList_SetItem(keys.get(), i, name.release());
    }
    return keys.release();
}

struct ClearTemplateCacheArgs {
    static constexpr Callable callable{
        "clear_template_cache", Receiver::Self,
        "Empty the module-wide compile cache; existing executors keep their compiled templates."};
};

PyObject* clear_template_cache(PyObject*, const ClearTemplateCacheArgs&) {
    Ref cache = globals::get(globals::Name::template_cache);
    if (!cache) return nullptr;
    Ref done = call_method(cache.get(), op::clear);
    if (!done) return nullptr;
    if (log::enabled(log::Level::Info)) log::write(log::Level::Info, "Cleared the template cache", {});
    Py_RETURN_NONE;
}

// The records of an executor's active instances, or None for a foreign
// object in the registry, which is not looked into.
Ref active_records(PyObject* executor) {
    if (!PyObject_TypeCheck(executor, executor::Executor.type())) return Ref::borrow(Py_None);
    Ref table = executor::Executor.get(executor, executor::field::active_templates);
    if (!table) return {};
    return Ref::steal(PyDict_CheckExact(table.get()) ? PyDict_Values(table.get()) : PyMapping_Values(table.get()));
}

// Whether two lists hold the very same objects, in order.
bool same_items(PyObject* a, PyObject* b) {
    if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
        if (PyList_GET_ITEM(a, i) != PyList_GET_ITEM(b, i)) return false;
    }
    return true;
}

// Whether deactivation is done with the executor: it is not ours to look
// into (None), nothing is left, or the last round left the very same.
bool settled(PyObject* left, PyObject* left_before) {
    if (left == Py_None || PyList_GET_SIZE(left) == 0) return true;
    return left_before != nullptr && same_items(left, left_before);
}

// Unregisters the executor if the name still maps to it: True, False, or
// null with an error set.
PyObject* unregister(PyObject* self, PyObject* name, PyObject* executor) {
    Ref reg = registry(self);
    if (!reg) return nullptr;
    const int removed = commit_removal(reg.get(), name, executor);
    if (removed < 0) return nullptr;
    if (removed && log::enabled(log::Level::Info)) log::write(log::Level::Info, "Removed template %r", {name});
    return PyBool_FromLong(removed);
}

struct RemoveTemplateArgs {
    static constexpr Callable callable{
        "remove_template", Receiver::Self,
        "Deactivate every instance of template_name and unregister it; False when it is not registered."};
    Arg<"template_name", Kind::Str> template_name;
};

PyObject* remove_template(PyObject* self, const RemoveTemplateArgs& args) {
    PyObject* name = args.template_name;
    Ref executor;
    const int found = find_executor(self, name, executor);
    if (found <= 0) return found < 0 ? nullptr : Py_NewRef(Py_False);
    // Deactivation runs Python code, so an activation may slip in meanwhile:
    // go round while that happens, then unregister with one check-and-delete.
    // Activations that finish later see the template gone and undo themselves.
    // Instances that deactivation leaves in place go with the executor.
    Ref left_before;
    for (;;) {
        const int held = holds(self, name, executor.get());
        if (held <= 0) return held < 0 ? nullptr : Py_NewRef(Py_False);  // another caller removed it
        if (!call_method(self, op::deactivate_template, name)) return nullptr;
        const int still = holds(self, name, executor.get());
        if (still <= 0) return still < 0 ? nullptr : Py_NewRef(Py_False);
        Ref left = active_records(executor.get());
        if (!left) return nullptr;
        if (settled(left.get(), left_before.get())) return unregister(self, name, executor.get());
        left_before = std::move(left);
    }
}

}  // namespace

std::span<const boundary::Binding> registry_methods() {
    static const boundary::Binding kMethods[] = {
        boundary::bind<getitem>(),            boundary::bind<contains>(),
        boundary::bind<get_executor_impl>(),  boundary::bind<from_builtin>(),
        boundary::bind<from_file>(),          boundary::bind<from_string>(),
        boundary::bind<get_template_names>(), boundary::bind<get_available_builtin_names>(),
        boundary::bind<clear_template_cache>(), boundary::bind<remove_template>(),
    };
    return kMethods;
}

}  // namespace zz::manager
