/*
 * Turns each declared Signature into a working Python callable: make_def builds a PyMethodDef
 * whose docstring carries the text signature, attach and make_function wrap it in a descriptor or
 * function, and parse is what every generated entry point runs to fill one slot per parameter.
 * parse fills positional slots, then keyword slots, then defaults, rejects unknown or duplicated
 * keywords, and only then runs all conversions followed by all exact-type tests. Method
 * definitions, docstrings and the records of attached Self methods live in module_state, and
 * OwnMethod reads those records to skip the attribute lookup for its own classes.
 */
#include "frame/boundary.hpp"

#include <algorithm>
#include <string>

#include "frame/globals.hpp"
#include "frame/module_state.hpp"

namespace zz::boundary {
namespace {

// Counts parameters without a default, keyword-only ones included; raise_count compares it with
// the positional count to choose between "exactly" and "at least".
std::size_t required_count(const Signature& s) {
    std::size_t n = 0;
    for (const Param& p : s.params) n += p.def == Default::Required;
    return n;
}

// Keyword-only parameters come last and take no part in positional counts.
std::size_t positional_count(const Signature& s) {
    std::size_t n = 0;
    for (const Param& p : s.params) n += !p.keyword_only;
    return n;
}

Py_ssize_t receiver_count(const Signature& s) { return s.callable.receiver == Receiver::None ? 0 : 1; }

// Counts the receiver among the arguments in both numbers: for activate($self, name, enable=True),
// three positional arguments give "takes at most 3 positional arguments (4 given)", and none give
// "takes at least 2 positional arguments (1 given)". For a missing argument, `given` is the index
// of the first unfilled parameter.
void raise_count(const Signature& s, bool too_many, Py_ssize_t given) {
    const Py_ssize_t all = static_cast<Py_ssize_t>(positional_count(s));
    const Py_ssize_t required = static_cast<Py_ssize_t>(required_count(s));
    const bool exact = all == required;
    const char* how = exact ? "exactly" : (too_many ? "at most" : "at least");
    const Py_ssize_t n = (too_many ? all : required) + receiver_count(s);
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)", s.callable.name, how, n,
                 n == 1 ? "" : "s", given + receiver_count(s));
}

// The boundary's incorrect-type TypeError.
void raise_incorrect_type(const char* parameter, const char* expected, PyObject* value) {
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    // When the type name cannot be read, its own error stays pending and no TypeError is
    // formatted.
    if (!type_name) return;
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %U)", parameter, expected,
                 type_name.get());
}

// Returns a new reference; parse calls this only for parameters that have a default, so Required
// never reaches it, and a failed Text allocation yields null with an error set.
PyObject* default_value(const Param& p) {
    switch (p.def) {
    case Default::None: return Py_NewRef(Py_None);
    case Default::True: return Py_NewRef(Py_True);
    case Default::Text: return PyUnicode_FromString(p.text);
    case Default::Required: break;
    }
    return nullptr;
}

// What float() converts: __float__ or __index__ (__int__ alone is no floating-point number).
bool converts_to_float(PyObject* v) {
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    return nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
}

// Integer conversion: exact int kept, other numbers truncated toward zero.
Ref to_int(PyObject* v, const Param& p) {
    // An exact int is kept as the same object, while a bool or other int subclass becomes a plain
    // int through int().
    if (PyLong_CheckExact(v)) return Ref::borrow(v);
    if (PyLong_Check(v) || PyFloat_Check(v)) return Ref::steal(PyNumber_Long(v));
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    if (nb != nullptr && (nb->nb_int != nullptr || nb->nb_index != nullptr)) return Ref::steal(PyNumber_Long(v));
    // An object with only __float__ goes through float() and then int(), so 2.7 becomes 2 and -2.7
    // becomes -2, as for a float.
    if (nb != nullptr && nb->nb_float != nullptr) {
        Ref f = Ref::steal(PyNumber_Float(v));
        if (!f) return {};
        return Ref::steal(PyNumber_Long(f.get()));
    }
    raise_incorrect_type(p.name, "int", v);
    return {};
}

