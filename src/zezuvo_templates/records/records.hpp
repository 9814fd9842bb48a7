// The twenty record types of the module and the indexes of their fields.
#pragma once
#include "records/record_type.hpp"

namespace zz::records {

// Defines all twenty, in the module's order, binding each in the namespace.
bool define_all(PyObject* namespace_dict);

// Each record type and the indexes of its fields, in field order.
namespace cached_template {
// Enumerators count up from zero, so each one names its field's position, and the closing
// field_count is the number of fields (here 3), which sizes the Record below. template_ has a
// trailing underscore because template is a C++ keyword.
enum : std::size_t { template_, mtime, content_hash, field_count };
}
// Its get and make take these positions. TemplateCache reads ct::mtime and builds entries as
// {template, mtime, content_hash} in exactly this order, so moving an enumerator changes which
// slot every such use reads or fills.
extern Record<cached_template::field_count> CachedTemplate;
namespace active_template {
// Nine fields, so field_count is 9. name here does not clash with performance_summary::name,
// because each enum sits in its own namespace and is used qualified.
enum : std::size_t { name, dsl_text, created_count, start_ids, all_ids, activated_at, raw_template,
                     template_parameters, template_source_id, field_count };
}
extern Record<active_template::field_count> ActiveTemplate;
namespace performance_event {
enum : std::size_t { timestamp, profit, win, metadata, field_count };
}
extern Record<performance_event::field_count> PerformanceEvent;
namespace performance_summary {
// Twelve fields, so field_count is 12.
enum : std::size_t { name, total_events, total_profit, win_count, loss_count, win_rate, current_streak, streak_type,
                     runtime_seconds, first_event, last_event, avg_profit_per_trade, field_count };
}
extern Record<performance_summary::field_count> PerformanceSummary;
namespace template_metadata {
enum : std::size_t { instance_name, template_source_id, raw_template, template_parameters, rendered_dsl,
                     // performance_summary here is an enumerator at position 9 of this record, not
                     // the namespace above; inside this namespace the unqualified name means the
                     // enumerator.
                     activated_at, created_count, predicate_count, start_predicate_count, performance_summary,
                     template_variables, validation_status, last_checked, field_count };
}
extern Record<template_metadata::field_count> TemplateMetadata;
namespace system_health_report {
// Ten fields, so field_count is 10.
enum : std::size_t { total_templates, total_active_instances, templates_with_instances, instances_with_performance,
                     total_system_profit, total_system_events, top_performers, template_names,
                     active_instance_names, report_generated_at, field_count };
}
extern Record<system_health_report::field_count> SystemHealthReport;
namespace template_validation_result {
// Six fields, so field_count is 6.
enum : std::size_t { status, template_variables, active_instances, source_id, errors, warnings, field_count };
}
extern Record<template_validation_result::field_count> TemplateValidationResult;
namespace template_usage_statistics {
enum : std::size_t { total_instances, total_templates, template_usage_counts, most_used_template,
                     least_used_template, avg_instances_per_template, unused_templates, field_count };
}
extern Record<template_usage_statistics::field_count> TemplateUsageStatistics;
namespace system_info {
// Two fields, so field_count is 2.
enum : std::size_t { total_templates, total_active_instances, field_count };
}
extern Record<system_info::field_count> SystemInfo;
namespace template_definition {
enum : std::size_t { source_id, template_variables, raw_template, field_count };
}
extern Record<template_definition::field_count> TemplateDefinition;
namespace export_performance_data {
enum : std::size_t { total_events, total_profit, win_rate, current_streak, streak_type, field_count };
}
extern Record<export_performance_data::field_count> ExportPerformanceData;
namespace instance_configuration {
enum : std::size_t { template_name, template_parameters, rendered_dsl, activated_at, predicate_count,
                     start_predicate_count, performance, field_count };
}
extern Record<instance_configuration::field_count> InstanceConfiguration;
namespace template_configuration_export {
// system_info, at position 1, is likewise an enumerator that shadows the system_info namespace
// within this one; that record's indexes stay reachable as records::system_info.
enum : std::size_t { export_timestamp, system_info, templates, instances, field_count };
}
extern Record<template_configuration_export::field_count> TemplateConfigurationExport;
namespace system_metrics {
enum : std::size_t { total_profit, total_events, total_wins, system_win_rate, active_instances_with_data, field_count };
}
extern Record<system_metrics::field_count> SystemMetrics;
namespace instance_performance_data {
enum : std::size_t { instance_name, template_name, total_profit, win_rate, total_events, current_streak, field_count };
}
extern Record<instance_performance_data::field_count> InstancePerformanceData;
namespace template_performance_aggregate {
enum : std::size_t { total_profit, total_events, total_wins, instances, field_count };
}
extern Record<template_performance_aggregate::field_count> TemplatePerformanceAggregate;
namespace performance_analytics {
// system_metrics, at position 0, shadows the namespace of the same name inside
// performance_analytics, as best_instance and the others do not.
enum : std::size_t { system_metrics, best_instance, worst_instance, best_template, template_performance,
                     all_performance_data, field_count };
}
extern Record<performance_analytics::field_count> PerformanceAnalytics;
namespace template_debug_info {
enum : std::size_t { instance_name, template_source_id, template_variables, validation_status, activated_at,
                     // Thirteen fields, so field_count is 13, the same count as template_metadata.
                     runtime_seconds, predicate_count, start_predicate_count, performance_events_count,
                     has_performance_data, template_parameters, rendered_dsl_length, raw_template_length, field_count };
}
extern Record<template_debug_info::field_count> TemplateDebugInfo;
namespace active_template_summary {
enum : std::size_t { activated_at, created_count, predicate_count, start_predicate_count, field_count };
}
extern Record<active_template_summary::field_count> ActiveTemplateSummary;
namespace template_info {
// Five fields, so field_count is 5.
enum : std::size_t { template_name, source_id, template_variables, active_instances, active_count, field_count };
}
// Like every record here this is only an extern declaration; the object itself must be defined
// once in a single translation unit, as TemplateCache is in template_cache.cpp.
extern Record<template_info::field_count> TemplateInfo;

}  // namespace zz::records
