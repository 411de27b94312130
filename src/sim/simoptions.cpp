#include "sim/simoptions.h"

#include <arpa/inet.h>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace {

// An option's name as given (so that "-h" and "--help" each quote
// themselves) and its value; empty for a flag.
struct Given {
    const std::string &name;
    const std::string &value;
};

struct ParseState {
    SimOptions &options;
    bool lengthChosen = false;
};

// One option: the parser finds it by a name in its usage and calls set,
// --help lists it. set returns an error message, empty when the value was taken.
struct OptionSpec {
    std::string_view heading; // starts a group in --help; empty: same group
    std::string_view usage;   // "--temp C": its names, then its value's if it takes one
    std::string_view help;
    std::string (*defaultText)(const SimOptions &); // nullptr: no "(default: ...)"
    std::string (*set)(ParseState &, Given);

    bool takesValue() const { return !usage.substr(usage.rfind(' ') + 1).starts_with('-'); }
    bool answersTo(std::string_view name) const
    {
        for (std::size_t at = 0; at < usage.size();) {
            const std::size_t end = std::min(usage.find(' ', at), usage.size());
            std::string_view word = usage.substr(at, end - at);
            if (word.ends_with(','))
                word.remove_suffix(1);
            if (word == name)
                return true;
            at = end + 1;
        }
        return false;
    }
};

std::optional<long long> parseInteger(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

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
    const auto value = parseInteger(g.value);
    if (!value)
        return g.name + " " + g.value + ": not a whole number";
    if (*value < low || *value > high)
        return g.name + " " + g.value + ": out of range (" + range + ")";
    target = static_cast<std::remove_reference_t<decltype(target)>>(*value);
    return {};
}

