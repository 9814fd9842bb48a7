// Executor factories and the creation steps that every factory ends in.
#include "executor/executor.hpp"
#include "frame/python.hpp"
#include "frame/globals.hpp"
#include "frame/log.hpp"
#include "templates/environment_cache.hpp"
#include "templates/template_cache.hpp"

namespace zz::executor {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Default;
using boundary::EnvironmentArg;
using boundary::Kind;
using boundary::Receiver;
using globals::Name;

Interned kCreateFromContent{"_create_from_content"};
Interned kPostInit{"__post_init__"};
Interned kCompileTemplate{"_compile_template"};
Interned kExtractTemplateVariables{"_extract_template_variables"};
Interned kGetTemplate{"get_template"};
Interned kParse{"parse"};
Interned kFindUndeclaredVariables{"find_undeclared_variables"};
Interned kZezuvoRuntime{"zezuvoRuntime"};

// cls._create_from_content(runtime, source_id, content), with environment= only when one was given.
PyObject* create_from_content(PyObject* cls, PyObject* runtime, PyObject* source_id, PyObject* content,
                              PyObject* environment) {
    if (environment == Py_None) return call_method(cls, kCreateFromContent, runtime, source_id, content).release();
    static KeywordNames keyword{"environment"};
    // Without an environment the keyword is left out entirely, so the default of
    // `_create_from_content` applies. Otherwise it is passed as `environment=`, after the three
    // positional arguments `runtime`, `source_id` and `content`.
    return call_method_kw(cls, kCreateFromContent, keyword, runtime, source_id, content, environment).release();
}

// This text is appended to the docstrings of the three public factories, as the fourth field of
// their Callable, so each one documents the optional environment the same way.
constexpr const char* kEnvironmentDoc =
    "\n\nWith environment (a jinja2 Environment) the template is parsed and rendered by that environment: its "
    "undefined type, filters, loader and whitespace settings apply.";

// ---- from_builtin -------------------------------------------------------

struct FromBuiltinArgs {
    // A class receiver, so `cls` is the class the factory was called on. Through
    // `_create_from_content` and `new_instance`, a subclass gets an instance of itself.
    static constexpr Callable callable{
        "from_builtin", Receiver::Class,
        "Create an executor for the built-in template of that name (a key of BUILTIN_TEMPLATES).", kEnvironmentDoc};
    Arg<"runtime"> runtime;
    Arg<"template_name", Kind::Str> template_name;
    EnvironmentArg environment;
};

// The name must be in BUILTIN_TEMPLATES, which is read by containment, item access and listing.
// The source id is "builtin:" followed by the name, so a name "alpha" gives "builtin:alpha".
PyObject* from_builtin(PyObject* cls, const FromBuiltinArgs& args) {
    PyObject* name = args.template_name;
    Ref catalogue = globals::get(Name::BUILTIN_TEMPLATES);
    if (!catalogue) return nullptr;
    const int found = PySequence_Contains(catalogue.get(), name);
    // `PySequence_Contains` gives -1 with an error set, 0 for absent and 1 for present; only -1
    // aborts here.
    if (found < 0) return nullptr;
    if (!found) {
        // The error message lists every key joined by ", ", so keys "a" and "b" read "Available:
        // a, b". If a key is not a str, the join fails and its error is raised in place of the
        // ValueError.
        Ref keys = Ref::steal(PySequence_List(catalogue.get()));
        if (!keys) return nullptr;
        Ref separator = Ref::steal(PyUnicode_FromString(", "));
        if (!separator) return nullptr;
        Ref available = Ref::steal(PyUnicode_Join(separator.get(), keys.get()));
        if (!available) return nullptr;
        PyErr_Format(PyExc_ValueError, "Built-in template '%U' not found. Available: %U", name, available.get());
        return nullptr;
    }
    Ref text = Ref::steal(PyObject_GetItem(catalogue.get(), name));
    if (!text) return nullptr;
    Ref source_id = Ref::steal(PyUnicode_FromFormat("builtin:%U", name));
    if (!source_id) return nullptr;
    return create_from_content(cls, args.runtime, source_id.get(), text.get(), args.environment);
}

// ---- from_file ----------------------------------------------------------

// The `open` a Python function of this module would see: the module's own
// name when one is set there, otherwise the builtin.
Ref open_function() {
    // The name is looked up first in the module's own namespace dict, and `builtins.open` is used
    // only when no module-level `open` is set.
    static Interned open_name{"open"};
    PyObject* key = open_name.get();
    if (key == nullptr) return {};
    // `PyDict_GetItemWithError` returns a borrowed value, and null both for a missing key and for
    // an error, so the next line tells the two apart.
    if (PyObject* own = PyDict_GetItemWithError(globals::namespace_dict(), key)) return Ref::borrow(own);
    if (PyErr_Occurred()) return {};
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return {};
    return Ref::steal(PyObject_GetAttr(builtins.get(), key));
}

// with open(path, "r", encoding="utf-8") as f: return f.read()
Ref read_text(PyObject* path) {
    // This does by hand what a `with` statement does: it calls open, then `__enter__` and `read`
    // on the handle, then `__exit__` on the file object. `__exit__` gets either the read error's
    // type, value and traceback, or three Nones.
    Ref open = open_function();
    if (!open) return {};
    Ref mode = Ref::steal(PyUnicode_FromString("r"));
    if (!mode) return {};
    Ref encoding = Ref::steal(PyUnicode_FromString("utf-8"));
    if (!encoding) return {};
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "encoding"));
    if (!kwnames) return {};
    PyObject* open_args[] = {path, mode.get(), encoding.get()};
    // The array holds three values, but nargs is 2: `path` and `mode` are positional, and the last
    // value is passed as the keyword named in `kwnames` (`encoding`).
    Ref file = Ref::steal(PyObject_Vectorcall(open.get(), open_args, 2, kwnames.get()));
    if (!file) return {};
    // The text is read from what `__enter__` returns, but `__exit__` is called on the object
    // `open` returned, as a `with` statement does.
    Ref handle = Ref::steal(PyObject_CallMethod(file.get(), "__enter__", nullptr));
    if (!handle) return {};
    Ref content = Ref::steal(PyObject_CallMethod(handle.get(), "read", nullptr));
    if (!content) {
        // The read error is held while `__exit__` runs with it as type, value and traceback. Its
        // traceback is passed as None when it has none.
        Ref error = take_pending();
        PyObject* error_type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
        Ref tb = Ref::steal(PyException_GetTraceback(error.get()));
        Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "__exit__", "OOO", error_type, error.get(),
                                                    tb ? tb.get() : Py_None));
        // A failure while closing replaces the read error (with it as context);
        // a close that reports "handled" cannot make up the missing text.
        if (!closed) {
            chain_pending(std::move(error));
        } else {
            restore(std::move(error));
        }
        return {};
    }
    // On success `__exit__` gets three Nones. If closing fails, the whole read fails, even though
    // the text was already read.
    Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!closed) return {};
    return content;
}

