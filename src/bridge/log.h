#pragma once

// The bridge's log: one line per event worth a line (a connection change, a
// kit going offline or online, a refused command), on standard error, which
// the service manager's journal takes. Nothing per poll; never a secret.

#include <cstdarg>

void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

// log_level = "debug" or --verbose: DebugLine writes too (refused datagrams,
// at most one line per kind per kit per second, and every command applied).
void SetDebugLog(bool on);
bool DebugLog();
void DebugLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