std::string on(bool &flag)
{
    flag = true;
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

std::string setReplyLength(ParseState &s, Given g, int length)
{
    if (s.lengthChosen)
        return g.name + ": only one of --ten, --short and --long can be given";
    s.lengthChosen = true;
    s.options.faults.replyLength = length;
    return {};
}

// "22.0", "-4.5": the --temp spelling, without the degree sign.
std::string celsiusText(int halfDegrees)
{
    const int magnitude = std::abs(halfDegrees);
    std::string text = halfDegrees < 0 ? "-" : "";
    text += std::to_string(magnitude / 2);
    text += magnitude % 2 ? ".5" : ".0";
    return text;
}

// The table the parser walks and --help lists, in the order of the help.
std::span<const OptionSpec> optionTable()
{
    static const OptionSpec table[] = {
        {"Face", "--headless",
         "no window: inputs from the options below, one log line per request on standard "
         "output; Ctrl+C or SIGTERM ends it. Without it the kit opens a window: the four "
         "display digits and the bargraph as the panel drives them, and controls for every "
         "input; that needs a display (X11 or Wayland)",
         nullptr, [](ParseState &s, Given) { return on(s.options.headless); }},

        {"Where it listens", "--bind ADDR[:PORT]",
         "dotted IPv4 address (or localhost) and UDP port to answer on. It listens on one "
         "address only, unless asked otherwise (--bind 0.0.0.0 answers on every interface, "
         "the network included). Port 0 lets the system choose; the start-up line says which",
         [](const SimOptions &o) { return AddressText(o.bindAddress, o.bindPort); },
         [](ParseState &s, Given g) { return setBind(g, s.options); }},

        {"Inputs (the window starts from them too)", "--temp C",
         "temperature in degrees Celsius, -231.0 to 280.5 in steps of 0.5",
         [](const SimOptions &o) { return celsiusText(o.inputs.tempHalfDegrees); },
         [](ParseState &s, Given g) {
             return setTemperature(g, s.options.inputs.tempHalfDegrees);
         }},
        {{},
         "--light P",
         "light in percent, 0 to 100",
         [](const SimOptions &o) { return std::to_string(o.inputs.light); },
         [](ParseState &s, Given g) { return setPercent(g, s.options.inputs.light); }},
        {{},
         "--trim1 P",
         "trimmer 1 in percent, 0 to 100",
         [](const SimOptions &o) { return std::to_string(o.inputs.trim1); },
         [](ParseState &s, Given g) { return setPercent(g, s.options.inputs.trim1); }},
        {{},
         "--trim2 P",
         "trimmer 2 in percent, 0 to 100",
         [](const SimOptions &o) { return std::to_string(o.inputs.trim2); },
         [](ParseState &s, Given g) { return setPercent(g, s.options.inputs.trim2); }},
        {{},
         "--keys BITS",
         "keys held down, bit k = key k: 0 to 255 or 0x00 to 0xFF",
         [](const SimOptions &o) { return std::to_string(o.inputs.keys); },
         [](ParseState &s, Given g) {
             return setInteger(g, 0, 255, "0 to 255, or 0x00 to 0xFF", s.options.inputs.keys);
         }},
        {{},
         "--animate",
         "let the inputs move by themselves: a slow temperature drift, light and trimmer "
         "sweeps, a key walking along",
         nullptr,
         [](ParseState &s, Given) { return on(s.options.animate); }},

        {"Reply length (one of them)", "--ten",
         "10-byte replies (a spare zero byte after the keys)",
         [](const SimOptions &o) { return std::to_string(o.faults.replyLength) + "-byte replies"; },
         [](ParseState &s, Given g) { return setReplyLength(s, g, 10); }},
        {{},
         "--short",
         "fault: 8-byte replies, too short (the panel shows no reply)",
         nullptr,
         [](ParseState &s, Given g) { return setReplyLength(s, g, 8); }},
        {{},
         "--long",
         "fault: 11-byte replies, too long for the panel's buffer",
         nullptr,
         [](ParseState &s, Given g) { return setReplyLength(s, g, 11); }},

        {"Faults on purpose", "--delay MS",
         "answer every request MS milliseconds late, 0 to 60000; over 200 the panel takes "
         "each reply one poll late",
         [](const SimOptions &o) { return std::to_string(o.faults.delayMs); },
         [](ParseState &s, Given g) { return setDelay(g, s.options.faults.delayMs); }},
        {{},
         "--jitter MS",
         "answer each request a further 0 to MS milliseconds late, 0 to 60000, drawn anew for "
         "every reply (so replies may overtake each other)",
         [](const SimOptions &o) { return std::to_string(o.faults.jitterMs); },
         [](ParseState &s, Given g) { return setDelay(g, s.options.faults.jitterMs); }},
        {{},
         "--drop PERCENT",
         "leave that share of requests unanswered, 0 to 100",
         [](const SimOptions &o) { return std::to_string(o.faults.dropPercent); },
         [](ParseState &s, Given g) {
             return setInteger(g, 0, 100, "0 to 100 percent", s.options.faults.dropPercent);
         }},
        {{},
         "--seed N",
         "fixes which requests --drop leaves unanswered and the --jitter draws "
         "(0 to 4294967295)",
         [](const SimOptions &o) {
             return o.faults.seed ? std::to_string(*o.faults.seed)
                                  : std::string("none, they differ per run");
         },
         [](ParseState &s, Given g) {
             std::uint32_t seed = 0;
             auto error = setInteger(g, 0, 0xFFFFFFFFll, "0 to 4294967295", seed);
             if (error.empty())
                 s.options.faults.seed = seed;
             return error;
         }},
        {{},
         "--from ADDR",
         "answer from another IPv4 address (a second socket bound to ADDR, e.g. 127.0.0.2); "
         "the panel refuses such replies",
         [](const SimOptions &o) {
             return o.faults.from ? AddressText(*o.faults.from)
                                  : std::string("the address it listens on");
         },
         [](ParseState &s, Given g) { return setFrom(g, s.options); }},
        {{},
         "--reply-port PORT",
         "answer from another local port, 1 to 65535 (a second socket bound to PORT); the "
         "panel takes such replies, as it compares only the address",
         [](const SimOptions &o) {
             return o.faults.replyPort ? std::to_string(*o.faults.replyPort)
                                       : std::string("the port it listens on");
         },
         [](ParseState &s, Given g) {
             std::uint16_t port = 0;
             auto error = setInteger(g, 1, 65535, "port 1 to 65535", port);
             if (error.empty())
                 s.options.faults.replyPort = port;
             return error;
         }},

        {"Information", "-h, --help", "this text", nullptr,
         [](ParseState &s, Given) { return on(s.options.help); }},
        {{},
         "--version",
         "the program's name and version",
         nullptr,
         [](ParseState &s, Given) { return on(s.options.version); }},
    };
    return table;
}

const OptionSpec *findOption(const std::string &name)
{
    for (const OptionSpec &spec : optionTable())
        if (spec.answersTo(name))
            return &spec;
    return nullptr;
}

// Appends text and then tail to out, wrapped at Width columns, each line after
// the first indented to the help column. The tail is never broken.
void appendWrapped(std::string &out, std::string_view text, const std::string &tail,
                   std::size_t column)
{
    constexpr std::size_t Width = 79;
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t space = std::min(text.find(' ', at), text.size());
        words.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    if (!tail.empty())
        words.push_back(tail);
    std::size_t lineLength = column;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0 && lineLength + 1 + words[i].size() > Width) {
            out.append("\n").append(column, ' ');
            lineLength = column;
        } else if (i > 0) {
            out += ' ';
            ++lineLength;
        }
        out += words[i];
        lineLength += words[i].size();
    }
    out += '\n';
}

} // namespace

