#include "bridge/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
std::mutex g_logMutex; // the poll thread and the MQTT thread both log
}

void LogLine(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    // Wall-clock time in UTC with milliseconds, so lines from several bridges
    // and the broker's log line up.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

    const std::lock_guard lock(g_logMutex);
    std::fprintf(stderr, "%s.%03dZ marlo-bridge: %s\n", stamp, static_cast<int>(ms), text);
    std::fflush(stderr);
}
