// ZeZuvoRuntimeTemplateExecutor: one template and its named activations.
// The class is a slots data class; its operations are C++ method
// descriptors, one file per concern.
#pragma once
#include <span>

#include "frame/boundary.hpp"
#include "records/record_type.hpp"

namespace zz::executor {

namespace field {
enum : std::size_t { zezuvo_runtime, template_source_id, jinja_env, dsl_loader, template_content, template_vars,
                     compiled_template, active_templates, performance_events, field_count };
}
extern records::Record<field::field_count> Executor;

// Environment(loader=BaseLoader(), trim_blocks=True, lstrip_blocks=True), via the module's names.
Ref new_environment();

// len(sized) as an int.
Ref length(PyObject* sized);

// Whether the dict `provided` lacks some template variable: 1 (each missing
// name is added to the set `into` unless that is null, which stops at the
// first), 0, or -1 with an error set.
int missing_variables(PyObject* self, PyObject* provided, PyObject* into);

// Gives the pending error of a refused activation of `name` its note and logs
// the refusal; the error stays pending.  Returns null, for `return refuse_...`.
enum class Refusal { Rendering, Loader };
PyObject* refuse_activation(PyObject* self, PyObject* name, Refusal refusal);

std::span<const boundary::Binding> construction_methods();  // factories and creation steps
std::span<const boundary::Binding> rendering_methods();     // variables, validation, rendering
std::span<const boundary::Binding> activation_methods();    // activation lifecycle
std::span<const boundary::Binding> performance_methods();   // events and summaries
std::span<const boundary::Binding> metadata_methods();      // metadata and debug records

// The executor's private P&L class operations (_pnl_report, _pnl_fold, _pnl_curve), for brevant.zezuvo_pnl.
bool define_pnl();

}  // namespace zz::executor
