#include "bridge/log.h"

#include "base/texts.h"

#include <chrono>
#include <cstdio>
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

    // Wall-clock time in UTC, so that lines from several bridges and the
    // broker's log line up.
    const std::string stamp = IsoTimeText(std::chrono::system_clock::now());
    const std::lock_guard lock(g_logMutex);
    std::fprintf(stderr, "%s marlo-bridge: %s\n", stamp.c_str(), text);
    std::fflush(stderr);
}