// Floating-point conversion: exact float kept, ints and other numbers converted.
Ref to_float(PyObject* v, const Param& p) {
    if (PyFloat_CheckExact(v)) return Ref::borrow(v);
    // Any int, bool included, goes through a C double: True gives 1.0, and an int too large for a
    // double leaves OverflowError pending, which the -1.0 check catches.
    if (PyLong_Check(v)) {
        const double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return {};
        return Ref::steal(PyFloat_FromDouble(d));
    }
    if (PyFloat_Check(v) || converts_to_float(v)) return Ref::steal(PyNumber_Float(v));
    raise_incorrect_type(p.name, "float", v);
    return {};
}

// Replaces the slot with the converted value. None is left as is for the OrNone kinds, and Bool
// slots become the Py_True or Py_False singletons, which Arg::flag compares by identity. A failing
// __bool__ makes PyObject_IsTrue return -1 and the call fail.
bool convert(const Param& p, Ref& value) {
    PyObject* v = value.get();
    const bool none = v == Py_None;
    switch (p.kind) {
    case Kind::IntOrNone:
        if (none) return true;
        [[fallthrough]];
    case Kind::Int: value = to_int(v, p); return bool(value);
    case Kind::FloatOrNone:
        if (none) return true;
        [[fallthrough]];
    case Kind::Float: value = to_float(v, p); return bool(value);
    case Kind::Bool: {
        const int truth = PyObject_IsTrue(v);
        if (truth < 0) return false;
        value = Ref::borrow(truth ? Py_True : Py_False);
        return true;
    }
    default: return true;
    }
}

// Tests exact types only, so a str or dict subclass is refused with the boundary's TypeError.
bool type_test(const Param& p, PyObject* v) {
    switch (p.kind) {
    case Kind::StrOrNone:
        if (v == Py_None) return true;
        [[fallthrough]];
    case Kind::Str:
        if (PyUnicode_CheckExact(v)) return true;
        raise_incorrect_type(p.name, "str", v);
        return false;
    case Kind::DictOrNone:
        if (v == Py_None) return true;
        [[fallthrough]];
    case Kind::Dict:
        if (PyDict_CheckExact(v)) return true;
        raise_incorrect_type(p.name, "dict", v);
        return false;
    case Kind::EnvironmentOrNone: {
        if (v == Py_None) return true;
        // Compared against the Environment class recorded originally, not whatever the name is
        // bound to now, so subclasses of it pass; when the check itself fails, PyObject_IsInstance
        // returns -1 and its error is what the call reports.
        const int is_environment = PyObject_IsInstance(v, globals::original(globals::Name::Environment));
        if (is_environment != 0) return is_environment > 0;
        raise_incorrect_type(p.name, "Environment", v);
        return false;
    }
    default: return true;
    }
}

// Linear search by name; -1 marks a keyword that no parameter has.
Py_ssize_t param_index(const Signature& s, PyObject* keyword) {
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, s.params[i].name) == 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// The docstring: "name($self, a, b=1)\n--\n\n" (inspect's text signature), then the documentation.
std::string docstring(const Signature& signature) {
    const Callable& c = signature.callable;
    std::string s = std::string(c.name) + "(";
    bool first = true;
    auto add = [&](const std::string& part) {
        if (!first) s += ", ";
        s += part;
        first = false;
    };
    // The $-prefixed first name marks the receiver, which inspect leaves out of the signature it
    // shows.
    if (c.receiver == Receiver::Self) add("$self");
    if (c.receiver == Receiver::Class) add("$cls");
    bool keywords_started = false;
    for (const Param& p : signature.params) {
        // The bare "*" is written once, before the first keyword-only parameter; a Text default is
        // written in single quotes.
        if (p.keyword_only && !keywords_started) {
            add("*");
            keywords_started = true;
        }
        std::string part = p.name;
        switch (p.def) {
        case Default::None: part += "=None"; break;
        case Default::True: part += "=True"; break;
        case Default::Text: part += std::string("='") + p.text + "'"; break;
        case Default::Required: break;
        }
        add(part);
    }
    return s + ")\n--\n\n" + c.doc + c.more_doc;
}

// Descriptors keep pointers to their PyMethodDef and docstring: both live
// for the life of the process, like the module itself.
PyMethodDef* make_def(const Binding& b) {
    const Signature& signature = *b.signature;
    // The docstring is stored first so that the def can point into it; METH_CLASS makes
    // PyDescr_NewClassMethod bind the receiver to the class.
    module_state.method_docs.push_back(docstring(signature));
    int flags = METH_FASTCALL | METH_KEYWORDS;
    if (signature.callable.receiver == Receiver::Class) flags |= METH_CLASS;
    module_state.method_defs.push_back(
        PyMethodDef{signature.callable.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(b.entry)),
                    flags, module_state.method_docs.back().c_str()});
    return &module_state.method_defs.back();
}

}  // namespace

