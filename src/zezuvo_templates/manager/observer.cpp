// The manager's side of the change feed: it hands the feed its registry dict.
#include "feed/change_feed.hpp"
#include "manager/manager.hpp"

namespace zz::manager {
namespace {

using boundary::Arg;
using boundary::Callable;
using boundary::Receiver;

// The registry the feed binds: only an exact dict, whose changes run no
// Python code between a commit and its notice.
Ref observed_registry(PyObject* manager) {
    Ref registry = Manager.get(manager, field::executors);
    if (!registry) return {};
    // A dict subclass or any other mapping is refused with TypeError, so attach, detach and get
    // all fail the same way for such a manager.
    if (!PyDict_CheckExact(registry.get())) {
        PyErr_SetString(PyExc_TypeError, "the manager's registry must be a dict to be observed");
        return {};
    }
    return registry;
}

struct AttachArgs {
    static constexpr Callable callable{
        "_attach_observer", Receiver::Self,
        "Tell observer of every change to this manager and its executors where it is committed; "
        "observer.attached(manager) is called first, while no change can commit."};
    Arg<"observer"> observer;
};

// The registry check runs before feed::attach, so a manager whose registry is not an exact dict
// never gets an observer.
PyObject* attach_observer(PyObject* self, const AttachArgs& args) {
    Ref registry = observed_registry(self);
    if (!registry) return nullptr;
    if (!feed::attach(registry.get(), self, args.observer)) return nullptr;
    Py_RETURN_NONE;
}

struct DetachArgs {
    static constexpr Callable callable{"_detach_observer", Receiver::Self,
                                       "Stop telling the observer of changes; False when none was attached."};
};

PyObject* detach_observer(PyObject* self, const DetachArgs&) {
    Ref registry = observed_registry(self);
    if (!registry) return nullptr;
    // The same registry check runs first, so a non-dict registry raises rather than answering
    // False.
    return PyBool_FromLong(feed::detach(registry.get()));
}

struct GetObserverArgs {
    static constexpr Callable callable{"_get_observer", Receiver::Self,
                                       "The observer attached to this manager, or None."};
};

PyObject* get_observer(PyObject* self, const GetObserverArgs&) {
    Ref registry = observed_registry(self);
    if (!registry) return nullptr;
    Ref observer = feed::of_registry(registry.get());
    // An empty result from feed::of_registry is reported as None.
    if (!observer) return Py_NewRef(Py_None);
    return observer.release();
}

}  // namespace

// A static table that define_manager attaches to the manager type.
std::span<const boundary::Binding> observer_methods() {
    static const boundary::Binding kMethods[] = {boundary::bind<attach_observer>(), boundary::bind<detach_observer>(),
                                                 boundary::bind<get_observer>()};
    return kMethods;
}

}  // namespace zz::manager
