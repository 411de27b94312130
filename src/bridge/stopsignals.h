#pragma once

// SIGINT and SIGTERM end the bridge. They stay blocked except inside the poll
// loop's wait (epoll_pwait with WaitMask()), so one that arrives while the
// loop works is held until the wait, and none is lost between a check and the
// wait.

#include <signal.h>

// Blocks the stop signals and installs a handler that sets the flag.
void CatchStopSignals();
// The mask for the wait: the current mask with the stop signals let through.
const sigset_t *WaitMask();
// Whether a stop signal has come.
bool StopRequested();