struct FromFileArgs {
    static constexpr Callable callable{"from_file", Receiver::Class,
                                       "Create an executor for the UTF-8 text of a template file.", kEnvironmentDoc};
    Arg<"runtime"> runtime;
    Arg<"template_path"> template_path;
    EnvironmentArg environment;
};

// `template_path` goes through the module's Path first, so a str or a path object both work.
// Existence is checked before reading, so a missing file raises FileNotFoundError naming
// `str(path)`.
PyObject* from_file(PyObject* cls, const FromFileArgs& args) {
    Ref path_type = globals::get(Name::Path);
    if (!path_type) return nullptr;
    Ref path = Ref::steal(PyObject_CallOneArg(path_type.get(), args.template_path));
    if (!path) return nullptr;
    Ref exists = Ref::steal(PyObject_CallMethod(path.get(), "exists", nullptr));
    if (!exists) return nullptr;
    const int truth = PyObject_IsTrue(exists.get());
    if (truth < 0) return nullptr;
    if (!truth) {
        Ref message = Ref::steal(PyUnicode_FromFormat("Template file not found: %S", path.get()));
        // If the message itself cannot be built, the error from building it stays pending in place
        // of FileNotFoundError.
        if (message) PyErr_SetObject(PyExc_FileNotFoundError, message.get());
        return nullptr;
    }
    Ref content = read_text(path.get());
    if (!content) {
        // Only OSError failures are rewrapped, as an OSError reading "Failed to read template file
        // <path>: <error>" with the original as context. A UnicodeDecodeError from bad UTF-8 is a
        // ValueError, not an OSError, so it passes out unchanged.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return nullptr;
        Ref error = take_pending();
        Ref message =
            Ref::steal(PyUnicode_FromFormat("Failed to read template file %S: %S", path.get(), error.get()));
        raise_with_context(PyExc_OSError, message.get(), std::move(error));
        return nullptr;
    }
    // The source id is "file:" followed by `str(path)` of the Path made above.
    Ref source_id = Ref::steal(PyUnicode_FromFormat("file:%S", path.get()));
    if (!source_id) return nullptr;
    return create_from_content(cls, args.runtime, source_id.get(), content.get(), args.environment);
}

// ---- from_string --------------------------------------------------------

