#include "sim/simoptions.h"

#include "base/texts.h"
#include "protocol/datagrams.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace {

// An option's name and its value as given.
struct Given {
    const std::string &name;
    const std::string &value;
};

std::optional<std::uint32_t> parseAddress(const std::string &text)
{
    if (text == "localhost")
        return 0x7F000001u;
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

std::string setInteger(Given g, long long low, long long high, const char *range, auto &target)
{
    const auto value = ParseWholeNumber(g.value);
    if (!value)
        return g.name + " " + g.value + ": not a whole number";
    if (*value < low || *value > high)
        return g.name + " " + g.value + ": out of range (" + range + ")";
    target = static_cast<std::remove_reference_t<decltype(target)>>(*value);
    return {};
}

std::string setPercent(Given g, unsigned &target)
{
    return setInteger(g, 0, MaxPercent, "0 to 100 percent", target);
}

std::string setDelay(Given g, int &target)
{
    return setInteger(g, 0, MaxDelayMs, "0 to 60000 milliseconds", target);
}

std::string setTemperature(Given g, int &target)
{
    const std::string &text = g.value;
    double celsius = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), celsius);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(celsius))
        return g.name + " " + text + ": not a number (write e.g. 23.5 or -4)";
    const double half = celsius * 2.0;
    if (half < MinHalfDegrees || half > MaxHalfDegrees)
        return g.name + " " + text + ": out of range (-231.0 to 280.5 degrees Celsius)";
    if (half != std::floor(half))
        return g.name + " " + text + ": not a multiple of 0.5 degrees";
    target = static_cast<int>(half);
    return {};
}

std::string setSpeed(Given g, double &target)
{
    const std::string &text = g.value;
    double speed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), speed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(speed))
        return g.name + " " + text + ": not a number (write e.g. 10 or 0.5)";
    if (speed <= 0 || speed > MaxReplaySpeed)
        return g.name + " " + text + ": out of range (more than 0, up to 1000)";
    target = speed;
    return {};
}

std::string setBind(Given g, SimOptions &o)
{
    std::string host = g.value;
    if (const auto colon = g.value.rfind(':'); colon != std::string::npos) {
        host = g.value.substr(0, colon);
        const std::string port = g.value.substr(colon + 1);
        if (auto error = setInteger({g.name, port}, 0, 65535, "port 0 to 65535", o.bindPort);
            !error.empty())
            return error;
    }
    const auto address = parseAddress(host);
    if (!address)
        return g.name + " " + g.value + ": not an IPv4 address (write e.g. 127.0.0.1:2345)";
    o.bindAddress = *address;
    return {};
}

std::string setFrom(Given g, SimOptions &o)
{
    const auto address = parseAddress(g.value);
    if (!address)
        return g.name + " " + g.value + ": not an IPv4 address (write e.g. 127.0.0.2)";
    o.faults.from = *address;
    return {};
}

// An option with a value: `set` takes it, or returns the refusal, which is
// then the whole message.
template <typename Set>
CLI::Option *addValue(CLI::App &app, const std::string &name, const std::string &valueName,
                      const std::string &help, Set set)
{
    auto take = [name, set](const std::string &value) {
        if (std::string error = set(Given{name, value}); !error.empty())
            throw CLI::ValidationError(error);
    };
    return app.add_option_function<std::string>(name, take, help)->type_name(valueName);
}

CLI::Option *addFlag(CLI::App &app, const std::string &name, bool &flag, const std::string &help)
{
    return app.add_flag(name, flag, help)->disable_flag_override();
}

