// ZeZuvoMultiTemplateManager: executors registered under template names,
// hierarchical instance names, delegated queries and system reports.
#pragma once
#include <span>

#include "frame/boundary.hpp"
#include "records/record_type.hpp"

namespace zz::manager {

namespace field {
enum : std::size_t { zezuvo_runtime, executors, field_count };
}
extern records::Record<field::field_count> Manager;

std::span<const boundary::Binding> registry_methods();    // registry and source conflicts
std::span<const boundary::Binding> activation_methods();  // hierarchical activation
std::span<const boundary::Binding> query_methods();       // delegated queries
std::span<const boundary::Binding> report_methods();      // system-wide reports
std::span<const boundary::Binding> observer_methods();    // the change feed's observer

}  // namespace zz::manager
