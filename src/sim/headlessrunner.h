#pragma once

// The kit without a window: answers requests until SIGINT or SIGTERM and logs
// one line per datagram on standard output, flushed at once so that a test or
// a pipe sees it as it happens.

#include "sim/kitserver.h"
#include "sim/replaylog.h"
#include "sim/simoptions.h"

#include <string>

// Runs the kit (or with --kits the lab) as `options` say, replaying
// `recording` when there is one (read from --replay's file, it must outlive
// the run); returns the exit code (0 after a signal, 1 when the sockets cannot
// be bound, 2 when --kits asks for what cannot be).
int RunHeadless(const SimOptions &options, const ReplayLog *recording = nullptr);

// The log line for one datagram, without the newline, e.g.
// 12:00:01.250 127.0.0.1:50312 #3 00 06 5B 4F 66 "1234" level 0 -> 9 bytes: 22.0°C 60% 30% 70% keys
// 0x00
// With `kit` (one of many kits in one process) the sender is followed by the
// kit it asked: "127.0.0.1:50312 -> 127.1.0.2 #3 ...".
std::string LogLine(const KitEvent &event, const Faults &faults, const sockaddr_in *kit = nullptr);

// "listening on 127.0.0.1:2345" and what the replies are like.
std::string StartLine(const sockaddr_in &local, const SimOptions &options);
