// The five system-wide reports.  Each fetches the metadata map once through
// the Python-level get_all_active_templates_comprehensive() (so subclasses
// and patches are honoured) and computes everything in C++ from that
// snapshot; records are read by slot when they are our own exact types.
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "executor/executor.hpp"
#include "frame/clock.hpp"
#include "frame/summation.hpp"
#include "manager/calls.hpp"
#include "manager/manager.hpp"
#include "manager/names.hpp"
#include "records/records.hpp"

namespace zz::manager {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Default;
using boundary::Kind;
using boundary::Receiver;
using records::RecordType;
namespace md = records::template_metadata;
namespace ps = records::performance_summary;

// Status and warning texts shared by every validation result; kEmpty is the source id that an
// "error" result carries.
Interned kValid{"valid"};
Interned kError{"error"};
Interned kEmpty{""};
Interned kNoVariables{"No template variables found"};
Interned kNoActiveInstances{"No active instances"};

// Returns a new reference, or null with the error set. The result may be any mapping, not only a
// dict, so callers read it through items_of or PyMapping_Keys rather than the dict API.
Ref metadata_map(PyObject* self) { return call_method(self, op::get_all_active_templates_comprehensive); }

// One pair whose key and value are held by their own Refs, so both stay alive even if the mapping
// later drops them.
struct Item {
    Ref key;
    Ref value;
};

// The (key, value) pairs of a mapping, taken before anything can call back
// into Python and change it.
bool items_of(PyObject* mapping, std::vector<Item>& out) {
    // An exact dict is walked with PyDict_Next. No Python code runs during that walk, so the pairs
    // are copied out before any other call can change the dict.
    if (PyDict_CheckExact(mapping)) {
        out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping)));
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(mapping, &pos, &key, &value)) out.push_back({Ref::borrow(key), Ref::borrow(value)});
        return true;
    }
    // Any other mapping goes through its own items(). PyMapping_Items hands back a list, which is
    // why the list macros below are used on it.
    Ref items = Ref::steal(PyMapping_Items(mapping));
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // A pair that is not an exact tuple is turned into one, so a two-element list such as
        // ["a", 1] is read as ("a", 1). A failed conversion ends the read with its error set.
        Ref pair = PyTuple_CheckExact(item) ? Ref::borrow(item) : Ref::steal(PySequence_Tuple(item));
        if (!pair) return false;
        // Any length but exactly 2 raises ValueError naming the mapping's type, and no pairs after
        // it are read.
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_Format(PyExc_ValueError, "items() of %.200s must yield (key, value) pairs", Py_TYPE(mapping)->tp_name);
            return false;
        }
        // The elements get Refs of their own before the temporary tuple is released at the end of
        // the iteration.
        out.push_back({Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1))});
    }
    return true;
}

// Reads the manager's executors field at the moment of the call, so a report sees whatever map the
// manager holds right then.
Ref registry_of(PyObject* self) { return Manager.get(self, field::executors); }

// Reads the fields in order into out[0..], stopping at the first failure.
bool read_fields(const RecordType& type, PyObject* obj, std::initializer_list<std::size_t> fields, Ref* out) {
    for (std::size_t f : fields) {
        *out = type.get(obj, f);
        if (!*out) return false;
        ++out;
    }
    return true;
}

bool as_double(PyObject* value, double& out) {
    // An exact float is read directly. Anything else goes through PyFloat_AsDouble, where -1.0 is
    // also a legal value, so only -1.0 together with a pending error counts as a failure.
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    out = PyFloat_AsDouble(value);
    return !(out == -1.0 && PyErr_Occurred());
}

// value > 0 (1), not (0), error (-1).
int is_positive(PyObject* value) {
    // For an exact int, overflow means the value lies beyond a C long, and its sign gives the
    // answer: 2**100 gives overflow 1, so 1, and -2**100 gives overflow -1, so 0.
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long x = PyLong_AsLongAndOverflow(value, &overflow);
        return overflow != 0 ? overflow > 0 : x > 0;
    }
    // Any other type is compared with Python's own > against 0, so the answer follows that type's
    // comparison and truthiness.
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return -1;
    return PyObject_RichCompareBool(value, zero.get(), Py_GT);
}

