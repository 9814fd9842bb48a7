// brevant.zezuvo_dsl: stand-in for the loader of the predicate rule language.
// It parses rendered rule text and feeds it to whatever object is assigned as
// its runtime, through that object's Python-level create_predicate method
// only, so fakes and the in-memory runtime are interchangeable.
#include <Python.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ref.hpp"

namespace {

using zz::Ref;
using std::string_view;

// ------------------------------------------------------------------- parsing

struct Definition {
    // A view into the caller's UTF-8 text. Every view in Definition and ParseError is valid only
    // while that text lives, which is why load() holds the str for the whole parse.
    string_view name;
    // True for a `flow` block and false for a quoted rule. It picks which kind string create_all
    // passes to create_predicate.
    bool is_flow;
    string_view text;  // rule text without quotes, or flow body without indent
    // Set only by resolve_start, for flows named on the start line; rules never get it.
    bool is_start = false;
};

// The first rejected line. `line` is 1-based because fail adds one, and `text` is that line as
// read, with any trailing carriage return already dropped.
struct ParseError {
    std::size_t line = 0;
    std::string reason;
    string_view text;
};

// Accepts ASCII letters, digits and underscore, not starting with a digit and not empty: "r1" and
// "_x" pass, while "1r", "a-b" and "" fail.
bool is_identifier(string_view s) {
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (s.empty() || !alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// Splits on every occurrence of `sep`; "a" yields {"a"}, "" yields {""}.
std::vector<string_view> split(string_view s, string_view sep) {
    std::vector<string_view> parts;
    // Each match drops the text up to and including `sep`, so `sep` must be non-empty, as it is at
    // every call here. Example: split("a, b", ", ") gives {"a", "b"}.
    for (std::size_t pos; (pos = s.find(sep)) != string_view::npos; s.remove_prefix(pos + sep.size()))
        parts.push_back(s.substr(0, pos));
    parts.push_back(s);
    return parts;
}

// Built by appending: GCC 12 at -O3 flags `"..." + std::string` with a
// false -Wrestrict.
std::string quoted(string_view name, const char* what) {
    // Example: quoted("x", "is already defined") gives 'x' is already defined, which is used as
    // the reason of a parse error.
    std::string s(1, '\'');
    s.append(name).append("' ").append(what);
    return s;
}

// Reads the text line by line into `defs`, in text order, keeping views into the text. One Parser
// serves one parse call, since lines_, index_ and the start state are never reset.
class Parser {
public:
    // Rules and flows in the order they appear; index_ maps each name to its position here.
    std::vector<Definition> defs;
    ParseError error;

    // Returns false and fills `error` on the first line it rejects.
    bool parse(string_view text) {
        // A text that ends in a newline yields one final empty line, which the loop skips.
        lines_ = split(text, "\n");
        for (auto& line : lines_)
            if (line.ends_with('\r')) line.remove_suffix(1);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            string_view line = lines_[i];
            std::size_t first = line.find_first_not_of(' ');
            // Skips blank lines, lines of spaces only, and lines whose first non-space is '#',
            // indented or not.
            if (first == string_view::npos || line[first] == '#') continue;
            // Each parse_* either claims the line (Ok or Failed) or returns NotMine so the next
            // kind is tried. A line that none of them claims is rejected.
            Result r = parse_rule(i);
            if (r == NotMine) r = parse_flow(i);
            if (r == NotMine) r = parse_start(i);
            if (r == NotMine) r = fail(i, "cannot parse");
            if (r == Failed) return false;
        }
        return resolve_start();
    }

private:
    // NotMine: the line is not of the kind a parse_* function handles.
    enum Result { Ok, NotMine, Failed };

    std::vector<string_view> lines_;
    // Keys are views into the text, so rules and flows share one namespace and names are compared
    // without copying.
    std::unordered_map<string_view, std::size_t> index_;  // name -> position in defs
    std::vector<string_view> start_names_;
    // Kept so that resolve_start can report against the start line after the whole text has been
    // read.
    std::size_t start_line_ = 0;
    bool has_start_ = false;

    Result fail(std::size_t i, std::string reason) {
        // Only the first failure is ever recorded, because parse stops as soon as a Failed result
        // comes back.
        error = {i + 1, std::move(reason), lines_[i]};
        return Failed;
    }

    Result define(std::size_t i, string_view name, bool is_flow, string_view text) {
        // Rejects a name already used by a rule or a flow, so each name is created once.
        if (index_.contains(name)) return fail(i, quoted(name, "is already defined"));
        index_.emplace(name, defs.size());
        defs.push_back({name, is_flow, text});
        return Ok;
    }

    Result parse_rule(std::size_t i) {
        string_view line = lines_[i];
        // Example: for r = "if x: y", eq is 1, so the name is "r" and `quoted` starts at the
        // opening quote. Spaces before the name make it fail is_identifier, which gives NotMine.
        std::size_t eq = line.find(" = \"");
        if (eq == string_view::npos || !is_identifier(line.substr(0, eq))) return NotMine;
        string_view quoted = line.substr(eq + 3);
        if (quoted.size() < 2 || !quoted.ends_with('"')) return fail(i, "cannot parse");
        // Strips both quotes; the size check above keeps this in range when only one quote is
        // present.
        string_view text = quoted.substr(1, quoted.size() - 2);
        if (text.find('"') != string_view::npos) return fail(i, "rule text must not contain '\"'");
        // Searching from 3 means ": " must come after the "if " prefix: "if : " passes and "if x"
        // fails.
        if (!text.starts_with("if ") || text.find(": ", 3) == string_view::npos)
            return fail(i, "rule text must start with 'if ' and contain ': '");
        return define(i, line.substr(0, eq), false, text);
    }

    Result parse_flow(std::size_t i) {
        string_view line = lines_[i];
        // Example: "flow main:" (size 10) gives substr(5, 4), which is the name "main".
        if (!line.starts_with("flow ") || !line.ends_with(':')) return NotMine;
        string_view name = line.substr(5, line.size() - 6);
        if (!is_identifier(name)) return fail(i, "cannot parse");
        std::size_t b = i + 1;
        // The body must be the very next line and not blank, so a flow header on the last line
        // fails here.
        if (b == lines_.size() || lines_[b].find_first_not_of(' ') == string_view::npos)
            return fail(i, "flow needs a body line right after it");
        string_view body = lines_[b];
        // Exactly four leading spaces are required. Three or five both fail, and the error is
        // reported on the body line.
        if (!body.starts_with("    ") || body.starts_with("     "))
            return fail(b, "flow body must be indented by exactly four spaces");
        body.remove_prefix(4);
        // A body ending in " -> @" is a chain split on " -> ", so "a -> b -> @" gives a and b. Any
        // other body is split on " | ". The stored text keeps the body as written, arrow included.
        std::vector<string_view> names =
            body.ends_with(" -> @") ? split(body.substr(0, body.size() - 5), " -> ") : split(body, " | ");
        for (string_view n : names) {
            if (!is_identifier(n)) return fail(b, "cannot parse");
            // Names must be defined on earlier lines, so a flow cannot name itself or a later
            // definition.
            if (!index_.contains(n)) return fail(b, quoted(n, "is not defined before this flow"));
        }
        if (define(i, name, true, body) == Failed) return Failed;
        lines_[b] = {};  // consumed: the main loop skips it as an empty line
        return Ok;
    }

    Result parse_start(std::size_t i) {
        string_view line = lines_[i];
        if (!line.starts_with("start:")) return NotMine;
        // A second start line fails even when the first one named no flows.
        if (has_start_) return fail(i, "only one start line is allowed");
        has_start_ = true;
        start_line_ = i;
        string_view rest = line.substr(6);
        // "start:" or "start: " names no flows but still counts as the one start line.
        if (rest.empty() || rest == " ") return Ok;
        if (!rest.starts_with(' ')) return fail(i, "cannot parse");
        // Example: "start: a, b" gives {"a", "b"}. The names are only checked as identifiers here;
        // whether they are flows is resolved after the whole text.
        start_names_ = split(rest.substr(1), ", ");
        for (string_view n : start_names_)
            if (!is_identifier(n)) return fail(i, "cannot parse");
        return Ok;
    }

    // Start names are checked last so the start line may precede its flows.
    bool resolve_start() {
        for (string_view n : start_names_) {
            auto it = index_.find(n);
            // A missing name and a name that belongs to a rule both fail. A name listed twice just
            // marks the same flow again.
            if (it == index_.end() || !defs[it->second].is_flow) {
                fail(start_line_, quoted(n, "on the start line is not a flow"));
                return false;
            }
            defs[it->second].is_start = true;
        }
        return true;
    }
};

// -------------------------------------------------------------------- loader

struct Loader {
    PyObject_HEAD
    PyObject* runtime;
};

Loader* as_loader(PyObject* o) { return reinterpret_cast<Loader*>(o); }

// Starts `runtime` at None, so the getter and load() see None rather than null until something is
// assigned.
PyObject* loader_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) as_loader(self)->runtime = Py_NewRef(Py_None);
    return self;
}

