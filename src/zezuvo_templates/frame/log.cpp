/*
 * Drives the logger fetched once from the logging package, for callers that first ask enabled()
 * and then write(). Both stash any pending exception with take_pending and restore it afterwards,
 * so logging never replaces an error the caller is carrying. Failures of logging itself go to
 * PyErr_WriteUnraisable. init must have succeeded before call_log, which reads module_state.logger
 * directly.
 */
#include "frame/log.hpp"

#include "frame/module_state.hpp"
#include "frame/python.hpp"

namespace zz::log {
namespace {

Interned kIsEnabledFor{"isEnabledFor"};
Interned kLog{"log"};

// logger.isEnabledFor(level): 1, 0, or -1 with an error set.
int ask_enabled(Level level) {
    Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(level)));
    if (!number) return -1;
    // isEnabledFor is looked up on the logger at call time, so a subclassed or patched logger
    // answers for itself.
    Ref answer = call_method(module_state.logger, kIsEnabledFor, number.get());
    if (!answer) return -1;
    return PyObject_IsTrue(answer.get());
}

}  // namespace

bool init() {
    // The logger is stored only after addHandler returned, so a failure at any step leaves it null
    // and the next call starts again from the import.
    if (module_state.logger != nullptr) return true;
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return false;
    Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "brevant.zezuvo_templates"));
    if (!logger) return false;
    Ref handler = Ref::steal(PyObject_CallMethod(logging.get(), "NullHandler", nullptr));
    if (!handler) return false;
    Ref added = Ref::steal(PyObject_CallMethod(logger.get(), "addHandler", "O", handler.get()));
    if (!added) return false;
    module_state.logger = logger.release();  // kept for the life of the process, like logging's own registry
    return true;
}

bool enabled(Level level) {
    Ref saved = take_pending();
    if (!init()) {
        // The init error is reported here because the caller's saved exception has to be put back
        // next.
        PyErr_WriteUnraisable(nullptr);
        restore(std::move(saved));
        return false;
    }
    const int truth = ask_enabled(level);
    // A failing isEnabledFor counts as disabled: the record is skipped and the caller's operation
    // goes on.
    if (truth < 0) PyErr_WriteUnraisable(module_state.logger);
    restore(std::move(saved));
    return truth > 0;
}

// logger.log(level, format, *args); false with an error set.
bool call_log(Level level, const char* format, std::initializer_list<PyObject*> args) {
    PyObject* name = kLog.get();
    if (name == nullptr) return false;
    Ref method = Ref::steal(PyObject_GetAttr(module_state.logger, name));
    if (!method) return false;
    // Two leading slots hold the level and the format string, then the args: for two args the
    // tuple is (level, format, a, b).
    Ref call_args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size()) + 2));
    if (!call_args) return false;
    PyObject* number = PyLong_FromLong(static_cast<long>(level));
    if (number == nullptr) return false;
    PyTuple_SET_ITEM(call_args.get(), 0, number);
    PyObject* text = PyUnicode_FromString(format);
    if (text == nullptr) return false;
    PyTuple_SET_ITEM(call_args.get(), 1, text);
    Py_ssize_t i = 2;
    // PyTuple_SET_ITEM steals a reference, so each arg is given its own new one.
    for (PyObject* arg : args) PyTuple_SET_ITEM(call_args.get(), i++, Py_NewRef(arg));
    // The return value of logger.log is dropped at once; only whether the call raised matters.
    return static_cast<bool>(Ref::steal(PyObject_Call(method.get(), call_args.get(), nullptr)));
}

void write(Level level, const char* format, std::initializer_list<PyObject*> args) {
    Ref saved = take_pending();
    if (!call_log(level, format, args)) PyErr_WriteUnraisable(module_state.logger);
    restore(std::move(saved));
}

}  // namespace zz::log