// Exact integer total: machine arithmetic while it fits, Python ints beyond
// (and for values that are not exact ints, with the host's own addition).
class IntTotal {
public:
    // Stays on the machine path while no slow total exists, the value is an exact int that fits a
    // long long, and the sum does not overflow. For example, fast_ = LLONG_MAX - 1 plus 5
    // overflows and falls through to the Python path.
    bool add(PyObject* value) {
        if (!slow_ && PyLong_CheckExact(value)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
            long long sum = 0;
            if (overflow == 0 && !__builtin_add_overflow(fast_, x, &sum)) {
                fast_ = sum;
                return true;
            }
        }
        // On the first switch, the machine total so far becomes a Python int; from then on every
        // value is added with PyNumber_Add. A float value therefore turns the total into a float.
        if (!slow_) {
            slow_ = Ref::steal(PyLong_FromLongLong(fast_));
            if (!slow_) return false;
        }
        slow_ = Ref::steal(PyNumber_Add(slow_.get(), value));
        return static_cast<bool>(slow_);
    }
    // Returns the slow total itself when one exists, or a new int from the machine total. The
    // result is null only if that int cannot be made.
    Ref result() const { return slow_ ? slow_ : Ref::steal(PyLong_FromLongLong(fast_)); }

private:
    long long fast_ = 0;
    Ref slow_;
};

Ref new_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
// Both helpers return null with an error set when the object cannot be made.
Ref new_int(Py_ssize_t v) { return Ref::steal(PyLong_FromSsize_t(v)); }

// A profit total; the integer 0 when nothing was summed, as a sum over
// nothing is.
Ref profit_total(const NeumaierSum& sum, bool any) { return any ? new_float(sum.result()) : new_int(0); }

// Descending by profit; NaN sorts last so the order stays a strict weak one.
bool higher_profit(double a, double b) {
    // a ranks higher than NaN for every non-NaN a, and two NaNs compare as equal. That makes
    // higher_profit(1.0, NaN) true and higher_profit(NaN, NaN) false, so the instance-order
    // tie-break decides between them.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// The maximum number of entries top_performers returns.
constexpr std::size_t kTopPerformers = 5;

// How the reports add (written down once, and kept):
// - A profit total over instances (the health report's, the analytics'
//   system total) is compensated (NeumaierSum), as the host's own sum() of
//   floats is, so that it agrees to the last bit with the summaries.
// - The analytics' per-template profit is plain addition in instance order:
//   a running `+=` per template, which is what those figures have always
//   been, and what callers compare them with.
// - Event and win counts are exact integers (IntTotal).

struct Performer {
    // name and profit are the original objects placed in the report; key is their double form,
    // used only for ordering.
    Ref name;
    Ref profit;
    double key;
    std::size_t order;  // position among the instances: ties keep it
};

// What the health report reads from one snapshot of the instances.
struct Health {
    Ref instance_names;  // list, in the metadata's order
    Ref parts;           // set of the templates with an instance
    std::vector<Performer> performers;
    NeumaierSum profit;
    // Tells profit_total whether any summary was added, so the total is the integer 0 rather than
    // 0.0 when there were none.
    bool any_summary = false;
    IntTotal events;
};

// Every instance contributes its name and its template part. Only instances with a non-None
// summary add to profit and events, and only those whose total_events is positive become
// performers.
bool read_health(const std::vector<Item>& instances, Health& out) {
    out.parts = Ref::steal(PySet_New(nullptr));
    if (!out.parts) return false;
    // The list is sized up front and filled by index. Each slot takes a new reference to its key,
    // so no append can fail part-way through.
    out.instance_names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(instances.size())));
    if (!out.instance_names) return false;
    TemplateParts template_parts;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const Item& item = instances[i];
        PyList_SET_ITEM(out.instance_names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(item.key.get()));
        Ref part = template_parts.of(item.key.get());
        if (!part) return false;
        if (PySet_Add(out.parts.get(), part.get()) < 0) return false;
        Ref summary = records::TemplateMetadata.get(item.value.get(), md::performance_summary);
        if (!summary) return false;
        // An instance without a summary still counts among the names and template parts.
        if (summary.get() == Py_None) continue;
        out.any_summary = true;
        std::array<Ref, 2> s;  // total_events, total_profit
        if (!read_fields(records::PerformanceSummary, summary.get(), {ps::total_events, ps::total_profit}, s.data())) {
            return false;
        }
        double profit = 0.0;
        if (!as_double(s[1].get(), profit)) return false;
        if (!out.events.add(s[0].get())) return false;
        out.profit.add(profit);
        // A summary with zero events still adds to the totals above but is not ranked as a
        // performer.
        const int has_data = is_positive(s[0].get());
        if (has_data < 0) return false;
        // order is the performer's position in instance order; it grows by one with each push and
        // is used only to break ties.
        if (has_data) out.performers.push_back({item.key, s[1], profit, out.performers.size()});
    }
    return true;
}

