#include "frame/log.hpp"

#include "frame/module_state.hpp"
#include "frame/python.hpp"

namespace zz::log {
namespace {

Interned kIsEnabledFor{"isEnabledFor"};
Interned kLog{"log"};

}  // namespace

bool init() {
    if (module_state.logger != nullptr) return true;
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger = logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "brevant.zezuvo_templates"))
                         : Ref();
    Ref handler = logger ? Ref::steal(PyObject_CallMethod(logging.get(), "NullHandler", nullptr)) : Ref();
    Ref added = handler ? Ref::steal(PyObject_CallMethod(logger.get(), "addHandler", "O", handler.get())) : Ref();
    if (!added) return false;
    module_state.logger = logger.release();  // kept for the life of the process, like logging's own registry
    return true;
}

bool enabled(Level level) {
    Ref saved = take_pending();
    if (!init()) {
        PyErr_WriteUnraisable(nullptr);
        restore(std::move(saved));
        return false;
    }
    Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(level)));
    Ref answer = number ? call_method(module_state.logger, kIsEnabledFor, number.get()) : Ref();
    const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth < 0) PyErr_WriteUnraisable(module_state.logger);
    restore(std::move(saved));
    return truth > 0;
}

void write(Level level, const char* format, std::initializer_list<PyObject*> args) {
    Ref saved = take_pending();
    Ref call_args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size()) + 2));
    Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(level)));
    Ref text = Ref::steal(PyUnicode_FromString(format));
    PyObject* name = kLog.get();
    Ref method = name != nullptr ? Ref::steal(PyObject_GetAttr(module_state.logger, name)) : Ref();
    bool ok = call_args && number && text && method;
    if (ok) {
        PyTuple_SET_ITEM(call_args.get(), 0, number.release());
        PyTuple_SET_ITEM(call_args.get(), 1, text.release());
        Py_ssize_t i = 2;
        for (PyObject* arg : args) PyTuple_SET_ITEM(call_args.get(), i++, Py_NewRef(arg));
        ok = bool(Ref::steal(PyObject_Call(method.get(), call_args.get(), nullptr)));
    }
    if (!ok) PyErr_WriteUnraisable(module_state.logger);
    restore(std::move(saved));
}

}  // namespace zz::log
