// brevant.zezuvo_journal._native: the journal's commit steps (commit_step.h),
// which the change feed runs where a change commits.
#pragma once
#include <Python.h>

namespace zz::journal {

// brevant.zezuvo_journal.JournalError, set when the module is executed.
extern PyObject* g_journal_error;

// Each adds its type to the module; false with an error set on failure.
bool add_log_file(PyObject* module);
bool add_run_step(PyObject* module);
bool add_event_reader(PyObject* module);
bool add_table_writer(PyObject* module);

}  // namespace zz::journal