// The first few performers by profit, as (name, profit) pairs.  A partial sort
// with the instance order as the tie-break gives the same first entries as a
// stable sort of all.
Ref top_performers(std::vector<Performer>& performers) {
    // shown = min(number of performers, 5). With three performers all three are sorted and listed.
    const std::size_t shown = std::min(performers.size(), kTopPerformers);
    std::partial_sort(performers.begin(), performers.begin() + static_cast<std::ptrdiff_t>(shown), performers.end(),
                      [](const Performer& a, const Performer& b) {
                          // a goes first if it is strictly higher, or if neither is higher and it
                          // came earlier. Profits [3, 7, 7, 1] at orders 0..3 give (7, 1), (7, 2),
                          // (3, 0), (1, 3).
                          if (higher_profit(a.key, b.key)) return true;
                          return !higher_profit(b.key, a.key) && a.order < b.order;
                      });
    Ref top = Ref::steal(PyList_New(static_cast<Py_ssize_t>(shown)));
    if (!top) return {};
    for (std::size_t i = 0; i < shown; ++i) {
        // Each pair holds the original name and profit objects, not the doubles used to sort them.
        PyObject* pair = PyTuple_Pack(2, performers[i].name.get(), performers[i].profit.get());
        if (pair == nullptr) return {};
        PyList_SET_ITEM(top.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return top;
}

// The report's time, as ISO text.
Ref report_stamp() {
    // Null with the error set if either the clock read or the formatting fails.
    Ref now = clock::now();
    if (!now) return {};
    return clock::iso_format(now.get());
}

struct GetSystemHealthReportArgs {
    // The Python name, receiver and docstring under which report_methods binds this function.
    static constexpr Callable callable{
        "get_system_health_report", Receiver::Self,
        "Counts, profit and event totals, the five most profitable instances and the names of all templates and "
        "instances, from one snapshot of the active instances' metadata."};
};

PyObject* get_system_health_report(PyObject* self, const GetSystemHealthReportArgs&) {
    // The metadata is copied into instances before the registry is read, so the later Python calls
    // cannot change the instance set this report counts.
    Ref metadata = metadata_map(self);
    if (!metadata) return nullptr;
    std::vector<Item> instances;
    if (!items_of(metadata.get(), instances)) return nullptr;
    Ref registry = registry_of(self);
    if (!registry) return nullptr;
    // A list of the registered names; its length becomes total_templates, and the list itself is
    // placed in the report.
    Ref template_names = Ref::steal(PyMapping_Keys(registry.get()));
    if (!template_names) return nullptr;

    Health health;
    if (!read_health(instances, health)) return nullptr;
    Ref top = top_performers(health.performers);
    if (!top) return nullptr;
    Ref stamp = report_stamp();
    if (!stamp) return nullptr;

    Ref total_templates = new_int(PyList_GET_SIZE(template_names.get()));
    Ref total_active = new_int(static_cast<Py_ssize_t>(instances.size()));
    // with_instances is the number of distinct template parts that have an instance.
    // with_performance counts only the instances whose total_events is positive.
    Ref with_instances = new_int(PySet_GET_SIZE(health.parts.get()));
    Ref with_performance = new_int(static_cast<Py_ssize_t>(health.performers.size()));
    Ref total_profit = profit_total(health.profit, health.any_summary);
    Ref total_events = health.events.result();
    // make takes the field values in the record's field order, and release hands the new reference
    // to the caller.
    return records::SystemHealthReport
        .make({total_templates.get(), total_active.get(), with_instances.get(), with_performance.get(),
               total_profit.get(), total_events.get(), top.get(), template_names.get(), health.instance_names.get(),
               stamp.get()})
        .release();
}

// The "valid" result of one template; null with the inspection's error set.
Ref inspect_template(PyObject* self, PyObject* name, PyObject* executor) {
    // The executor supplies its variables and list_active(); the manager's get_template_info(name)
    // supplies the info. The first failure returns null with that error set.
    Ref variables = call_method(executor, op::get_template_variables);
    if (!variables) return {};
    Ref info = call_method(self, op::get_template_info, name);
    if (!info) return {};
    Ref warnings = Ref::steal(PyList_New(0));
    if (!warnings) return {};
    const int no_variables = PyObject_Not(variables.get());
    // PyObject_Not returns -1 on error. An empty variables collection adds the "No template
    // variables found" warning.
    if (no_variables < 0 || (no_variables && PyList_Append(warnings.get(), kNoVariables.get()) < 0)) return {};
    if (info.get() != Py_None) {
        Ref count = records::TemplateInfo.get(info.get(), records::template_info::active_count);
        if (!count) return {};
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!zero) return {};
        // Compared with Python ==, so an active_count of 0.0 also counts as idle. No info (None)
        // adds no warning.
        const int idle = PyObject_RichCompareBool(count.get(), zero.get(), Py_EQ);
        if (idle < 0 || (idle && PyList_Append(warnings.get(), kNoActiveInstances.get()) < 0)) return {};
    }
    // The variables come back as a list whatever collection the executor returned, for example a
    // set or a tuple.
    Ref variable_list = Ref::steal(PySequence_List(variables.get()));
    if (!variable_list) return {};
    Ref active = call_method(executor, op::list_active);
    if (!active) return {};
    // The active count is the length of list_active(); an object without a length fails here with
    // its error set.
    const Py_ssize_t active_count = PyObject_Size(active.get());
    if (active_count < 0) return {};
    Ref active_instances = new_int(active_count);
    if (!active_instances) return {};
    Ref source_id = executor::Executor.get(executor, executor::field::template_source_id);
    if (!source_id) return {};
    Ref errors = Ref::steal(PyList_New(0));
    if (!errors) return {};
    return records::TemplateValidationResult.make({kValid.get(), variable_list.get(), active_instances.get(),
                                                   source_id.get(), errors.get(), warnings.get()});
}

// An "error" result has no variables, 0 active instances, an empty source id, no warnings and the
// single message. Null means one of the objects could not be made.
Ref error_result(PyObject* message) {
    Ref errors = Ref::steal(PyList_New(1));
    if (!errors) return {};
    PyList_SET_ITEM(errors.get(), 0, Py_NewRef(message));
    Ref variables = Ref::steal(PyList_New(0));
    Ref warnings = Ref::steal(PyList_New(0));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!variables || !warnings || !zero) return {};
    return records::TemplateValidationResult.make(
        {kError.get(), variables.get(), zero.get(), kEmpty.get(), errors.get(), warnings.get()});
}