ParsedOptions ParseSimOptions(const std::vector<std::string> &args)
{
    ParsedOptions result;
    ParseState state{result.options};
    const std::string noValue;
    std::size_t next = 0;
    while (next < args.size() && result.error.empty()) {
        std::string name = args[next++];
        std::optional<std::string> value;
        if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const OptionSpec *spec = findOption(name);
        if (!spec) {
            result.error = "unknown option " + name + " (see --help)";
        } else if (!spec->takesValue()) {
            result.error = value ? name + " takes no value" : spec->set(state, {name, noValue});
        } else {
            if (!value && next < args.size())
                value = args[next++];
            result.error = value ? spec->set(state, {name, *value}) : name + ": a value is missing";
        }
    }
    return result;
}

std::string SimHelpText()
{
    constexpr std::size_t HelpColumn = 21;
    const SimOptions defaults;
    std::string text = R"(Usage: marlo-sim [OPTIONS]

A virtual MARLO kit: answers the control panel's requests on UDP port 2345 as
the real kit does, so the panel can be tried without the hardware. It shows the
display and bargraph the panel sends, and answers with inputs you set.
)";
    for (const OptionSpec &spec : optionTable()) {
        if (!spec.heading.empty())
            text.append("\n").append(spec.heading).append(":\n");
        const std::string label = std::string("  ").append(spec.usage);
        text += label;
        if (label.size() + 1 > HelpColumn)
            text.append("\n").append(HelpColumn, ' ');
        else
            text += std::string(HelpColumn - label.size(), ' ');
        const std::string shownDefault =
            spec.defaultText ? std::string("(default: ") + spec.defaultText(defaults) + ")"
                             : std::string();
        appendWrapped(text, spec.help, shownDefault, HelpColumn);
    }
    return text + R"(
Options without a value are off unless given.
Requests that are not exactly 5 bytes long are counted and not answered.
Values out of range are refused with exit code 2.

Examples:
  marlo-sim --animate
  marlo-sim --headless --temp 23.5 --light 50 --trim1 100 --trim2 7 --keys 0x05
  marlo-sim --headless --bind 127.0.0.5:2345 --delay 300 --drop 20 --seed 1
)";
}

std::string SimVersionText()
{
    return std::string("marlo-sim ") + MARLO_VERSION + "\n";
}

std::string AddressText(std::uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::string AddressText(std::uint32_t address, std::uint16_t port)
{
    return AddressText(address) + ':' + std::to_string(port);
}
