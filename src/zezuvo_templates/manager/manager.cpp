/*
 * Defines the ZeZuvoMultiTemplateManager record type in the given namespace, with a runtime field
 * and an executors registry that starts as a new dict. It then attaches the method tables of
 * registry, activation, queries, reports and observer in turn, stopping at the first failure.
 */
#include "manager/manager.hpp"

#include "frame/subsystems.hpp"

namespace zz::manager {

records::Record<field::field_count> Manager;

namespace {

constexpr records::Field kFields[] = {
    {"zezuvo_runtime", "ZeZuvoRuntime"},
    {"_executors", "dict[str, ZeZuvoRuntimeTemplateExecutor]", records::Default::NewDict},
};

}  // namespace

bool define_manager(PyObject* namespace_dict) {
    if (!Manager.define(namespace_dict, "ZeZuvoMultiTemplateManager",
                        "Manages many template executors under template names, with instances named "
                        "\"template_name.instance_name\", delegated queries and system-wide reports.\n\nTemplates "
                        "are never registered implicitly: use from_builtin(), from_file() or from_string() first.",
                        kFields)) {
        return false;
    }
    // Lookup and membership only: the manager is not an iterable map.
    if (PyObject_SetAttrString(Manager.type_object(), "__iter__", Py_None) < 0) return false;
    for (auto methods : {registry_methods(), activation_methods(), query_methods(), report_methods(),
                         observer_methods()}) {
        if (!boundary::attach(Manager.type(), methods)) return false;
    }
    return true;
}

}  // namespace zz::manager
