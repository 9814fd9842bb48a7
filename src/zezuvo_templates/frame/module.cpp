// Module entry: multi-phase initialisation and the module body.
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "frame/clock.hpp"
#include "frame/globals.hpp"
#include "frame/module_state.hpp"
#include "frame/subsystems.hpp"
#include "ref.hpp"

namespace zz {

// Defined once here; every file reaches it through the extern in module_state.hpp.
ModuleState module_state;

namespace {

using globals::Name;

#ifdef ZZ_READING_CORE
// The reading build (CMakeLists.txt), for machines without the runtime.  It
// is registered under its own name only, so that brevant.zezuvo_templates
// still fails there with the runtime's ModuleNotFoundError, and it binds
// the runtime's names to stand-ins that refuse to load any rule.
constexpr const char* kFullName = "brevant.zezuvo_journal._reading_core";
constexpr const char* kShortName = "_reading_core";
constexpr const char* kRuntimeModule = "_runtime_absent";
constexpr const char* kLoaderModule = "_runtime_absent";
#else
// kFullName is the key placed in sys.modules; kShortName is the module definition's name and the
// one in the re-initialisation error.
constexpr const char* kFullName = "brevant.zezuvo_templates";
constexpr const char* kShortName = "zezuvo_templates";
// These are imported relative to the package (level 1), so they name sibling modules rather than
// top-level ones.
constexpr const char* kRuntimeModule = "zezuvo";
constexpr const char* kLoaderModule = "zezuvo_dsl";
#endif

// Becomes the module's __doc__ through kModuleDef.
const char kModuleDoc[] =
    "ZeZuvo Template System for parameterized DSL generation with performance tracking.\n"
    "\n"
    "Render Jinja2 templates into ZeZuvo rule text, load it into a ZeZuvoRuntime and\n"
    "keep track of what each activation created and how it performs.\n"
    "\n"
    "Single template:\n"
    "    runtime = ZeZuvoRuntime()\n"
    "    executor = ZeZuvoRuntimeTemplateExecutor.from_builtin(runtime, \"algo_flipper.dsl\")\n"
    "    args = create_template_args_for_algo_flipper(\"MNQ\", \"/NQM5\", \"/MNQ\", \"MNQ\", 35,\n"
    "                                                 \"temathma-5x-12x-vwap\", 1)\n"
    "    executor.create_and_activate(\"mnq_fast\", args)\n"
    "    executor.state_update(\"mnq_fast\", {\"profit\": 150.0, \"win\": True})\n"
    "    executor.score_summary(\"mnq_fast\")\n"
    "    executor.deactivate(\"mnq_fast\")\n"
    "\n"
    "Many templates:\n"
    "    manager = ZeZuvoMultiTemplateManager(runtime)\n"
    "    manager.from_builtin(\"algo_flipper.dsl\")          # registered as \"algo_flipper\"\n"
    "    manager.activate(\"algo_flipper\", \"mnq_fast\", args)  # instance \"algo_flipper.mnq_fast\"\n"
    "    manager.state_update(\"algo_flipper\", \"mnq_fast\", {\"profit\": -25.0, \"win\": False})\n"
    "    manager.get_system_health_report()\n"
    "    manager.deactivate_all()\n";

// A name `from <module> import` binds: one the module reads again (a
// globals::Name, remembered as the original) or one it only binds.
struct Imported {
    const char* text;
    // Set only for names the module reads again; its presence routes bind to globals::bind, which
    // remembers the value as the original.
    std::optional<Name> name;

    Imported(Name read_again) : text(globals::text(read_again)), name(read_again) {}
    // Both constructors are implicit, so import_from's brace lists can mix Name values and plain
    // strings such as {"Any", "Literal"}.
    Imported(const char* bound_only) : text(bound_only) {}
};

bool bind(const Imported& imported, PyObject* value) {
    if (imported.name) return globals::bind(*imported.name, value);
    // Names that are only bound go straight into the namespace with no original recorded.
    return PyDict_SetItemString(globals::namespace_dict(), imported.text, value) == 0;
}

// `from <module> import <names>` (level 1: relative to the package), binding each name.
bool import_from(const char* module, int level, std::initializer_list<Imported> names) {
    PyObject* ns = globals::namespace_dict();
    // A non-empty fromlist makes PyImport_ImportModuleLevel return the named module itself rather
    // than its top-level package.
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return false;
    for (const Imported& imported : names) {
        Ref s = Ref::steal(PyUnicode_FromString(imported.text));
        if (!s || PyList_Append(fromlist.get(), s.get()) < 0) return false;
    }
    // The namespace is passed as globals so that the import machinery resolves level-1 imports
    // against this module's package.
    Ref mod = Ref::steal(PyImport_ImportModuleLevel(module, ns, nullptr, fromlist.get(), level));
    if (!mod) return false;
    for (const Imported& imported : names) {
        const char* text = imported.text;
        Ref value = Ref::steal(PyObject_GetAttrString(mod.get(), text));
        if (!value) {
            // Only a missing attribute falls back to sys.modules; any other error from the getattr
            // ends the import.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            // A submodule that is already loaded counts, as for `from x import y`.
            Ref modname = Ref::steal(PyObject_GetAttrString(mod.get(), "__name__"));
            if (!modname) return false;
            // For module a.b and name c, the key looked up in sys.modules is "a.b.c".
            Ref full = Ref::steal(PyUnicode_FromFormat("%U.%s", modname.get(), text));
            if (!full) return false;
            value = Ref::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get()));
            if (!value) {
                if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %s", text);
                return false;
            }
        }
        // Each name is bound as soon as it is found, so a failure part-way leaves the earlier
        // names bound until exec_module's reset.
        if (!bind(imported, value.get())) return false;
    }
    return true;
}

