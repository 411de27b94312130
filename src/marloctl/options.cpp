#include "marloctl/options.h"

#include "base/texts.h"
#include "link/link.h"
#include "protocol/segments.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <climits>
#include <cmath>
#include <set>
#include <sstream>

#ifndef MARLO_VERSION
#define MARLO_VERSION "unknown"
#endif

namespace {

// Help in the manner of a manual page: each option with its argument's name,
// then its description and its default, wrapped to fit 80 columns.
class ManFormatter : public CLI::Formatter {
public:
    static constexpr std::size_t NameWidth = 24;
    static constexpr std::size_t Width = 80;

    ManFormatter() { column_width(NameWidth); }

    std::string make_option_opts(const CLI::Option *opt) const override
    {
        return opt->get_type_size() != 0 ? " " + opt->get_type_name() : "";
    }
    std::string make_option_desc(const CLI::Option *opt) const override
    {
        std::string text = opt->get_description();
        if (!opt->get_default_str().empty())
            text += " (default: " + opt->get_default_str() + ")";
        return WrapWords(text, Width - NameWidth);
    }
    std::string make_description(const CLI::App *app) const override
    {
        return WrapWords(app->get_description(), Width) + "\n\n";
    }
    std::string make_footer(const CLI::App *app) const override
    {
        std::string text;
        std::istringstream paragraphs(app->get_footer());
        for (std::string line; std::getline(paragraphs, line);)
            text += (line.starts_with("  ") || line.empty() ? line : WrapWords(line, Width)) + '\n';
        return text;
    }
};

// A range check whose bounds the option's own help text states.
CLI::Validator inRange(int low, int high)
{
    return CLI::Range(low, high).description("");
}

void defineOptions(CLI::App &app, CtlOptions &o, bool &json, bool &csv)
{
    app.add_option("HOST", o.host,
                   "the kit: a dotted IPv4 address (1 to 4 parts, as the panel's address field "
                   "takes them) or a host name, resolved once at start; HOST:PORT is HOST with "
                   "--port PORT (a kit served by marlo-bridge, say)")
        ->type_name("")
        ->required();
    app.add_option("-p,--port", o.port, "UDP port of the kit, 1 to 65535")
        ->type_name("PORT")
        ->capture_default_str()
        ->check(inRange(1, 65535));
    app.add_option("-d,--display", o.display,
                   "up to four characters for the kit's display, as the panel lets them be "
                   "typed (digits, space, '-', '_', letters but K, Q, W, X; lower case is sent as "
                   "upper case); fewer are padded with spaces on the left")
        ->capture_default_str()
        ->check([](const std::string &text) {
            std::string error;
            DisplayText(text, error);
            return error;
        });
    app.add_option("-l,--level", o.level, "bargraph LEDs to light, 0 to 10")
        ->type_name("N")
        ->capture_default_str()
        ->check(inRange(0, MaxLevel));
    auto *watch = app.add_flag("-w,--watch", o.watch,
                               "poll until interrupted (Ctrl+C or SIGTERM end it after a complete "
                               "record); the exit code is that of the last exchange");
    app.add_option("-n,--count", o.count,
                   "poll N times, then exit (default: once, or until interrupted with --watch)")
        ->type_name("N")
        ->check(inRange(1, INT_MAX))
        ->excludes(watch);
    app.add_option(
           "-i,--interval", o.intervalMs,
           "milliseconds from one request to the next with --watch or --count, kept "
           "without drift, 1 to 3600000; an exchange that overruns it skips to the next due "
           "time")
        ->type_name("MS")
        ->capture_default_str()
        ->check(inRange(1, 3600000));
    app.add_option("-t,--timeout", o.timeoutMs,
                   "milliseconds to wait for each reply; a reply later than that is taken by "
                   "the next exchange, as the panel takes it; 0 to 60000 (--check holds the device "
                   "to the panel's 200 ms)")
        ->type_name("MS")
        ->capture_default_str()
        ->check(inRange(0, 60000));
    auto *jsonFlag = app.add_flag("--json", json,
                                  "one JSON object per line and exchange (NDJSON); with --check "
                                  "one object per check, then a summary");
    app.add_flag("--csv", csv, "a header line, then one comma-separated row per exchange")
        ->excludes(jsonFlag);
    auto *check = app.add_flag("--check", o.check,
                               "check whether the device answers the way the panel expects: a "
                               "fixed series of requests (about 31 s), then one line per check "
                               "with PASS, WARN, FAIL or SKIP and the measured figure, and a "
                               "summary; the exit status is 1 when a check failed");
    check->excludes(watch)->excludes("--count")->excludes("--csv");
    app.add_flag("--quick", o.quick,
                 "with --check: 6 requests at the panel's pace instead of 50 (about 8 s)")
        ->needs(check);
    app.add_option_function<std::string>(
           "--expect",
           [&o](const std::string &text) {
               std::string problem;
               if (const auto expect = ParseExpected(text, problem))
                   o.expect = *expect;
               else
                   throw CLI::ValidationError("--expect", problem);
           },
           "with --check: the readings set on the device, any of temp=C (in steps of 0.5), "
           "light=P, trim1=P, trim2=P (percent) and keys=BITS (0 to 255, 0x for hexadecimal), "
           "comma-separated; every reply is compared with them (check 6)")
        ->type_name("LIST")
        ->needs(check);
    app.add_option("--junit", o.junitFile,
                   "with --check: also write the report as JUnit XML to FILE, for CI servers")
        ->type_name("FILE")
        ->needs(check);
    app.set_version_flag("-V,--version", "marloctl " MARLO_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
}

} // namespace

std::optional<ExpectedReadings> ParseExpected(std::string_view text, std::string &problem)
{
    ExpectedReadings expect;
    std::set<std::string_view> named;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        start = comma + 1;
        const std::size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        const std::string_view value =
            equals == item.npos ? std::string_view() : item.substr(equals + 1);
        const std::string quoted = "\"" + std::string(item) + "\"";
        if (equals == item.npos || !named.insert(name).second) {
            problem = equals == item.npos ? quoted + " is not NAME=VALUE"
                                          : std::string(name) + " is given twice";
            return std::nullopt;
        }
        if (name == "temp") {
            double celsius = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), celsius);
            const double half = celsius * 2;
            if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
                half != std::floor(half) || half < -462 || half > 561) {
                problem = quoted + ": the temperature is -231.0 to 280.5 in steps of 0.5";
                return std::nullopt;
            }
            expect.temp = int(half);
        } else if (name == "light" || name == "trim1" || name == "trim2") {
            const auto percent = ParseWholeNumber(value);
            if (!percent || *percent < 0 || *percent > 100) {
                problem = quoted + ": a percentage is 0 to 100";
                return std::nullopt;
            }
            (name == "light"   ? expect.light
             : name == "trim1" ? expect.trim1
                               : expect.trim2) = unsigned(*percent);
        } else if (name == "keys") {
            const auto bits = ParseWholeNumber(value);
            if (!bits || *bits < 0 || *bits > 255) {
                problem = quoted + ": the keys are a byte, 0 to 255 (0x00 to 0xFF)";
                return std::nullopt;
            }
            expect.keys = std::uint8_t(*bits);
        } else {
            problem = quoted + ": the readings are temp, light, trim1, trim2 and keys";
            return std::nullopt;
        }
    }
    return expect;
}

