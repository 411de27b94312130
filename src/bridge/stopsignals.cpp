#include "bridge/stopsignals.h"

#include <csignal>

namespace {
volatile std::sig_atomic_t g_stop = 0;
sigset_t g_waitMask;

void onStopSignal(int)
{
    g_stop = 1;
}
} // namespace

void CatchStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
}

const sigset_t *WaitMask()
{
    return &g_waitMask;
}

bool StopRequested()
{
    return g_stop != 0;
}