// tp_new ignores its arguments, so any arguments are refused here instead.
int loader_init(PyObject*, PyObject* args, PyObject* kwds) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwds && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "ZeZuvoDSLLoader() takes no arguments");
        return -1;
    }
    return 0;
}

// Visits the type as well, since an instance of a heap type holds a reference to it.
int loader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_loader(self)->runtime);
    return 0;
}

int loader_clear(PyObject* self) {
    Py_CLEAR(as_loader(self)->runtime);
    return 0;
}

void loader_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked before clearing, so the collector never visits an object that is being torn down.
    PyObject_GC_UnTrack(self);
    loader_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* get_runtime(PyObject* self, void*) {
    PyObject* rt = as_loader(self)->runtime;
    return Py_NewRef(rt ? rt : Py_None);  // null only after a GC clear
}

int set_runtime(PyObject* self, PyObject* value, void*) {
    // A null `value` means deletion. Refusing it keeps `runtime` non-null outside a GC clear.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "zezuvoRuntime cannot be deleted; assign None instead");
        return -1;
    }
    PyObject* old = as_loader(self)->runtime;
    // Stores the new reference before dropping the old one, so any code run by releasing the old
    // object already sees the new runtime.
    as_loader(self)->runtime = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
}

// Decodes as strict UTF-8; the views always come from the UTF-8 form of a str.
PyObject* str_of(string_view s) { return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr); }