struct ValidateAllTemplatesArgs {
    static constexpr Callable callable{
        "validate_all_templates", Receiver::Self,
        "Inspect every registered template; a template whose inspection fails gets an \"error\" result and does "
        "not stop the others."};
};

PyObject* validate_all_templates(PyObject* self, const ValidateAllTemplatesArgs&) {
    // The registry pairs are copied first, so an inspection that changes the registry does not
    // change which templates are walked.
    Ref registry = registry_of(self);
    if (!registry) return nullptr;
    std::vector<Item> templates;
    if (!items_of(registry.get(), templates)) return nullptr;
    // Results are keyed by registry key, in registry order, and each template has exactly one
    // entry.
    Ref results = Ref::steal(PyDict_New());
    if (!results) return nullptr;
    for (const Item& t : templates) {
        Ref result = inspect_template(self, t.key.get(), t.value.get());
        if (!result) {
            // Only ordinary errors are a template's own; interruptions end the report.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
            // The pending exception is taken so that the loop can go on. Its str() becomes the
            // template's error message; for example, a KeyError('x') gives the text 'x' with its
            // quotes.
            Ref error = take_pending();
            if (!error) return nullptr;
            Ref message = Ref::steal(PyObject_Str(error.get()));
            if (!message) return nullptr;
            result = error_result(message.get());
            if (!result) return nullptr;
        }
        if (PyDict_SetItem(results.get(), t.key.get(), result.get()) < 0) return nullptr;
    }
    return results.release();
}

struct GetTemplateUsageStatisticsArgs {
    static constexpr Callable callable{
        "get_template_usage_statistics", Receiver::Self,
        "Active instances per template, the most and least used templates, the average over used templates and "
        "the unused ones."};
};

