// run_step: runs a commit step now, for a store used without a change feed
// (a PostgreSQL journal's store opened on its own): its write is then done
// by the call itself.
#include <Python.h>

#include "commit_step.h"
#include "native.hpp"
#include "ref.hpp"

namespace zz::journal {
namespace {

PyObject* run_step(PyObject*, PyObject* capsule) {
    auto* step = static_cast<ZzCommitStep*>(PyCapsule_GetPointer(capsule, ZZ_COMMIT_STEP));
    if (step == nullptr) return nullptr;
    if (step->run(step) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kRunStep = {"run_step", run_step, METH_O,
                        "run_step(step, /)\n--\n\nRuns a commit step now; raises what it raises."};

}  // namespace

bool add_run_step(PyObject* module) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return false;
    Ref function = Ref::steal(PyCFunction_NewEx(&kRunStep, nullptr, name.get()));
    return function && PyModule_AddObjectRef(module, "run_step", function.get()) == 0;
}

}  // namespace zz::journal