// Every option, in the order of the help; the groups are the help's headings.
// Returns the three reply-length flags, of which only one may be given.
std::vector<const CLI::Option *> defineOptions(CLI::App &app, SimOptions &o)
{
    const SimOptions defaults;
    // A value given twice: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    addFlag(app, "--headless", o.headless,
            "no window: inputs from the options below, one log line per request on standard "
            "output; Ctrl+C or SIGTERM ends it. Without it the kit opens a window: the four "
            "display digits and the bargraph as the panel drives them, and controls for every "
            "input; that needs a display (X11 or Wayland)")
        ->group("Face");

    addValue(app, "--bind", "ADDR[:PORT]",
             "dotted IPv4 address (or localhost) and UDP port to answer on. It listens on one "
             "address only, unless asked otherwise (--bind 0.0.0.0 answers on every interface, "
             "the network included). Port 0 lets the system choose; the start-up line says which",
             [&o](Given g) { return setBind(g, o); })
        ->default_str(AddressText(defaults.bindAddress, defaults.bindPort))
        ->group("Where it listens");
    addValue(app, "--kits", "N",
             "with --headless: N kits in one process, 1 to 65536, on consecutive loopback "
             "addresses from the --bind address on, each on the same port; a summary line for "
             "each second in which datagrams arrived instead of a line per request",
             [&o](Given g) { return setInteger(g, 1, MaxKits, "1 to 65536", o.kits); })
        ->default_str(std::to_string(defaults.kits))
        ->group("Where it listens");
    addFlag(app, "--log-requests", o.logRequests,
            "with --kits above 1: a log line per request all the same")
        ->group("Where it listens");

    const std::string inputs = "Inputs (the window starts from them too)";
    addValue(app, "--temp", "C", "temperature in degrees Celsius, -231.0 to 280.5 in steps of 0.5",
             [&o](Given g) { return setTemperature(g, o.inputs.tempHalfDegrees); })
        ->default_str(CelsiusText(defaults.inputs.tempHalfDegrees))
        ->group(inputs);
    addValue(app, "--light", "P", "light in percent, 0 to 100",
             [&o](Given g) { return setPercent(g, o.inputs.light); })
        ->default_str(std::to_string(defaults.inputs.light))
        ->group(inputs);
    addValue(app, "--trim1", "P", "trimmer 1 in percent, 0 to 100",
             [&o](Given g) { return setPercent(g, o.inputs.trim1); })
        ->default_str(std::to_string(defaults.inputs.trim1))
        ->group(inputs);
    addValue(app, "--trim2", "P", "trimmer 2 in percent, 0 to 100",
             [&o](Given g) { return setPercent(g, o.inputs.trim2); })
        ->default_str(std::to_string(defaults.inputs.trim2))
        ->group(inputs);
    addValue(
        app, "--keys", "BITS", "keys held down, bit k = key k: 0 to 255 or 0x00 to 0xFF",
        [&o](Given g) { return setInteger(g, 0, 255, "0 to 255, or 0x00 to 0xFF", o.inputs.keys); })
        ->default_str(std::to_string(defaults.inputs.keys))
        ->group(inputs);
    addFlag(app, "--animate", o.animate,
            "let the inputs move by themselves: a slow temperature drift, light and trimmer "
            "sweeps, a key walking along")
        ->group(inputs);

    const std::string replay = "Replay (in place of the inputs above)";
    addValue(app, "--replay", "FILE",
             "the inputs follow a log written by marloctl --csv: each record's raw words and "
             "keys from its elapsed_s on; a record without a reply makes the kit silent until "
             "the next one. At the end the last record holds",
             [&o](Given g) {
                 if (g.value.empty())
                     return g.name + ": a file name is missing";
                 o.replayFile = g.value;
                 return std::string();
             })
        ->group(replay);
    addValue(app, "--speed", "F",
             "play the replay F times as fast, more than 0 up to 1000 (0.5: half as fast)",
             [&o](Given g) { return setSpeed(g, o.speed); })
        ->default_str("1")
        ->group(replay);
    addFlag(app, "--loop", o.loop, "start the replay again at its end")->group(replay);

    const std::string lengths = "Reply length (one of them)";
    std::vector<const CLI::Option *> lengthFlags;
    const auto addLength = [&](const std::string &name, int length, const std::string &help) {
        CLI::Option *flag = app.add_flag_callback(
                                   name, [&o, length] { o.faults.replyLength = length; }, help)
                                ->disable_flag_override()
                                ->group(lengths);
        lengthFlags.push_back(flag);
        return flag;
    };
    addLength("--ten", 10, "10-byte replies (a spare zero byte after the keys)")
        ->default_str(std::to_string(defaults.faults.replyLength) + "-byte replies");
    addLength("--short", 8, "fault: 8-byte replies, too short (the panel shows no reply)");
    addLength("--long", 11, "fault: 11-byte replies, too long for the panel's buffer");

    const std::string faults = "Faults on purpose";
    addValue(app, "--delay", "MS",
             "answer every request MS milliseconds late, 0 to 60000; over 200 the panel takes "
             "each reply one poll late",
             [&o](Given g) { return setDelay(g, o.faults.delayMs); })
        ->default_str(std::to_string(defaults.faults.delayMs))
        ->group(faults);
    addValue(app, "--jitter", "MS",
             "answer each request a further 0 to MS milliseconds late, 0 to 60000, drawn anew "
             "for every reply (so replies may overtake each other)",
             [&o](Given g) { return setDelay(g, o.faults.jitterMs); })
        ->default_str(std::to_string(defaults.faults.jitterMs))
        ->group(faults);
    addValue(
        app, "--drop", "PERCENT", "leave that share of requests unanswered, 0 to 100",
        [&o](Given g) { return setInteger(g, 0, 100, "0 to 100 percent", o.faults.dropPercent); })
        ->default_str(std::to_string(defaults.faults.dropPercent))
        ->group(faults);
    addValue(app, "--seed", "N",
             "fixes which requests --drop leaves unanswered and the --jitter draws "
             "(0 to 4294967295)",
             [&o](Given g) {
                 std::uint32_t seed = 0;
                 auto error = setInteger(g, 0, 0xFFFFFFFFll, "0 to 4294967295", seed);
                 if (error.empty())
                     o.faults.seed = seed;
                 return error;
             })
        ->default_str("none, they differ per run")
        ->group(faults);
    addValue(app, "--from", "ADDR",
             "answer from another IPv4 address (a second socket bound to ADDR, e.g. 127.0.0.2); "
             "the panel refuses such replies",
             [&o](Given g) { return setFrom(g, o); })
        ->default_str("the address it listens on")
        ->group(faults);
    addValue(app, "--reply-port", "PORT",
             "answer from another local port, 1 to 65535 (a second socket bound to PORT); the "
             "panel takes such replies, as it compares only the address",
             [&o](Given g) {
                 std::uint16_t port = 0;
                 auto error = setInteger(g, 1, 65535, "port 1 to 65535", port);
                 if (error.empty())
                     o.faults.replyPort = port;
                 return error;
             })
        ->default_str("the port it listens on")
        ->group(faults);

    app.set_help_flag("-h,--help", "this text")->group("Information");
    app.set_version_flag("--version", SimVersionText(), "the program's name and version")
        ->group("Information");
    return lengthFlags;
}

