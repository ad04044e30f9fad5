#pragma once

// Waits for the work of serial executors, for tests that need it done before they look.

#include "Support/Executor.h"

namespace mirelo {

// Blocks the calling thread until every block posted to `executor` before the call has run
// (or been dropped). Call it neither on the queue's own thread nor while a queued block
// waits for the caller.
void waitUntilIdle(const Executor& executor);

// On the main thread: runs what is queued on the main thread and lets every executor finish
// its blocks, again and again, until neither has anything left. What arrives from outside (a
// socket, a process) is not waited for.
void drainAllExecutors();

} // namespace mirelo