CommandLine ParseCommandLine(int argc, const char *const *argv)
{
    CommandLine result;
    CLI::App app("Polls the MARLO kit over UDP the way the marlo-panel window does, for shells, "
                 "scripts and firmware tests: one exchange (or one every --interval) of the "
                 "panel's 5-byte request and the kit's 9- or 10-byte reply, printed as a line, "
                 "JSON or CSV on standard output; messages go to standard error.",
                 "marloctl");
    app.footer("Exit status: 0 every exchange answered (with --watch: the last one; with --check: "
               "no check failed), 1 an exchange not answered: its send failed, no reply came or "
               "the panel would refuse the reply (with --check: a check failed; on Windows also "
               "Winsock could not be started), 2 bad usage or input (a --junit file that cannot "
               "be written included, found before anything is sent), 3 the host neither parses "
               "nor resolves.\n\n"
               "Examples:\n"
               "  marloctl localhost\n"
               "  marloctl --display HELP --level 7 192.168.0.50\n"
               "  marloctl --watch bridge-host:2401\n"
               "  marloctl --watch --csv localhost > readings.csv\n"
               "  marloctl --check --junit report.xml 192.168.0.50");
    app.formatter(std::make_shared<ManFormatter>());
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("marloctl: ") + e.what() + "\nRun marloctl --help for the options.\n";
    });
    bool json = false;
    bool csv = false;
    defineOptions(app, result.options, json, csv);

    std::ostringstream out;
    std::ostringstream err;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e, out, err);
        result.exitCode = code == 0 ? 0 : ExitUsage;
        result.out = out.str();
        result.err = err.str();
        return result;
    }
    // HOST:PORT is HOST with --port PORT; given both ways, the two must agree.
    const std::optional<HostAndPort> split = SplitHostPort(result.options.host);
    if (!split || (split->port && app.get_option("--port")->count() > 0 &&
                   *split->port != result.options.port)) {
        result.exitCode = ExitUsage;
        result.err = "marloctl: HOST: " +
                     std::string(!split ? "the port after ':' must be a number from 1 to 65535"
                                        : "the port after ':' differs from --port") +
                     ": " + result.options.host + "\nRun marloctl --help for the options.\n";
        return result;
    }
    if (split->port) {
        result.options.portInHost = true;
        result.options.port = *split->port;
        result.options.host = std::string(split->host);
    }
    result.options.format = json  ? OutputFormat::Json
                            : csv ? OutputFormat::Csv
                                  : OutputFormat::Human;
    std::string error;
    result.options.display = DisplayText(result.options.display, error).value_or("");
    result.options.displayGiven = app.get_option("--display")->count() > 0;
    result.options.levelGiven = app.get_option("--level")->count() > 0;
    return result;
}

CommandLine ParseCommandLine(const std::vector<std::string> &args)
{
    std::vector<const char *> argv{"marloctl"};
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}