// `import <module>`, the module read again under its own name.
bool import_module(Name name) {
    // With level 0 and no fromlist the result is the top-level module, which is what `import x`
    // binds under x.
    Ref mod =
        Ref::steal(PyImport_ImportModuleLevel(globals::text(name), globals::namespace_dict(), nullptr, nullptr, 0));
    return mod && globals::bind(name, mod.get());
}

bool run_body(PyObject* module) {
    PyObject* ns = PyModule_GetDict(module);
    // The namespace has to be set before any import or define step, since all of them read
    // globals::namespace_dict.
    globals::set_namespace(ns);
    Ref module_name = Ref::steal(PyUnicode_FromString(kFullName));
    // The steps short-circuit in the order of a Python module body: the imports first, clock::init
    // once datetime is bound, then the definitions into ns. The first step that fails stops the
    // rest, and its error stays set.
    return module_name && import_module(Name::hashlib) && import_module(Name::os) && import_module(Name::time) &&
           import_from("dataclasses", 0, {Name::dataclass, Name::field}) &&
           import_from("datetime", 0, {Name::datetime}) && clock::init() &&
           import_from("pathlib", 0, {Name::Path}) && import_from("typing", 0, {"Any", "Literal"}) &&
           import_module(Name::jinja2) &&
           import_from("jinja2", 0, {Name::BaseLoader, Name::Environment, Name::Template, Name::meta}) &&
           import_from(kRuntimeModule, 1, {"ZeZuvoRuntime", "PredicateId"}) &&
           import_from(kLoaderModule, 1, {Name::ZeZuvoDSLLoader}) && records::define_all(ns) &&
           templates::define_template_cache(ns) && executor::define_executor(ns) &&
           templates::define_builtin_templates(ns) && arguments::define_builders(ns, module_name.get()) &&
           manager::define_manager(ns);
}

// Copies spec.<attr> to module.<target>; a missing attribute is skipped.
bool copy_spec_attr(PyObject* spec, PyObject* module, const char* attr, const char* target, bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // With allow_none false a None is skipped, so a spec whose submodule_search_locations is None
    // sets no __path__ at all.
    if (value.get() == Py_None && !allow_none) return true;
    return PyObject_SetAttrString(module, target, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    // The first create records its interpreter, and any later create from another interpreter is
    // refused, because module_state is one object for the whole process.
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (module_state.interpreter_id == -1) {
        module_state.interpreter_id = current;
    } else if (module_state.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A module that already finished loading is handed back as it is; exec_module then sees the
    // same object and returns 0.
    if (module_state.module != nullptr) return Py_NewRef(module_state.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    // PyModule_NewObject gives a bare module, so the spec's loader, origin, parent and search
    // locations are copied across by hand.
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module || !copy_spec_attr(spec, module.get(), "loader", "__loader__", true) ||
        !copy_spec_attr(spec, module.get(), "origin", "__file__", true) ||
        !copy_spec_attr(spec, module.get(), "parent", "__package__", true) ||
        !copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

int exec_module(PyObject* module) {
    // Only a load that ran to the end sets module_state.module; after that, a different module
    // object means a second initialisation, which is refused.
    if (module_state.module != nullptr) {
        if (module == module_state.module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", kShortName);
        return -1;
    }
    // Py_Version holds the major version in its top byte and the minor in the next byte, so 3.12
    // gives 3 and 12. A mismatch with the headers only warns, and fails only when warnings are
    // turned into errors.
    const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (runtime_major != PY_MAJOR_VERSION || runtime_minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, kFullName, "does not match", runtime_major,
                             runtime_minor) < 0) {
            return -1;
        }
    }
    PyObject* modules = PyImport_GetModuleDict();
    Ref full_name = Ref::steal(PyUnicode_FromString(kFullName));
    if (!full_name) return -1;
    // The module goes into sys.modules under kFullName before the body runs, unless an entry is
    // already there, so lookups by that name during the body can find it.
    const int present = PyDict_Contains(modules, full_name.get());
    if (present < 0 || (present == 0 && PyDict_SetItemString(modules, kFullName, module) < 0)) return -1;

    // On failure the originals and the namespace are dropped and module_state.module stays null,
    // so a retried import is not refused.
    if (!run_body(module)) {
        globals::reset();
        return -1;
    }
    // The module keeps a reference of its own here for the life of the process, and this marks the
    // load as done.
    module_state.module = Py_NewRef(module);
    return 0;
}

// Multi-phase initialisation: the interpreter calls create_module, then exec_module on its result.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    // Every commit step relies on the interpreter lock: a free-threaded
    // interpreter turns the GIL on when it imports the module (and warns).
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// m_size is 0: there is no per-module state, and everything lives in module_state.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, kShortName, kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zz

#ifdef ZZ_READING_CORE
// The init function's name has to be PyInit_ followed by the short name the extension is built
// under.
PyMODINIT_FUNC PyInit__reading_core() { return PyModuleDef_Init(&zz::kModuleDef); }
#else
PyMODINIT_FUNC PyInit_zezuvo_templates() { return PyModuleDef_Init(&zz::kModuleDef); }
#endif
