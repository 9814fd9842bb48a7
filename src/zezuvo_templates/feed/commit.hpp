// The commit rule of every change the change feed tells of, in one place.
//
// Nobody observing: the change is made alone, and no lock is taken.
// Otherwise the feed lock is held from before the change until the observer
// has heard of it, so that observers see the changes in the order they took
// effect.  Taking the lock may let other threads in, so every step reads
// what it works on afresh.
//
// Each step answers a Step.  Nothing means there is nothing to tell (the name
// was taken meanwhile, the instance went): the call is done, no notice.
#pragma once
#include <utility>

#include "feed/change_feed.hpp"
#include "raised.hpp"

namespace zz::feed {

enum class Step { Failed, Nothing, Made };  // Failed: an error is set

// A step that either made its change or found nothing to do (no error set).
inline Step made_if(bool made) { return made ? Step::Made : PyErr_Occurred() ? Step::Failed : Step::Nothing; }

// A change the observer hears of once it is made (registered, activated,
// event): `change`, then `tell`.  When the observer refuses (`tell` false,
// its exception pending), `undo` takes the change back, clearing any error
// of its own, and the refusal is what the call raises.
template <class Observer, class Change, class Tell, class Undo>
Step commit(const Observer& to, Change&& change, Tell&& tell, Undo&& undo) {
    if (!to) return change();
    CommitLock lock;
    const Step made = change();
    if (made != Step::Made) return made;
    if (tell()) return Step::Made;
    Ref refusal = take_pending();
    undo();
    restore(std::move(refusal));
    return Step::Failed;
}

// A change the observer hears of before it is made (removing,
// deactivating): `still` checks under the lock that it is still to be made,
// `tell`, then `change`.  A refusal stops it; nobody observing, only
// `change` runs.
template <class Observer, class Still, class Tell, class Change>
Step commit_told_first(const Observer& to, Still&& still, Tell&& tell, Change&& change) {
    if (!to) return change();
    CommitLock lock;
    const Step current = still();
    if (current != Step::Made) return current;
    if (!tell()) return Step::Failed;
    return change();
}

}  // namespace zz::feed