// Active instances per template part, in the order of their first instance:
// our own map, out of reach of any callback while it is built and scanned.
Ref count_usage(PyObject* instance_names) {
    // Built only from the names in the list, and nothing here runs Python code of other objects,
    // so the counts describe exactly that list.
    Ref usage = Ref::steal(PyDict_New());
    if (!usage) return {};
    TemplateParts template_parts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instance_names); ++i) {
        Ref part = template_parts.of(PyList_GET_ITEM(instance_names, i));
        if (!part) return {};
        // A null result without an error means the part is not there yet; a null result with an
        // error is a real failure.
        PyObject* current = PyDict_GetItemWithError(usage.get(), part.get());
        if (current == nullptr && PyErr_Occurred()) return {};
        // A part's count goes 1, 2, 3 as its instances appear. The stored values are always ints
        // made here, so reading them back as Py_ssize_t cannot fail.
        Ref count = new_int(current == nullptr ? 1 : PyLong_AsSsize_t(current) + 1);
        if (!count) return {};
        if (PyDict_SetItem(usage.get(), part.get(), count.get()) < 0) return {};
    }
    return usage;
}

// The most and the least used (template, count) of a non-empty usage map: the
// first of equal counts.
bool most_and_least(PyObject* usage, Ref& most, Ref& least) {
    // The strict > and < keep the first part, in first-instance order, among equal counts. For {A:
    // 2, B: 3, C: 2}, most is (B, 3) and least is (A, 2).
    PyObject *key = nullptr, *value = nullptr, *most_key = nullptr, *most_value = nullptr, *least_key = nullptr,
             *least_value = nullptr;
    Py_ssize_t most_count = 0, least_count = 0, pos = 0;
    while (PyDict_Next(usage, &pos, &key, &value)) {
        const Py_ssize_t count = PyLong_AsSsize_t(value);
        if (most_key == nullptr || count > most_count) most_key = key, most_value = value, most_count = count;
        if (least_key == nullptr || count < least_count) least_key = key, least_value = value, least_count = count;
    }
    // The tuples hold the same key and count objects that are in usage.
    most = Ref::steal(PyTuple_Pack(2, most_key, most_value));
    if (!most) return false;
    least = Ref::steal(PyTuple_Pack(2, least_key, least_value));
    return static_cast<bool>(least);
}

// The registered templates without an active instance, in registration order.
Ref unused_templates(PyObject* template_names, PyObject* usage) {
    Ref unused = Ref::steal(PyList_New(0));
    if (!unused) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(template_names); ++i) {
        PyObject* name = PyList_GET_ITEM(template_names, i);
        // A registered name is unused when no instance's template part equals it.
        const int in_use = PyDict_Contains(usage, name);
        if (in_use < 0) return {};
        if (!in_use && PyList_Append(unused.get(), name) < 0) return {};
    }
    return unused;
}

PyObject* get_template_usage_statistics(PyObject* self, const GetTemplateUsageStatisticsArgs&) {
    Ref metadata = metadata_map(self);
    if (!metadata) return nullptr;
    // Only the instance names are needed here, so only the keys are taken.
    Ref instance_names = Ref::steal(PyMapping_Keys(metadata.get()));
    if (!instance_names) return nullptr;
    Ref registry = registry_of(self);
    if (!registry) return nullptr;
    Ref template_names = Ref::steal(PyMapping_Keys(registry.get()));
    if (!template_names) return nullptr;

    Ref usage = count_usage(instance_names.get());
    if (!usage) return nullptr;
    const Py_ssize_t total_instances = PyList_GET_SIZE(instance_names.get());
    Ref most = Ref::borrow(Py_None);
    Ref least = Ref::borrow(Py_None);
    // Stays the integer 0 when no template has an instance. Otherwise it is a float: 5 instances
    // over 2 templates in use give 2.5.
    Ref average = new_int(0);  // no template in use
    if (PyDict_GET_SIZE(usage.get()) > 0) {
        if (!most_and_least(usage.get(), most, least)) return nullptr;
        average = new_float(static_cast<double>(total_instances) / static_cast<double>(PyDict_GET_SIZE(usage.get())));
    }
    // Checks the result of either new_int or new_float, whichever made the current value.
    if (!average) return nullptr;
    Ref unused = unused_templates(template_names.get(), usage.get());
    if (!unused) return nullptr;

    Ref total = new_int(total_instances);
    Ref templates = new_int(PyList_GET_SIZE(template_names.get()));
    return records::TemplateUsageStatistics
        .make({total.get(), templates.get(), usage.get(), most.get(), least.get(), average.get(), unused.get()})
        .release();
}

// A template's record holds its source id, its variables as a list, and its raw template_content.
// The first failure returns null with its error set.
Ref template_definition(PyObject* executor) {
    Ref source_id = executor::Executor.get(executor, executor::field::template_source_id);
    if (!source_id) return {};
    Ref variables = call_method(executor, op::get_template_variables);
    if (!variables) return {};
    Ref variable_list = Ref::steal(PySequence_List(variables.get()));
    if (!variable_list) return {};
    Ref raw = executor::Executor.get(executor, executor::field::template_content);
    if (!raw) return {};
    return records::TemplateDefinition.make({source_id.get(), variable_list.get(), raw.get()});
}

