#pragma once

// The virtual kit's command line: where it listens, its inputs, and the faults
// it commits on purpose. Parsing is locale-independent and never looks a name
// up: addresses are dotted IPv4 addresses or "localhost".

#include "base/texts.h"
#include "sim/faultplan.h"
#include "sim/kitinputs.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int UsageExitCode = 2;
inline constexpr int MaxDelayMs = 60000;
inline constexpr unsigned MaxKits = 65536;

struct SimOptions {
    std::uint32_t bindAddress = 0x7F000001; // host order; 127.0.0.1
    std::uint16_t bindPort = 2345;          // 0: the system chooses
    KitInputs inputs;
    Faults faults;
    bool animate = false;
    unsigned kits = 1;        // --kits: that many kits on consecutive addresses
    bool logRequests = false; // a log line per request with more than one kit
    bool headless = false;
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    SimOptions options;
    std::string error; // empty when the command line is good

    bool ok() const { return error.empty(); }
};

// Parses the arguments after the program name. The options, their help and
// their defaults are one list of CLI11 definitions in simoptions.cpp.
ParsedOptions ParseSimOptions(const std::vector<std::string> &args);

// Every option with its default, from the same definitions.
std::string SimHelpText();
// "marlo-sim 1.0.0\n": the project's version, from the build.
std::string SimVersionText();