// --help in the manner of a manual page: each group under its heading, each
// option's names and value at the left, its help and default wrapped in a
// column beside them.
class SimHelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override
    {
        constexpr std::size_t HelpColumn = 21;
        constexpr std::size_t HelpWidth = 79;
        std::string text = "Usage: marlo-sim [OPTIONS]\n\n" + app->get_description();
        std::string group;
        for (const CLI::Option *option : app->get_options()) {
            if (option->get_group() != group) {
                group = option->get_group();
                text.append("\n").append(group).append(":\n");
            }
            std::string label = "  ";
            for (const std::string &name : option->get_snames())
                label.append("-").append(name).append(", ");
            for (const std::string &name : option->get_lnames())
                label.append("--").append(name).append(", ");
            label.resize(label.size() - 2);
            if (option->get_type_size() != 0)
                label.append(" ").append(option->get_type_name());
            text += label;
            if (label.size() + 1 > HelpColumn)
                text.append("\n").append(HelpColumn, ' ');
            else
                text += std::string(HelpColumn - label.size(), ' ');
            const std::string &shownDefault = option->get_default_str();
            text +=
                WrapWords(option->get_description(), HelpWidth, HelpColumn,
                          shownDefault.empty() ? shownDefault : "(default: " + shownDefault + ")") +
                '\n';
        }
        return text + app->get_footer();
    }
};

