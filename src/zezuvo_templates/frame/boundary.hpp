// The calling conventions of every public function and method, declared once.
//
// A callable's parameters are declared as a struct, placed before the
// function that implements it:
//
//     struct ActivateArgs {
//         static constexpr Callable callable{"activate", Receiver::Self, "Load dsl_text ..."};
//         Arg<"name", Kind::Str> name;
//         Arg<"enable", Kind::Bool, Default::True> enable;
//     };
//     PyObject* activate(PyObject* self, const ActivateArgs& args) { ... args.name ... }
//
// Each member's type carries the parameter's declaration (its Python name,
// kind, default); the members' order is the positional order.  From that one
// struct come the parameter table the parser enforces, the text signature
// inspect shows, the messages for a wrong call, and the names the body reads.
// `bind<activate>()` makes the C entry point (METH_FASTCALL | METH_KEYWORDS):
// it parses the call into the struct and hands it to the function, so
// argument counting, keyword matching, conversions and type tests live in a
// single parser instead of in every function.
#pragma once
#include <Python.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <span>
#include <utility>

#include "frame/python.hpp"
#include "ref.hpp"

namespace zz::boundary {

// Declared kind of a parameter, in the order the parser treats them:
// conversions (Int, Float, Bool) first, then exact-type tests (Str, Dict).
enum class Kind : unsigned char {
    Any,          // not tested (runtime objects, paths, Any)
    Int,          // exact int kept; other numbers converted with int()
    IntOrNone,
    Float,        // exact float kept; other numbers converted with float()
    FloatOrNone,
    Bool,         // any value, by its truth value
    Str,          // exactly str
    StrOrNone,
    Dict,         // exactly dict
    DictOrNone,
    EnvironmentOrNone,  // a jinja2 Environment (or subclass), or None
};

enum class Default : unsigned char { Required, None, True, Text };

enum class Passing : bool { PositionalOrKeyword, KeywordOnly };

// One parameter as the parser and the text signature read it.
struct Param {
    const char* name;
    Kind kind;
    Default def;
    const char* text;   // the default value when def == Default::Text
    bool keyword_only;  // after every positional parameter; not counted as positional
};

// Who the receiver is; it counts as the first positional argument in messages.
enum class Receiver : unsigned char { None, Self, Class };

// The name, receiver and documentation of a callable.  `more_doc` is a
// paragraph shared by several callables, appended to `doc`.
struct Callable {
    const char* name;
    Receiver receiver;
    const char* doc;
    const char* more_doc = "";
};

// Text as a template argument (string literals cannot be one).
template <std::size_t N>
struct Text {
    char chars[N]{};
    consteval Text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
    }
};

// A declared parameter and, in a parsed call, its value: borrowed from the
// call (or from its conversion), valid while the implementation runs.  It
// reads as the PyObject* it holds; it cannot be copied, so that it cannot be
// handed to a C variadic function (PyErr_Format, Py_BuildValue) by mistake:
// pass `.get()` there.
template <Text Name, Kind K = Kind::Any, Default D = Default::Required, Text DefaultText = "",
          Passing P = Passing::PositionalOrKeyword>
class Arg {
public:
    static constexpr Param param{Name.chars, K, D, D == Default::Text ? DefaultText.chars : nullptr,
                                 P == Passing::KeywordOnly};

    explicit constexpr Arg(PyObject* value) noexcept : value_(value) {}
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;

    PyObject* get() const noexcept { return value_; }
    operator PyObject*() const noexcept { return value_; }
    bool is_none() const noexcept { return value_ == Py_None; }
    // The converted truth value of a Kind::Bool parameter.
    bool flag() const noexcept
        requires(K == Kind::Bool)
    {
        return value_ == Py_True;
    }

private:
    PyObject* value_;
};

// `*, environment=None`: a caller's Jinja2 environment for a template.
using EnvironmentArg = Arg<"environment", Kind::EnvironmentOrNone, Default::None, "", Passing::KeywordOnly>;

// A callable's declaration as the parser reads it.
struct Signature {
    Callable callable;
    std::span<const Param> params;
};

// Parses and converts a call into `out`, one slot per parameter (defaults
// included); on failure sets the exception and returns false.
bool parse(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<Ref> out);

namespace detail {

// Reads the parameter list off an arguments struct: the number of its
// members (the one count it can be brace-initialised with, since no Arg has a
// default), then their types, through a structured binding.
struct AnyValue {
    template <class T>
    operator T() const noexcept;  // only ever named in unevaluated operands
};

template <class A, std::size_t... I>
constexpr bool takes(std::index_sequence<I...>) {
    return requires { A{((void)I, AnyValue{})...}; };
}

inline constexpr std::size_t kMaxParams = 12;

template <class A, std::size_t N = 0>
constexpr std::size_t field_count() {
    if constexpr (takes<A>(std::make_index_sequence<N>{})) {
        return N;
    } else {
        static_assert(N < kMaxParams, "an arguments struct holds Arg members only, at most twelve");
        return field_count<A, N + 1>();
    }
}

template <class... T>
struct Types {};

template <class... T>
constexpr Types<T...> types_of(const T&...) {
    return {};
}

// Only its return type is used.
template <class A>
auto field_types(A& s) {
    constexpr std::size_t n = field_count<A>();
    // clang-format off
    if constexpr (n == 0) { (void)s; return Types<>{}; }
    else if constexpr (n == 1) { auto& [a] = s; return types_of(a); }
    else if constexpr (n == 2) { auto& [a, b] = s; return types_of(a, b); }
    else if constexpr (n == 3) { auto& [a, b, c] = s; return types_of(a, b, c); }
    else if constexpr (n == 4) { auto& [a, b, c, d] = s; return types_of(a, b, c, d); }
    else if constexpr (n == 5) { auto& [a, b, c, d, e] = s; return types_of(a, b, c, d, e); }
    else if constexpr (n == 6) { auto& [a, b, c, d, e, f] = s; return types_of(a, b, c, d, e, f); }
    else if constexpr (n == 7) { auto& [a, b, c, d, e, f, g] = s; return types_of(a, b, c, d, e, f, g); }
    else if constexpr (n == 8) { auto& [a, b, c, d, e, f, g, h] = s; return types_of(a, b, c, d, e, f, g, h); }
    else if constexpr (n == 9) { auto& [a, b, c, d, e, f, g, h, i] = s; return types_of(a, b, c, d, e, f, g, h, i); }
    else if constexpr (n == 10) {
        auto& [a, b, c, d, e, f, g, h, i, j] = s;
        return types_of(a, b, c, d, e, f, g, h, i, j);
    } else if constexpr (n == 11) {
        auto& [a, b, c, d, e, f, g, h, i, j, k] = s;
        return types_of(a, b, c, d, e, f, g, h, i, j, k);
    } else {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l] = s;
        return types_of(a, b, c, d, e, f, g, h, i, j, k, l);
    }
    // clang-format on
}