// The template part comes from the given TemplateParts, which the caller shares across the loop.
Ref instance_configuration(PyObject* name, PyObject* metadata, bool include_performance,
                           TemplateParts& template_parts) {
    Ref part = template_parts.of(name);
    if (!part) return {};
    // m[0..5] are template_parameters, rendered_dsl, activated_at, predicate_count,
    // start_predicate_count and performance_summary.
    std::array<Ref, 6> m;  // in the order of the fields below
    if (!read_fields(records::TemplateMetadata, metadata,
                     {md::template_parameters, md::rendered_dsl, md::activated_at, md::predicate_count,
                      md::start_predicate_count, md::performance_summary},
                     m.data())) {
        return {};
    }
    // activated_at is exported as ISO text, not as the stored time object.
    Ref activated_at = clock::iso_format(m[2].get());
    if (!activated_at) return {};
    Ref performance = Ref::borrow(Py_None);
    // The performance record is attached only when include_performance is set and the summary is
    // not None; otherwise the field is None.
    if (include_performance && m[5].get() != Py_None) {
        std::array<Ref, 5> s;
        if (!read_fields(records::PerformanceSummary, m[5].get(),
                         {ps::total_events, ps::total_profit, ps::win_rate, ps::current_streak, ps::streak_type},
                         s.data())) {
            return {};
        }
        performance =
            records::ExportPerformanceData.make({s[0].get(), s[1].get(), s[2].get(), s[3].get(), s[4].get()});
        if (!performance) return {};
    }
    return records::InstanceConfiguration.make({part.get(), m[0].get(), m[1].get(), activated_at.get(), m[3].get(),
                                                m[4].get(), performance.get()});
}

struct ExportTemplateConfigurationsArgs {
    static constexpr Callable callable{
        "export_template_configurations", Receiver::Self,
        "Every registered template and every active instance as one record; with include_performance, each "
        "instance with events carries its performance figures."};
    // Optional; when the caller leaves it out, performance figures are included.
    Arg<"include_performance", Kind::Bool, Default::True> include_performance;
};

PyObject* export_template_configurations(PyObject* self, const ExportTemplateConfigurationsArgs& args) {
    const bool include_performance = args.include_performance.flag();
    Ref metadata = metadata_map(self);
    if (!metadata) return nullptr;
    std::vector<Item> instances;
    // The instance pairs and, after them, the registry pairs are both copied before any executor
    // method runs, so the two counts match what is exported.
    if (!items_of(metadata.get(), instances)) return nullptr;
    Ref registry = registry_of(self);
    if (!registry) return nullptr;
    std::vector<Item> executors;
    if (!items_of(registry.get(), executors)) return nullptr;

    Ref templates = Ref::steal(PyDict_New());
    if (!templates) return nullptr;
    // The first executor that fails ends the export with its error; no partial export is returned.
    for (const Item& e : executors) {
        Ref definition = template_definition(e.value.get());
        if (!definition || PyDict_SetItem(templates.get(), e.key.get(), definition.get()) < 0) return nullptr;
    }
    Ref configurations = Ref::steal(PyDict_New());
    if (!configurations) return nullptr;
    // One TemplateParts serves every instance of this export.
    TemplateParts template_parts;
    for (const Item& i : instances) {
        Ref configuration = instance_configuration(i.key.get(), i.value.get(), include_performance, template_parts);
        if (!configuration || PyDict_SetItem(configurations.get(), i.key.get(), configuration.get()) < 0) {
            return nullptr;
        }
    }

    Ref stamp = report_stamp();
    Ref total_templates = new_int(static_cast<Py_ssize_t>(executors.size()));
    Ref total_active = new_int(static_cast<Py_ssize_t>(instances.size()));
    // The three new objects are checked together, before any of them is used.
    if (!stamp || !total_templates || !total_active) return nullptr;
    Ref system_info = records::SystemInfo.make({total_templates.get(), total_active.get()});
    if (!system_info) return nullptr;
    return records::TemplateConfigurationExport
        .make({stamp.get(), system_info.get(), templates.get(), configurations.get()})
        .release();
}