PyObject* raise_parse_error(const ParseError& e) {
    Ref line = Ref::steal(str_of(e.text));
    if (line)
        PyErr_Format(PyExc_ValueError, "line %zu: %s: '%U'", e.line, e.reason.c_str(), line.get());
    return nullptr;
}

// Calls the runtime's create_predicate once per definition, in text order, with positional (name,
// kind, text, active), and gathers the returned ids in sets, so ids must be hashable. A failure
// part way returns at once, and predicates already created stay in the runtime.
PyObject* create_all(PyObject* self, const std::vector<Definition>& defs, bool activate) {
    // Held across the calls: create_predicate may reassign zezuvoRuntime.
    Ref runtime = Ref::borrow(as_loader(self)->runtime);
    if (!runtime || runtime.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "ZeZuvoDSLLoader.zezuvoRuntime is not set; assign a runtime before load()");
        return nullptr;
    }
    // Looked up only once, so a later reassignment of the runtime does not redirect the remaining
    // calls.
    Ref create = Ref::steal(PyObject_GetAttrString(runtime.get(), "create_predicate"));
    if (!create) return nullptr;
    Ref start = Ref::steal(PySet_New(nullptr));
    Ref all = Ref::steal(PySet_New(nullptr));
    // Kind strings are built once and shared by every call.
    Ref rule_kind = Ref::steal(PyUnicode_FromString("rule"));
    Ref flow_kind = Ref::steal(PyUnicode_FromString("flow"));
    if (!start || !all || !rule_kind || !flow_kind) return nullptr;
    PyObject* active = activate ? Py_True : Py_False;
    for (const Definition& d : defs) {
        Ref name = Ref::steal(str_of(d.name));
        Ref text = name ? Ref::steal(str_of(d.text)) : Ref();
        if (!text) return nullptr;
        PyObject* kind = d.is_flow ? flow_kind.get() : rule_kind.get();
        Ref id = Ref::steal(PyObject_CallFunctionObjArgs(create.get(), name.get(), kind, text.get(), active, nullptr));
        if (!id || PySet_Add(all.get(), id.get()) < 0) return nullptr;
        // A start id goes into both sets.
        if (d.is_start && PySet_Add(start.get(), id.get()) < 0) return nullptr;
    }
    // The count is defs.size(), which equals the number of calls made, since any failed call
    // returns earlier. The O format adds its own references to the sets.
    return Py_BuildValue("(nOO)", static_cast<Py_ssize_t>(defs.size()), start.get(), all.get());
}