// The program's command line, with its options writing into `options`.
struct SimCommandLine {
    CLI::App app{"A virtual MARLO kit: answers the control panel's requests on UDP port 2345 as\n"
                 "the real kit does, so the panel can be tried without the hardware. It shows the\n"
                 "display and bargraph the panel sends, and answers with inputs you set.\n",
                 "marlo-sim"};
    std::vector<const CLI::Option *> lengthFlags;

    explicit SimCommandLine(SimOptions &options)
    {
        app.footer(R"(
Options without a value are off unless given.
Requests that are not exactly 5 bytes long are counted and not answered.
Values out of range are refused with exit code 2.

Examples:
  marlo-sim --animate
  marlo-sim --headless --temp 23.5 --light 50 --trim1 100 --trim2 7 --keys 0x05
  marlo-sim --headless --bind 127.0.0.5:2345 --delay 300 --drop 20 --seed 1
  marlo-sim --headless --replay afternoon.csv --speed 10 --loop
)");
        app.formatter(std::make_shared<SimHelpFormatter>());
        // Words it does not know are refused after parsing, naming the first.
        app.allow_extras();
        lengthFlags = defineOptions(app, options);
    }

    // CLI11's words for a value that is missing or a flag given one, in the
    // kit's own: "--light: a value is missing", "--headless takes no value".
    std::string mismatchText(const CLI::ArgumentMismatch &e) const
    {
        const std::string what = e.what();
        std::string name = what.substr(0, what.find_first_of(": "));
        if (const CLI::Option *option = app.get_option_no_throw(
                name.starts_with('-') ? name : (name.size() == 1 ? "-" : "--") + name))
            name = option->get_name();
        if (what.find("flag override") != std::string::npos)
            return name + " takes no value";
        return name + ": a value is missing";
    }

    // --replay sets the inputs itself; --speed and --loop only tell how.
    std::string replayConflict() const
    {
        const bool replaying = app.count("--replay") > 0;
        for (const CLI::Option *option : app.parse_order()) {
            const std::string &name = option->get_name();
            if (replaying && option->get_group().starts_with("Inputs"))
                return name + ": not with --replay (the recording sets the inputs)";
            if (!replaying && (name == "--speed" || name == "--loop"))
                return name + ": only with --replay FILE";
        }
        return {};
    }

    // The second of --ten, --short and --long given, if any.
    const CLI::Option *secondLength() const
    {
        bool seen = false;
        for (const CLI::Option *option : app.parse_order()) {
            if (std::find(lengthFlags.begin(), lengthFlags.end(), option) == lengthFlags.end())
                continue;
            if (seen)
                return option;
            seen = true;
        }
        return nullptr;
    }
};

} // namespace

ParsedOptions ParseSimOptions(const std::vector<std::string> &args)
{
    ParsedOptions result;
    SimCommandLine line(result.options);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        line.app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        result.options.help = true;
        return result;
    } catch (const CLI::CallForVersion &) {
        result.options.version = true;
        return result;
    } catch (const CLI::ArgumentMismatch &e) {
        result.error = line.mismatchText(e);
        return result;
    } catch (const CLI::ParseError &e) {
        result.error = e.what();
        return result;
    }
    if (const auto extras = line.app.remaining(); !extras.empty()) {
        const std::string &first = extras.front();
        result.error = "unknown option " +
                       (first.starts_with("--") ? first.substr(0, first.find('=')) : first) +
                       " (see --help)";
    } else if (result.options.kits > 1 && !result.options.headless) {
        result.error = "--kits " + std::to_string(result.options.kits) +
                       ": many kits run only with --headless (the window shows one kit)";
    } else if (const CLI::Option *second = line.secondLength()) {
        result.error = second->get_name() + ": only one of --ten, --short and --long can be given";
    } else {
        result.error = line.replayConflict();
    }
    return result;
}

std::string SimHelpText()
{
    SimOptions options;
    return SimCommandLine(options).app.help();
}

std::string SimVersionText()
{
    return std::string("marlo-sim ") + MARLO_VERSION + "\n";
}
