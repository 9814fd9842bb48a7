// Argument maps for the built-in flipper templates.  The boundary has already
// converted and tested every value; these only lay the maps out.
#include <initializer_list>

#include "frame/boundary.hpp"
#include "frame/subsystems.hpp"

namespace zz::arguments {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Default;
using boundary::Kind;
using boundary::Receiver;

// One entry of a built map; `omit_none` leaves it out when the value is None.
struct Entry {
    const char* key;
    PyObject* value;
    bool omit_none = false;
};

PyObject* build_map(std::initializer_list<Entry> entries) {
    Ref map = Ref::steal(PyDict_New());
    if (!map) return nullptr;
    for (const Entry& e : entries) {
        if (e.omit_none && e.value == Py_None) continue;
        if (PyDict_SetItemString(map.get(), e.key, e.value) < 0) return nullptr;
    }
    return map.release();
}

struct AlgoFlipperArgs {
    static constexpr Callable callable{
        "create_template_args_for_algo_flipper", Receiver::None,
        "Build the eleven template arguments of \"algo_flipper.dsl\"; offset, profit_pts and loss_pts left as None "
        "are omitted from the rendered orders."};
    Arg<"algo_symbol", Kind::Str> algo_symbol;
    Arg<"watch_symbol", Kind::Str> watch_symbol;
    Arg<"trade_symbol", Kind::Str> trade_symbol;
    Arg<"evict_symbol", Kind::Str> evict_symbol;
    Arg<"timeframe", Kind::Int> timeframe;
    Arg<"algo", Kind::Str> algo;
    Arg<"qty", Kind::Int> qty;
    Arg<"offset", Kind::FloatOrNone, Default::None> offset;
    Arg<"profit_pts", Kind::IntOrNone, Default::None> profit_pts;
    Arg<"loss_pts", Kind::IntOrNone, Default::None> loss_pts;
    Arg<"flip_sides", Kind::Any, Default::Text, "both"> flip_sides;
};

// Every key is always present: the template's truth tests skip a None.
PyObject* algo_flipper_args(PyObject*, const AlgoFlipperArgs& args) {
    return build_map({{"algo_symbol", args.algo_symbol},
                      {"watch_symbol", args.watch_symbol},
                      {"trade_symbol", args.trade_symbol},
                      {"evict_symbol", args.evict_symbol},
                      {"timeframe", args.timeframe},
                      {"algo", args.algo},
                      {"qty", args.qty},
                      {"offset", args.offset},
                      {"profit_pts", args.profit_pts},
                      {"loss_pts", args.loss_pts},
                      {"flip_sides", args.flip_sides}});
}

struct SymbolConfigArgs {
    static constexpr Callable callable{
        "create_symbol_config_for_flipper", Receiver::None,
        "Build one entry of the symbols list of \"multi_symbol_flipper.dsl\"; timeframe, algo and qty left as None "
        "fall back to the template-wide defaults."};
    Arg<"algo_symbol", Kind::Str> algo_symbol;
    Arg<"watch_symbol", Kind::Str> watch_symbol;
    Arg<"trade_symbol", Kind::Str> trade_symbol;
    Arg<"evict_symbol", Kind::Str> evict_symbol;
    Arg<"timeframe", Kind::IntOrNone, Default::None> timeframe;
    Arg<"algo", Kind::StrOrNone, Default::None> algo;
    Arg<"qty", Kind::IntOrNone, Default::None> qty;
};

// The template reads the algorithm symbol as the entry's name.  The last
// three are left out when None, so the template's own fall-backs
// (base_timeframe, base_algo, default_qty) apply.
PyObject* symbol_config(PyObject*, const SymbolConfigArgs& args) {
    return build_map({{"name", args.algo_symbol},
                      {"watch_symbol", args.watch_symbol},
                      {"trade_symbol", args.trade_symbol},
                      {"evict_symbol", args.evict_symbol},
                      {"timeframe", args.timeframe, true},
                      {"algo", args.algo, true},
                      {"qty", args.qty, true}});
}

constexpr boundary::Binding kFunctions[] = {boundary::bind<algo_flipper_args>(), boundary::bind<symbol_config>()};

}  // namespace

bool define_builders(PyObject* namespace_dict, PyObject* module_name) {
    for (const boundary::Binding& b : kFunctions) {
        Ref function = boundary::make_function(b, module_name);
        if (!function || PyDict_SetItemString(namespace_dict, b.signature->callable.name, function.get()) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace zz::arguments