// Parses the whole text first, so a parse error creates nothing; only then are the definitions
// handed to create_all.
PyObject* loader_load(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"dsl_text", "activate", nullptr};
    PyObject* text;
    PyObject* activate_obj = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|O:load", const_cast<char**>(kwlist), &text, &activate_obj))
        return nullptr;
    // Takes the truth value of any object; this may run Python code and can fail.
    int activate = PyObject_IsTrue(activate_obj);
    if (activate < 0) return nullptr;
    Py_ssize_t size;
    // Fails for a str that cannot be encoded as UTF-8, such as one with lone surrogates.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) return nullptr;
    // Keeps `utf8` (owned by the str) valid while the parser's views use it.
    Ref keep = Ref::borrow(text);
    // The parser's containers and strings may throw std::bad_alloc, which must not cross into the
    // interpreter, so it is turned into MemoryError.
    try {
        Parser parser;
        if (!parser.parse(string_view(utf8, static_cast<std::size_t>(size)))) return raise_parse_error(parser.error);
        return create_all(self, parser.defs, activate != 0);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyMethodDef loader_methods[] = {
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loader_load)), METH_VARARGS | METH_KEYWORDS,
     "load($self, /, dsl_text, activate=True)\n--\n\n"
     "Return (created_count, start_ids, all_ids).  Parse the whole text, then create one predicate per rule and flow in text order.\n"
     "Raises ValueError naming the line when the text cannot be parsed; nothing is created then."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef loader_getset[] = {
    {"zezuvoRuntime", get_runtime, set_runtime, "Runtime that load() creates predicates in (None until set).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot loader_slots[] = {
    {Py_tp_doc, const_cast<char*>("ZeZuvoDSLLoader()\n--\n\nLoads rule-language text into zezuvoRuntime.")},
    {Py_tp_new, reinterpret_cast<void*>(loader_new)},
    {Py_tp_init, reinterpret_cast<void*>(loader_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(loader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(loader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(loader_clear)},
    {Py_tp_methods, loader_methods},
    {Py_tp_getset, loader_getset},
    {0, nullptr},
};

PyType_Spec loader_spec = {
    "brevant.zezuvo_dsl.ZeZuvoDSLLoader",
    sizeof(Loader),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    loader_slots,
};

// -------------------------------------------------------------------- module

int module_exec(PyObject* module) {
    // The module takes its own reference to the type, so this one is dropped on return.
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &loader_spec, nullptr));
    return type && PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) == 0 ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#ifdef Py_mod_gil
    // Written for the interpreter lock, like the module it stands beside.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// State size 0: the module keeps no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "brevant.zezuvo_dsl",
    "Stand-in for the ZeZuvo rule-language loader, for tests and demos only (distribution\n"
    "brevant-zezuvo-standin).  In production the real runtime provides this module.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Multi-phase init: module_exec creates the type for each module object.
PyMODINIT_FUNC PyInit_zezuvo_dsl(void) { return PyModuleDef_Init(&module_def); }