bool parse(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<Ref> out) {
    // One slot per parameter: every index below is under the parameter count.
    assert(out.size() == s.params.size());
    const Py_ssize_t count = static_cast<Py_ssize_t>(s.params.size());
    // Too many positional arguments fail before any slot is filled; keyword-only parameters sit
    // past positional_count and so can only be given by keyword.
    if (nargs > static_cast<Py_ssize_t>(positional_count(s))) {
        raise_count(s, true, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = Ref::borrow(args[i]);

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Each slot after the positional ones is looked up among the keywords, whose values follow the
    // positional ones in args, and otherwise gets its default; a missing required parameter is
    // reported before any unknown keyword.
    for (Py_ssize_t i = nargs; i < count; ++i) {
        const Param& p = s.params[i];
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), p.name) == 0) {
                out[i] = Ref::borrow(args[nargs + k]);
                break;
            }
        }
        if (!out[i]) {
            if (p.def == Default::Required) {
                raise_count(s, false, i);
                return false;
            }
            out[i] = Ref::steal(default_value(p));
            if (!out[i]) return false;
        }
    }
    // Only now are the keywords checked against the table: one naming no parameter, or naming a
    // parameter already filled positionally, fails the call.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t i = param_index(s, keyword);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.callable.name, keyword);
            return false;
        }
        if (i < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.callable.name,
                         keyword);
            return false;
        }
    }
    // Every conversion runs before any type test, so a failing conversion is reported even when an
    // earlier parameter would fail its type test.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!convert(s.params[i], out[i])) return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!type_test(s.params[i], out[i].get())) return false;
    }
    return true;
}

// Each binding becomes a method or class-method descriptor set on the class under its interned
// name; a failure returns false with the earlier bindings left attached.
bool attach(PyTypeObject* cls, std::span<const Binding> methods) {
    for (const Binding& b : methods) {
        PyMethodDef* def = make_def(b);
        const Receiver receiver = b.signature->callable.receiver;
        Ref descr = Ref::steal(receiver == Receiver::Class ? PyDescr_NewClassMethod(cls, def)
                                                           : PyDescr_NewMethod(cls, def));
        if (!descr) return false;
        Ref name = Ref::steal(PyUnicode_InternFromString(def->ml_name));
        if (!name || PyObject_SetAttr(reinterpret_cast<PyObject*>(cls), name.get(), descr.get()) < 0) return false;
        // Only Self methods are recorded, with the name and descriptor references handed over to
        // module_state, so that OwnMethod can find them.
        if (receiver == Receiver::Self) {
            module_state.attached.push_back({cls, name.release(), descr.release(), b.entry});
        }
    }
    return true;
}

Entry OwnMethod::direct(PyObject* receiver) {
    PyTypeObject* cls = Py_TYPE(receiver);
    PyObject* name = name_.get();
    if (name == nullptr) {
        PyErr_Clear();  // the Python-level call reports it again
        return nullptr;
    }
    // The cache is refreshed only when the receiver's class changes. The search compares class and
    // name by identity, so a subclass, which attach never recorded, finds nothing and leaves the
    // cache as it was.
    if (cls != cls_) {
        const std::vector<ModuleState::Attached>& attached = module_state.attached;
        const auto it = std::find_if(attached.begin(), attached.end(),
                                     [&](const ModuleState::Attached& a) { return a.cls == cls && a.name == name; });
        if (it == attached.end()) return nullptr;
        cls_ = cls;
        descr_ = it->descr;
        entry_ = it->entry;
    }
    // A str key cannot make the lookup fail; a missing name is simply not ours.
    return PyDict_GetItemWithError(cls->tp_dict, name) == descr_ ? entry_ : nullptr;
}

// A null self and the module name give the function its __module__; its def stays in module_state
// like those of methods.
Ref make_function(const Binding& b, PyObject* module_name) {
    return Ref::steal(PyCFunction_NewEx(make_def(b), nullptr, module_name));
}

}  // namespace zz::boundary