bool blank(PyObject* text) {
    // True for an empty string or one holding only Unicode whitespace. Characters are read in
    // place at the string's own storage width, with no copy made.
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    }
    return true;
}

struct FromStringArgs {
    static constexpr Callable callable{
        "from_string", Receiver::Class,
        "Create an executor for template text; without a source_id the identifier is derived from the text.",
        kEnvironmentDoc};
    Arg<"runtime"> runtime;
    Arg<"template_content", Kind::Str> template_content;
    Arg<"source_id", Kind::StrOrNone, Default::None> source_id;
    EnvironmentArg environment;
};

PyObject* from_string(PyObject* cls, const FromStringArgs& args) {
    PyObject* content = args.template_content;
    // Text that is empty or only whitespace, such as "  \n", raises ValueError before any id is
    // made.
    if (blank(content)) {
        PyErr_SetString(PyExc_ValueError, "Template content cannot be empty");
        return nullptr;
    }
    Ref source_id = Ref::borrow(args.source_id);
    if (args.source_id.is_none()) {
        // Without a `source_id`, the id is "string:" plus the first 12 characters of the MD5 hex
        // digest of the text, e.g. a digest beginning "0123456789abcd" gives
        // "string:0123456789ab". The same text therefore always gets the same id.
        Ref digest = templates::hex_digest("md5", content);
        if (!digest) return nullptr;
        Ref prefix = Ref::steal(PyUnicode_Substring(digest.get(), 0, 12));
        if (!prefix) return nullptr;
        source_id = Ref::steal(PyUnicode_FromFormat("string:%U", prefix.get()));
        if (!source_id) return nullptr;
    }
    return create_from_content(cls, args.runtime, source_id.get(), content, args.environment);
}

// ---- creation -----------------------------------------------------------

// A new instance of cls without __init__, the creation fields set.  A
// caller's environment is the executor's own; otherwise it gets a new one.
Ref new_instance(PyObject* cls, PyObject* runtime, PyObject* source_id, PyObject* content, PyObject* given) {
    // An environment the caller supplies is adopted, which makes `compile_template` compile with
    // it directly. A new environment is not adopted, so it compiles through the module-wide cache.
    Ref environment = given == Py_None ? new_environment() : Ref::borrow(given);
    // Adoption runs only for a caller's environment. A failure either of `new_environment` or of
    // adoption ends creation here.
    if (!environment || (given != Py_None && !templates::adopt_environment(given))) return {};
    // Each executor gets its own active-instance and event maps, so no two executors share them.
    Ref active = Ref::steal(PyDict_New());
    if (!active) return {};
    Ref events = Ref::steal(PyDict_New());
    if (!events) return {};
    // For the exact class, all nine slots are given in the order of the field enum: runtime,
    // source id, environment, loader (None), content, an empty variable set, compiled template
    // (None), active map and events map.
    if (cls == Executor.type_object()) {
        // Every slot is filled before the object can be seen; __post_init__
        // replaces the loader, the variables and the compiled template.
        Ref variables = Ref::steal(PySet_New(nullptr));
        if (!variables) return {};
        return Executor.make({runtime, source_id, environment.get(), Py_None, content, variables.get(), Py_None,
                              active.get(), events.get()});
    }
    // For a subclass, `cls.__new__(cls)` makes the object without running `__init__`. Only six
    // fields are set here; the loader, the variables and the compiled template are left to
    // `__post_init__`.
    Ref obj = Ref::steal(PyObject_CallMethod(cls, "__new__", "O", cls));
    if (!obj) return {};
    const std::pair<std::size_t, PyObject*> values[] = {
        {field::zezuvo_runtime, runtime}, {field::template_source_id, source_id},
        {field::jinja_env, environment.get()}, {field::active_templates, active.get()},
        {field::performance_events, events.get()}, {field::template_content, content},
    };
    for (const auto& [f, value] : values) {
        if (!Executor.set(obj.get(), f, value)) return {};
    }
    return obj;
}

struct CreateFromContentArgs {
    static constexpr Callable callable{"_create_from_content", Receiver::Class,
                                       "Create an executor from template text under a source identifier."};
    Arg<"runtime"> runtime;
    Arg<"source_id", Kind::Str> source_id;
    Arg<"template_content", Kind::Str> template_content;
    EnvironmentArg environment;
};

