#include "bridge/log.h"

#include "base/texts.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_logMutex; // the poll thread and the MQTT thread both log
std::atomic<bool> g_debug{false};

__attribute__((format(printf, 1, 0))) void writeLine(const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);

    // Wall-clock time in UTC, so that lines from several bridges and the
    // broker's log line up.
    const std::string stamp = IsoTimeText(std::chrono::system_clock::now());
    const std::lock_guard lock(g_logMutex);
    std::fprintf(stderr, "%s marlo-bridge: %s\n", stamp.c_str(), text);
    std::fflush(stderr);
}

} // namespace

void LogLine(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

void SetDebugLog(bool on)
{
    g_debug = on;
}

bool DebugLog()
{
    return g_debug;
}

void DebugLine(const char *format, ...)
{
    if (!g_debug)
        return;
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}
