#pragma once

// Thread creation that fails on demand: this test program's pthread_create
// refuses the next few creations with EAGAIN, as the system does when a
// process is out of threads or memory, and passes all others on.

namespace quillmar::testing {

// The next `count` thread creations of the process fail.
void failNextThreadCreations(int count);
// How many of those are still to come.
int threadCreationsLeftToFail();

}  // namespace quillmar::testing