// One template's figures, summed in instance order over its instances that have events. instances
// counts them.
struct Aggregate {
    Ref part;
    double profit = 0.0;  // plain addition, in instance order (see "How the reports add")
    IntTotal events;
    IntTotal wins;
    Py_ssize_t instances = 0;
};

// What the analytics read from one snapshot of the instances with events.
struct Analytics {
    Ref all;                      // InstancePerformanceData records, in instance order
    std::vector<double> profits;  // parallel to `all`
    std::vector<Aggregate> aggregates;
    // A dict of our own, from a template part to that part's index in aggregates; the aggregates
    // vector keeps the order of first instances.
    Ref positions;  // template part -> index into aggregates
    NeumaierSum system_profit;
    IntTotal system_events;
    IntTotal system_wins;
};

// The aggregate of a template part, made at its first instance.
Aggregate* aggregate_of(Analytics& a, PyObject* part) {
    // The returned pointer stays valid only until the next push_back into aggregates. It is used
    // and dropped before the next call.
    PyObject* position = PyDict_GetItemWithError(a.positions.get(), part);
    if (position != nullptr) return &a.aggregates[static_cast<std::size_t>(PyLong_AsSsize_t(position))];
    if (PyErr_Occurred()) return nullptr;
    Ref index = new_int(static_cast<Py_ssize_t>(a.aggregates.size()));
    if (!index) return nullptr;
    if (PyDict_SetItem(a.positions.get(), part, index.get()) < 0) return nullptr;
    // Only the part is set; the sums and the count start at zero.
    a.aggregates.push_back({Ref::borrow(part)});
    return &a.aggregates.back();
}

// Only instances with a non-None summary and positive total_events are read. Each read instance
// appends one entry to all and one profit to profits, keeping the two parallel.
bool read_analytics(const std::vector<Item>& instances, Analytics& a) {
    a.all = Ref::steal(PyList_New(0));
    if (!a.all) return false;
    a.positions = Ref::steal(PyDict_New());
    if (!a.positions) return false;
    TemplateParts template_parts;
    for (const Item& item : instances) {
        Ref summary = records::TemplateMetadata.get(item.value.get(), md::performance_summary);
        if (!summary) return false;
        if (summary.get() == Py_None) continue;
        Ref total_events = records::PerformanceSummary.get(summary.get(), ps::total_events);
        if (!total_events) return false;
        const int has_data = is_positive(total_events.get());
        if (has_data < 0) return false;
        if (!has_data) continue;
        std::array<Ref, 4> s;  // total_profit, win_rate, current_streak, win_count
        if (!read_fields(records::PerformanceSummary, summary.get(),
                         {ps::total_profit, ps::win_rate, ps::current_streak, ps::win_count}, s.data())) {
            return false;
        }
        double profit = 0.0;
        if (!as_double(s[0].get(), profit)) return false;
        Ref part = template_parts.of(item.key.get());
        if (!part) return false;
        // The entry's fields are name, part, profit, win_rate, total_events and current_streak;
        // win_count goes only into the sums below.
        Ref entry = records::InstancePerformanceData.make(
            {item.key.get(), part.get(), s[0].get(), s[1].get(), total_events.get(), s[2].get()});
        if (!entry) return false;
        if (PyList_Append(a.all.get(), entry.get()) < 0) return false;
        a.profits.push_back(profit);

        Aggregate* aggregate = aggregate_of(a, part.get());
        if (aggregate == nullptr) return false;
        // This per-template plain addition and the compensated system sum over the same profits
        // may differ in the last bits.
        aggregate->profit += profit;
        if (!aggregate->events.add(total_events.get()) || !aggregate->wins.add(s[3].get())) return false;
        // instances is incremented right after the aggregate is found or made, so every aggregate
        // has at least one instance.
        ++aggregate->instances;

        a.system_profit.add(profit);
        if (!a.system_events.add(total_events.get()) || !a.system_wins.add(s[3].get())) return false;
    }
    return true;
}

// The best and the worst instance by profit (None without any): the first of
// equal profits wins both scans.
void extremes(const Analytics& a, Ref& best_instance, Ref& worst_instance) {
    // Both stay None when no instance has events.
    best_instance = worst_instance = Ref::borrow(Py_None);
    if (a.profits.empty()) return;
    std::size_t best = 0, worst = 0;
    for (std::size_t i = 1; i < a.profits.size(); ++i) {
        // Strict comparisons keep the first of equal profits. Profits [2, 5, 5, -1] give best
        // index 1 and worst index 3.
        if (a.profits[i] > a.profits[best]) best = i;
        if (a.profits[i] < a.profits[worst]) worst = i;
    }
    best_instance = Ref::borrow(PyList_GET_ITEM(a.all.get(), static_cast<Py_ssize_t>(best)));
    worst_instance = Ref::borrow(PyList_GET_ITEM(a.all.get(), static_cast<Py_ssize_t>(worst)));
}

