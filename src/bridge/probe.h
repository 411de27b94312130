#pragma once

// --check-config --probe: what the configuration asks of the network, tried
// once before a start. Each kit is sent one request (the display and level
// of the file, as the bridge's first poll sends them) and given a second to
// answer; each served address and the web (or metrics) address are bound
// and let go. Every fault is one line, "FILE:LINE: ...", at the line of the
// key it concerns; nothing at all when everything answered and bound.

#include "bridge/config.h"

#include <chrono>
#include <string>
#include <vector>

inline constexpr int ExitProbeFault = 5;

std::vector<std::string> ProbeKits(const BridgeConfig &config,
                                   std::chrono::milliseconds wait = std::chrono::seconds(1));
std::vector<std::string> ProbePorts(const BridgeConfig &config);
