/*
 * Holds one global Record per data class and the field table each one is built from, then builds
 * them all into a module namespace. Each Record's size N comes from a field_count constant, and
 * define takes a table of exactly N fields, so the compiler rejects a mismatched table. The
 * Records start with no type, offsets or names. Their get, set and make calls are usable only
 * after define_all has filled them. Table order fixes the slot order, the __init__ parameter order
 * and the field indexes that callers pass.
 */
#include "records/records.hpp"

namespace zz::records {

// Each object is empty until its define call in define_all succeeds. Until then type_ is null and
// the offset list is empty.
Record<cached_template::field_count> CachedTemplate;
Record<active_template::field_count> ActiveTemplate;
Record<performance_event::field_count> PerformanceEvent;
Record<performance_summary::field_count> PerformanceSummary;
Record<template_metadata::field_count> TemplateMetadata;
Record<system_health_report::field_count> SystemHealthReport;
Record<template_validation_result::field_count> TemplateValidationResult;
Record<template_usage_statistics::field_count> TemplateUsageStatistics;
Record<system_info::field_count> SystemInfo;
Record<template_definition::field_count> TemplateDefinition;
Record<export_performance_data::field_count> ExportPerformanceData;
Record<instance_configuration::field_count> InstanceConfiguration;
Record<template_configuration_export::field_count> TemplateConfigurationExport;
Record<system_metrics::field_count> SystemMetrics;
Record<instance_performance_data::field_count> InstancePerformanceData;
Record<template_performance_aggregate::field_count> TemplatePerformanceAggregate;
Record<performance_analytics::field_count> PerformanceAnalytics;
Record<template_debug_info::field_count> TemplateDebugInfo;
Record<active_template_summary::field_count> ActiveTemplateSummary;
Record<template_info::field_count> TemplateInfo;

namespace {

// This is the Default enumerator, not Python's None, and its short name keeps table entries
// readable. It is visible only in this anonymous namespace.
constexpr Default None = Default::None;

// Entries fill Field in member order: name, type text, default, init and factory. Omitted members
// stay Required, init true and no factory, so a two-item entry is a required __init__ parameter.
constexpr Field kCachedTemplate[] = {
    {"template", "Template"}, {"mtime", "float"}, {"content_hash", "str"}};
// The six required fields come before the three None-defaulted ones, as dataclass demands of
// __init__ parameters. A None default placed earlier would make construction of the class fail.
constexpr Field kActiveTemplate[] = {
    {"name", "str"},
    {"dsl_text", "str"},
    {"created_count", "int"},
    {"start_ids", "set[PredicateId]"},
    {"all_ids", "set[PredicateId]"},
    {"activated_at", "datetime"},
    {"raw_template", "str | None", None},
    {"template_parameters", "dict[str, Any] | None", None},
    {"template_source_id", "str | None", None}};
// metadata is the one defaulted field here. Leaving it out of the constructor gives a new empty
// dict per instance.
constexpr Field kPerformanceEvent[] = {
    {"timestamp", "datetime"}, {"profit", "float"}, {"win", "bool"}, {"metadata", "dict[str, Any]", Default::NewDict}};
// first_event and last_event say "| None" in their type text but have no default, so callers must
// still pass them. The type text is stored only as an annotation string.
constexpr Field kPerformanceSummary[] = {
    {"name", "str"},           {"total_events", "int"},         {"total_profit", "float"},
    {"win_count", "int"},      {"loss_count", "int"},           {"win_rate", "float"},
    {"current_streak", "int"}, {"streak_type", "str"},          {"runtime_seconds", "float"},
    {"first_event", "datetime | None"}, {"last_event", "datetime | None"}, {"avg_profit_per_trade", "float"}};
// The PerformanceSummary annotation is plain text, so it names that class without needing its
// object. The last four fields default to None and follow all nine required ones.
constexpr Field kTemplateMetadata[] = {
    {"instance_name", "str"},
    {"template_source_id", "str"},
    {"raw_template", "str"},
    {"template_parameters", "dict[str, Any]"},
    {"rendered_dsl", "str"},
    {"activated_at", "datetime"},
    {"created_count", "int"},
    {"predicate_count", "int"},
    {"start_predicate_count", "int"},
    {"performance_summary", "PerformanceSummary | None", None},
    {"template_variables", "set[str] | None", None},
    {"validation_status", "str | None", None},
    {"last_checked", "datetime | None", None}};
// Every field here is required, so make or __init__ needs all ten values. report_generated_at is
// declared as text, not datetime.
constexpr Field kSystemHealthReport[] = {
    {"total_templates", "int"},          {"total_active_instances", "int"},
    {"templates_with_instances", "int"}, {"instances_with_performance", "int"},
    {"total_system_profit", "float"},    {"total_system_events", "int"},
    {"top_performers", "list[tuple[str, float]]"}, {"template_names", "list[str]"},
    {"active_instance_names", "list[str]"}, {"report_generated_at", "str"}};
// All six fields are required, and errors and warnings carry no default list.
constexpr Field kTemplateValidationResult[] = {
    {"status", "str"},    {"template_variables", "list[str]"}, {"active_instances", "int"},
    {"source_id", "str"}, {"errors", "list[str]"},             {"warnings", "list[str]"}};
// The two "| None" tuple fields have no default and must still be given.
constexpr Field kTemplateUsageStatistics[] = {
    {"total_instances", "int"},
    {"total_templates", "int"},
    {"template_usage_counts", "dict[str, int]"},
    {"most_used_template", "tuple[str, int] | None"},
    {"least_used_template", "tuple[str, int] | None"},
    {"avg_instances_per_template", "float"},
    {"unused_templates", "list[str]"}};
// This two-field record is the one TemplateConfigurationExport names in its system_info
// annotation.
constexpr Field kSystemInfo[] = {{"total_templates", "int"}, {"total_active_instances", "int"}};
constexpr Field kTemplateDefinition[] = {
    {"source_id", "str"}, {"template_variables", "list[str]"}, {"raw_template", "str"}};
// Five required fields. InstanceConfiguration refers to this class in its optional performance
// field.
constexpr Field kExportPerformanceData[] = {
    {"total_events", "int"}, {"total_profit", "float"}, {"win_rate", "float"}, {"current_streak", "int"},
    {"streak_type", "str"}};
// activated_at is text here, unlike ActiveTemplate's datetime. Only performance has a default,
// None, and it comes last.
constexpr Field kInstanceConfiguration[] = {
    {"template_name", "str"},
    {"template_parameters", "dict[str, Any]"},
    {"rendered_dsl", "str"},
    {"activated_at", "str"},
    {"predicate_count", "int"},
    {"start_predicate_count", "int"},
    {"performance", "ExportPerformanceData | None", None}};
// Each annotation names other record classes by text. Nothing here checks that passed values are
// of those classes.
constexpr Field kTemplateConfigurationExport[] = {
    {"export_timestamp", "str"},
    {"system_info", "SystemInfo"},
    {"templates", "dict[str, TemplateDefinition]"},
    {"instances", "dict[str, InstanceConfiguration]"}};
// Five required fields, and PerformanceAnalytics refers to this class through system_metrics.
constexpr Field kSystemMetrics[] = {
    {"total_profit", "float"}, {"total_events", "int"}, {"total_wins", "int"}, {"system_win_rate", "float"},
    {"active_instances_with_data", "int"}};
// Six required fields. PerformanceAnalytics names this class for its best, worst and all-data
// fields.
constexpr Field kInstancePerformanceData[] = {
    {"instance_name", "str"}, {"template_name", "str"}, {"total_profit", "float"},
    {"win_rate", "float"},    {"total_events", "int"},  {"current_streak", "int"}};
// Four required fields, keyed by template name inside PerformanceAnalytics.
constexpr Field kTemplatePerformanceAggregate[] = {
    {"total_profit", "float"}, {"total_events", "int"}, {"total_wins", "int"}, {"instances", "int"}};
// best_instance, worst_instance and best_template allow None by their annotations, yet all six
// fields are required arguments.
constexpr Field kPerformanceAnalytics[] = {
    {"system_metrics", "SystemMetrics"},
    {"best_instance", "InstancePerformanceData | None"},
    {"worst_instance", "InstancePerformanceData | None"},
    {"best_template", "tuple[str, TemplatePerformanceAggregate] | None"},
    {"template_performance", "dict[str, TemplatePerformanceAggregate]"},
    {"all_performance_data", "list[InstancePerformanceData]"}};
// Thirteen fields, none with a default, so the generated __init__ takes thirteen positional or
// keyword arguments.
constexpr Field kTemplateDebugInfo[] = {
    {"instance_name", "str"},
    {"template_source_id", "str"},
    {"template_variables", "list[str]"},
    {"validation_status", "str"},
    {"activated_at", "str"},
    {"runtime_seconds", "float"},
    {"predicate_count", "int"},
    {"start_predicate_count", "int"},
    {"performance_events_count", "int"},
    {"has_performance_data", "bool"},
    {"template_parameters", "dict[str, Any]"},
    {"rendered_dsl_length", "int"},
    {"raw_template_length", "int"}};
// Four required fields, with activated_at kept as datetime.
constexpr Field kActiveTemplateSummary[] = {
    {"activated_at", "datetime"}, {"created_count", "int"}, {"predicate_count", "int"},
    {"start_predicate_count", "int"}};
// The last table and class defined. active_instances is a list of names while active_count is a
// separate required int.
constexpr Field kTemplateInfo[] = {
    {"template_name", "str"}, {"source_id", "str"}, {"template_variables", "list[str]"},
    {"active_instances", "list[str]"}, {"active_count", "int"}};

}  // namespace

// Definition order of the module namespace.  Each table must have as many
// fields as its record type declares (records.hpp): define() takes no other.
bool define_all(PyObject* ns) {
    // && stops at the first failing define, which returns false with a Python error set. Classes
    // already bound stay in ns, and the later Record objects stay undefined. No call passes
    // post_init, so none of these classes' __init__ calls __post_init__. Each name string becomes
    // both the ns key and __qualname__.
    return CachedTemplate.define(ns, "CachedTemplate",
                                 "Represents a cached compiled template with metadata.", kCachedTemplate) &&
           ActiveTemplate.define(ns, "ActiveTemplate",
                                 "Represents an active template instance running in the ZeZuvo runtime.",
                                 kActiveTemplate) &&
           PerformanceEvent.define(ns, "PerformanceEvent",
                                   "Represents a single performance event for an algorithm.", kPerformanceEvent) &&
           PerformanceSummary.define(ns, "PerformanceSummary",
                                     "Summary statistics for an algorithm's performance.", kPerformanceSummary) &&
           TemplateMetadata.define(ns, "TemplateMetadata",
                                   "Comprehensive metadata for a template instance including raw template, "
                                   "parameters, and rendered output.",
                                   kTemplateMetadata) &&
           SystemHealthReport.define(ns, "SystemHealthReport",
                                     "Comprehensive system health report for all templates and instances.",
                                     kSystemHealthReport) &&
           TemplateValidationResult.define(ns, "TemplateValidationResult",
                                           "Validation result for a single template.", kTemplateValidationResult) &&
           TemplateUsageStatistics.define(ns, "TemplateUsageStatistics",
                                          "Usage statistics for all templates.", kTemplateUsageStatistics) &&
           SystemInfo.define(ns, "SystemInfo", "System information for export data.", kSystemInfo) &&
           TemplateDefinition.define(ns, "TemplateDefinition",
                                     "Template definition for export data.", kTemplateDefinition) &&
           ExportPerformanceData.define(ns, "ExportPerformanceData",
                                        "Performance data for an instance in export.", kExportPerformanceData) &&
           InstanceConfiguration.define(ns, "InstanceConfiguration",
                                        "Instance configuration for export data.", kInstanceConfiguration) &&
           TemplateConfigurationExport.define(ns, "TemplateConfigurationExport",
                                              "Complete template configuration export.",
                                              kTemplateConfigurationExport) &&
           SystemMetrics.define(ns, "SystemMetrics", "System-wide performance metrics.", kSystemMetrics) &&
           InstancePerformanceData.define(ns, "InstancePerformanceData",
                                          "Performance data for analytics.", kInstancePerformanceData) &&
           TemplatePerformanceAggregate.define(ns, "TemplatePerformanceAggregate",
                                               "Aggregated performance data for a template.",
                                               kTemplatePerformanceAggregate) &&
           PerformanceAnalytics.define(ns, "PerformanceAnalytics",
                                       "Comprehensive performance analytics across all templates.",
                                       kPerformanceAnalytics) &&
           TemplateDebugInfo.define(ns, "TemplateDebugInfo",
                                    "Detailed debug information for a template instance.", kTemplateDebugInfo) &&
           ActiveTemplateSummary.define(ns, "ActiveTemplateSummary",
                                        "Summary information for an active template.", kActiveTemplateSummary) &&
           TemplateInfo.define(ns, "TemplateInfo", "Information about a specific template.", kTemplateInfo);
}

}  // namespace zz::records
