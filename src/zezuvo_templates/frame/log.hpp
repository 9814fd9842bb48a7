// The module's audit trail, through the standard logging package: logger
// "brevant.zezuvo_templates", with a NullHandler as libraries attach.  Only
// the lifecycle logs (registration, activation, deactivation, removal);
// events, summaries and reports never do.
#pragma once
#include <Python.h>

#include <initializer_list>

#include "ref.hpp"

namespace zz::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30 };

// Fetches the logger and attaches the NullHandler, once per process.  Done
// when an executor is first made rather than at import: most programs have
// imported logging by then, and the module's import stays as cheap as before.
bool init();

// Whether a record of that level would be handled; asked before building a message.
bool enabled(Level level);

// logger.log(level, format, *args).  Logging runs Python code, so call it
// only once the state it reports is committed.  An exception pending on
// entry is kept; a failure of logging itself is reported as unraisable and
// never fails the operation.
void write(Level level, const char* format, std::initializer_list<PyObject*> args);

}  // namespace zz::log