// Each template's record, and the best template by average profit per
// instance (the first of equal averages; None without any).
bool template_figures(const Analytics& a, Ref& by_template, Ref& best_template) {
    // Records are in aggregate order, which is the order of each template's first instance.
    by_template = Ref::steal(PyDict_New());
    if (!by_template) return false;
    best_template = Ref::borrow(Py_None);
    double best_average = 0.0;
    for (const Aggregate& aggregate : a.aggregates) {
        Ref profit = new_float(aggregate.profit);
        Ref events = aggregate.events.result();
        Ref wins = aggregate.wins.result();
        Ref count = new_int(aggregate.instances);
        Ref record =
            records::TemplatePerformanceAggregate.make({profit.get(), events.get(), wins.get(), count.get()});
        if (!record) return false;
        if (PyDict_SetItem(by_template.get(), aggregate.part.get(), record.get()) < 0) return false;
        // No division by zero is possible: read_analytics gives every aggregate at least one
        // instance.
        const double average = aggregate.profit / static_cast<double>(aggregate.instances);
        // The first aggregate is taken whatever its sign, and later ones only if strictly higher.
        // Averages [-3, -1, -1] pick the second.
        if (best_template.get() == Py_None || average > best_average) {
            best_template = Ref::steal(PyTuple_Pack(2, aggregate.part.get(), record.get()));
            if (!best_template) return false;
            best_average = average;
        }
    }
    return true;
}

Ref system_metrics(const Analytics& a) {
    Ref total_events = a.system_events.result();
    if (!total_events) return {};
    Ref total_wins = a.system_wins.result();
    if (!total_wins) return {};
    const int any_events = is_positive(total_events.get());
    if (any_events < 0) return {};
    // win_rate is wins divided by events using Python true division: 3 wins over 4 events give
    // 0.75. With no events, win_rate is the integer 0.
    Ref win_rate = any_events ? Ref::steal(PyNumber_TrueDivide(total_wins.get(), total_events.get())) : new_int(0);
    if (!win_rate) return {};
    // The integer 0 when no instance had events; otherwise the compensated float sum.
    Ref total_profit = profit_total(a.system_profit, !a.profits.empty());
    Ref with_data = new_int(PyList_GET_SIZE(a.all.get()));
    return records::SystemMetrics.make(
        {total_profit.get(), total_events.get(), total_wins.get(), win_rate.get(), with_data.get()});
}

struct GetPerformanceAnalyticsArgs {
    static constexpr Callable callable{
        "get_performance_analytics", Receiver::Self,
        "System metrics, per-template aggregates, and the best and worst instances and the best template by "
        "average profit per instance, over the active instances with performance data."};
};

PyObject* get_performance_analytics(PyObject* self, const GetPerformanceAnalyticsArgs&) {
    Ref metadata = metadata_map(self);
    if (!metadata) return nullptr;
    std::vector<Item> instances;
    if (!items_of(metadata.get(), instances)) return nullptr;

    Analytics analytics;
    // Reads only the metadata snapshot; this report never consults the registry.
    if (!read_analytics(instances, analytics)) return nullptr;
    Ref best_instance, worst_instance;
    // Cannot fail: it only borrows entries already in analytics.all, or None.
    extremes(analytics, best_instance, worst_instance);
    Ref by_template, best_template;
    if (!template_figures(analytics, by_template, best_template)) return nullptr;
    Ref metrics = system_metrics(analytics);
    if (!metrics) return nullptr;
    return records::PerformanceAnalytics
        .make({metrics.get(), best_instance.get(), worst_instance.get(), best_template.get(), by_template.get(),
               analytics.all.get()})
        .release();
}

}  // namespace

std::span<const boundary::Binding> report_methods() {
    // Built once, on the first call, and shared by every later call. Each binding pairs one report
    // function with the Callable of its argument struct.
    static const boundary::Binding kMethods[] = {
        boundary::bind<get_system_health_report>(), boundary::bind<validate_all_templates>(),
        boundary::bind<get_template_usage_statistics>(), boundary::bind<export_template_configurations>(),
        boundary::bind<get_performance_analytics>()};
    return kMethods;
}

}  // namespace zz::manager
