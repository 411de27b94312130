#pragma once

// marloctl's command line. The options are one table of CLI11 definitions whose
// help texts and defaults make up --help (and the manual's OPTIONS section);
// parsing never exits the process, so tests can drive it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int ExitAnswered = 0;
inline constexpr int ExitNotAnswered = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitUnresolved = 3;

enum class OutputFormat { Human, Json, Csv };

// Readings the author has set on the device, for marloctl --check --expect:
// each one given is compared with every reply.
struct ExpectedReadings {
    std::optional<int> temp; // half-degrees
    std::optional<unsigned> light, trim1, trim2;
    std::optional<std::uint8_t> keys;
    bool any() const { return temp || light || trim1 || trim2 || keys; }
};

// "temp=23.5,light=50,trim1=100,trim2=7,keys=0x05", any subset in any order;
// on an error, `problem` says what is wrong.
std::optional<ExpectedReadings> ParseExpected(std::string_view text, std::string &problem);

struct CtlOptions {
    std::string host;
    std::uint16_t port = 2345;
    std::string display = "1234"; // the four characters sent, as DisplayText() makes them
    int level = 0;
    bool displayGiven = false; // --display on the command line
    bool levelGiven = false;   // --level on the command line
    bool portInHost = false;   // HOST:PORT, the form for a kit a bridge serves
    bool watch = false;
    int count = 0; // 0: one exchange (or endless with --watch)
    int intervalMs = 500;
    int timeoutMs = 200;
    OutputFormat format = OutputFormat::Human;
    // --check
    bool check = false;
    bool quick = false;
    std::string junitFile;
    ExpectedReadings expect;
};

struct CommandLine {
    CtlOptions options;
    // Set when the program is to end at once: --help, --version (0) or a
    // usage error (ExitUsage); `out` and `err` hold what to print.
    std::optional<int> exitCode;
    std::string out;
    std::string err;
};

// Parses argv[1..argc) (argv[0] names the program in the help).
CommandLine ParseCommandLine(int argc, const char *const *argv);
CommandLine ParseCommandLine(const std::vector<std::string> &args); // without the program name