template <class A>
using FieldTypes = decltype(field_types(std::declval<A&>()));

template <class... T>
constexpr std::array<Param, sizeof...(T)> params_of(Types<T...>) {
    return {T::param...};
}

consteval bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// What Python requires of a parameter list: distinct names, no required
// positional parameter after one with a default, keyword-only ones last.
template <std::size_t N>
consteval bool well_formed(const std::array<Param, N>& params) {
    bool defaulted = false;
    bool keywords = false;
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (same_text(params[i].name, params[j].name)) return false;
        }
        if (params[i].keyword_only) {
            keywords = true;
        } else {
            if (keywords) return false;
            if (params[i].def == Default::Required && defaulted) return false;
            defaulted = defaulted || params[i].def != Default::Required;
        }
    }
    return true;
}

template <class A, class... T, std::size_t... I>
A view(Types<T...>, std::index_sequence<I...>, const std::array<Ref, sizeof...(T)>& slots) {
    return A{T(slots[I].get())...};
}

template <class F>
struct ImplTraits;
template <class A>
struct ImplTraits<PyObject* (*)(PyObject*, const A&)> {
    using Args = A;
};

}  // namespace detail

// The parameter table of an arguments struct, in member order.
template <class A>
inline constexpr auto kParams = detail::params_of(detail::FieldTypes<A>{});

template <class A>
inline constexpr Signature kSignature{A::callable, kParams<A>};

// A call parsed against the arguments struct A: the converted values, owned
// here, and the struct that names them.
template <class A>
class Parsed {
public:
    static_assert(detail::well_formed(kParams<A>), "a parameter list Python would refuse");

    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return boundary::parse(kSignature<A>, args, nargs, kwnames, slots_);
    }
    // Valid while this object lives.
    A args() const {
        return detail::view<A>(detail::FieldTypes<A>{}, std::make_index_sequence<kParams<A>.size()>{}, slots_);
    }

private:
    std::array<Ref, kParams<A>.size()> slots_;
};

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <auto Impl>
using ArgsOf = typename detail::ImplTraits<decltype(Impl)>::Args;

template <auto Impl>
PyObject* entry(PyObject* receiver, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Parsed<ArgsOf<Impl>> call;
    if (!call.parse(args, PyVectorcall_NARGS(nargs), kwnames)) return nullptr;
    return Impl(receiver, call.args());
}

struct Binding {
    const Signature* signature;
    Entry entry;
};

// The binding of an implementation `PyObject* f(PyObject* receiver, const XArgs& args)`.
template <auto Impl>
constexpr Binding bind() {
    return {&kSignature<ArgsOf<Impl>>, &entry<Impl>};
}

// Attaches methods (Receiver::Self) and class methods (Receiver::Class) to a
// finished class as real descriptors, with text signatures for inspect.
bool attach(PyTypeObject* cls, std::span<const Binding> methods);

// receiver.<name>(args...) for an instance method of our own classes.  While
// the receiver's type is exactly the class the method was attached to and
// that class's dictionary still holds the very descriptor attach() made, the
// entry point is called directly (the same parsing, without the attribute
// lookup and bound call); a subclass, a patched or deleted class attribute or
// a foreign receiver takes the Python-level call.  Each object is a cache for
// one call site: it remembers the class it matched last.
class OwnMethod {
public:
    explicit constexpr OwnMethod(const char* name) : name_(name) {}

    // Whether a call would go straight to our own entry point.
    bool is_own(PyObject* receiver) { return direct(receiver) != nullptr; }

    template <typename... A>
    Ref operator()(PyObject* receiver, A... args) {
        if (Entry entry = direct(receiver)) {
            PyObject* const stack[] = {args..., nullptr};
            return Ref::steal(entry(receiver, stack, sizeof...(A), nullptr));
        }
        return call_method(receiver, name_, args...);
    }

private:
    Entry direct(PyObject* receiver);

    Interned name_;
    // The attachment last matched: the class, its descriptor and entry.
    PyTypeObject* cls_ = nullptr;
    PyObject* descr_ = nullptr;
    Entry entry_ = nullptr;
};

// A module-level function (Receiver::None) whose __module__ is the module's name.
Ref make_function(const Binding& b, PyObject* module_name);

// The boundary's incorrect-type TypeError, for checks made outside the parser.
void raise_incorrect_type(const char* parameter, const char* expected, PyObject* value);

}  // namespace zz::boundary
