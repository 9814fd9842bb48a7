// A notice of the change feed (the observer's `event`, `activated`, ...) may
// answer with a commit step instead of writing in Python: a capsule named
// ZZ_COMMIT_STEP whose pointer is a ZzCommitStep.  The feed runs it at once,
// under the feed lock, before the change stands or is taken back.  The step
// runs no Python code, so no signal handler, other thread or callback can
// come in between the step's write and the change standing: either both
// happen, or neither.
#pragma once

#define ZZ_COMMIT_STEP "brevant.zezuvo_templates.commit_step"

struct ZzCommitStep {
    // 0: done, the change may stand.  -1 with an exception set: nothing was
    // done, the change is taken back and the exception raised by the call.
    int (*run)(ZzCommitStep* step);
};