PyObject* create_from_content_impl(PyObject* cls, const CreateFromContentArgs& args) {
    // Logging must be initialised before any executor is made. The three factories reach this
    // through `cls._create_from_content`.
    if (!log::init()) return nullptr;
    Ref obj = new_instance(cls, args.runtime, args.source_id, args.template_content, args.environment);
    if (!obj) return nullptr;
    // `__post_init__` is called by name on the finished object, after every creation field is set.
    // If it fails, the object is dropped and no executor is returned.
    Ref done = call_method(obj.get(), kPostInit);
    if (!done) return nullptr;
    return obj.release();
}

struct PostInitArgs {
    static constexpr Callable callable{
        "__post_init__", Receiver::Self,
        "Create the DSL loader for the runtime, compile the template and find its variables."};
};

// The steps run in a fixed order: make the loader and store it in `_dsl_loader`, attach the
// runtime to it as `zezuvoRuntime`, compile the template, then collect its variables. The last two
// are called by name on `self`.
PyObject* post_init(PyObject* self, const PostInitArgs&) {
    Ref loader_type = globals::get(Name::ZeZuvoDSLLoader);
    if (!loader_type) return nullptr;
    Ref loader = Ref::steal(PyObject_CallNoArgs(loader_type.get()));
    if (!loader || !Executor.set(self, field::dsl_loader, loader.get())) return nullptr;
    Ref runtime = Executor.get(self, field::zezuvo_runtime);
    PyObject* attr = kZezuvoRuntime.get();
    // A null interned name counts as a failure here, just like a failing `setattr`.
    if (!runtime || attr == nullptr || PyObject_SetAttr(loader.get(), attr, runtime.get()) < 0) return nullptr;
    if (!call_method(self, kCompileTemplate) || !call_method(self, kExtractTemplateVariables)) return nullptr;
    Py_RETURN_NONE;
}

struct CompileTemplateArgs {
    static constexpr Callable callable{"_compile_template", Receiver::Self,
                                       "Fetch the compiled template from the module-wide compile cache."};
};

// A caller's environment compiles the template itself; the default path
// goes through the module-wide cache with the engine's default settings.
PyObject* compile_template(PyObject* self, const CompileTemplateArgs&) {
    Ref environment = Executor.get(self, field::jinja_env);
    if (!environment) return nullptr;
    // `is_adopted` gives -1 with an error set, 0 for an environment this module made, and 1 for
    // one a caller supplied.
    const int own_environment = templates::is_adopted(environment.get());
    if (own_environment < 0) return nullptr;
    Ref content = Executor.get(self, field::template_content);
    if (!content) return nullptr;
    Ref compiled;
    if (own_environment) {
        compiled = templates::compile_with(environment.get(), content.get());
    } else {
        Ref cache = globals::get(Name::template_cache);
        if (!cache) return nullptr;
        Ref source_id = Executor.get(self, field::template_source_id);
        if (!source_id) return nullptr;
        // The cache's `get_template` is handed both the source id and the text.
        compiled = call_method(cache.get(), kGetTemplate, source_id.get(), content.get());
    }
    if (!compiled || !Executor.set(self, field::compiled_template, compiled.get())) return nullptr;
    Py_RETURN_NONE;
}

struct ExtractTemplateVariablesArgs {
    static constexpr Callable callable{"_extract_template_variables", Receiver::Self,
                                       "Find the variables the template reads from its rendering context."};
};

// The text is parsed with the executor's own environment, even when the compiled template came
// from the cache. The module's `meta.find_undeclared_variables` then gives the names the template
// reads without setting them, and they are stored in `_template_vars`.
PyObject* extract_template_variables(PyObject* self, const ExtractTemplateVariablesArgs&) {
    Ref environment = Executor.get(self, field::jinja_env);
    if (!environment) return nullptr;
    Ref content = Executor.get(self, field::template_content);
    if (!content) return nullptr;
    Ref tree = call_method(environment.get(), kParse, content.get());
    if (!tree) return nullptr;
    Ref meta = globals::get(Name::meta);
    if (!meta) return nullptr;
    Ref variables = call_method(meta.get(), kFindUndeclaredVariables, tree.get());
    if (!variables || !Executor.set(self, field::template_vars, variables.get())) return nullptr;
    Py_RETURN_NONE;
}

// Each binding takes its Python name, receiver kind and docstring from its Args struct's
// `callable`. `construction_methods` hands this table out, and `define_executor` attaches it to
// the class.
constexpr boundary::Binding kMethods[] = {
    boundary::bind<from_builtin>(),
    boundary::bind<from_file>(),
    boundary::bind<from_string>(),
    boundary::bind<create_from_content_impl>(),
    boundary::bind<post_init>(),
    boundary::bind<compile_template>(),
    boundary::bind<extract_template_variables>(),
};

}  // namespace

std::span<const boundary::Binding> construction_methods() { return kMethods; }

}  // namespace zz::executor
