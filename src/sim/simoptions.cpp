#include "sim/simoptions.h"

#include <arpa/inet.h>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace {

struct Parser {
    const std::vector<std::string> &args;
    std::size_t next = 0;
    std::string error;

    bool fail(const std::string &message)
    {
        if (error.empty())
            error = message;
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

bool setInteger(Parser &p, const std::string &name, const std::string &text, long long low,
                long long high, const char *what, auto &target)
{
    const auto value = parseInteger(text);
    if (!value)
        return p.fail(name + " " + text + ": not a whole number");
    if (*value < low || *value > high)
        return p.fail(name + " " + text + ": out of range (" + what + ")");
    target = static_cast<std::remove_reference_t<decltype(target)>>(*value);
    return true;
}

bool setTemperature(Parser &p, const std::string &name, const std::string &text, int &target)
{
    double celsius = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), celsius);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(celsius))
        return p.fail(name + " " + text + ": not a number (write e.g. 23.5 or -4)");
    const double half = celsius * 2.0;
    if (half < MinHalfDegrees || half > MaxHalfDegrees)
        return p.fail(name + " " + text + ": out of range (-231.0 to 280.5 degrees Celsius)");
    if (half != std::floor(half))
        return p.fail(name + " " + text + ": not a multiple of 0.5 degrees");
    target = static_cast<int>(half);
    return true;
}

bool setBind(Parser &p, const std::string &name, const std::string &text, SimOptions &o)
{
    std::string host = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        if (!setInteger(p, name, text.substr(colon + 1), 0, 65535, "port 0 to 65535", o.bindPort))
            return false;
    }
    const auto address = parseAddress(host);
    if (!address)
        return p.fail(name + " " + text + ": not an IPv4 address (write e.g. 127.0.0.1:2345)");
    o.bindAddress = *address;
    return true;
}

bool setReplyLength(Parser &p, const std::string &name, int length, SimOptions &o,
                    bool &lengthChosen)
{
    if (lengthChosen)
        return p.fail(name + ": only one of --ten, --short and --long can be given");
    lengthChosen = true;
    o.faults.replyLength = length;
    return true;
}

} // namespace

ParsedOptions ParseSimOptions(const std::vector<std::string> &args)
{
    ParsedOptions result;
    SimOptions &o = result.options;
    Parser p{args, 0, {}};
    bool lengthChosen = false;

    while (p.next < args.size() && p.error.empty()) {
        std::string name = args[p.next++];
        std::optional<std::string> inlineValue;
        if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return inlineValue;
            if (p.next < args.size())
                return args[p.next++];
            p.fail(name + ": a value is missing");
            return std::nullopt;
        };
        auto flag = [&]() {
            if (inlineValue)
                return p.fail(name + " takes no value");
            return true;
        };

        if (name == "--help" || name == "-h") {
            if (flag())
                o.help = true;
        } else if (name == "--version") {
            if (flag())
                o.version = true;
        } else if (name == "--headless") {
            if (flag())
                o.headless = true;
        } else if (name == "--animate") {
            if (flag())
                o.animate = true;
        } else if (name == "--ten") {
            if (flag())
                setReplyLength(p, name, 10, o, lengthChosen);
        } else if (name == "--short") {
            if (flag())
                setReplyLength(p, name, 8, o, lengthChosen);
        } else if (name == "--long") {
            if (flag())
                setReplyLength(p, name, 11, o, lengthChosen);
        } else if (name == "--bind") {
            if (const auto v = value())
                setBind(p, name, *v, o);
        } else if (name == "--temp") {
            if (const auto v = value())
                setTemperature(p, name, *v, o.inputs.tempHalfDegrees);
        } else if (name == "--light") {
            if (const auto v = value())
                setInteger(p, name, *v, 0, 100, "0 to 100 percent", o.inputs.light);
        } else if (name == "--trim1") {
            if (const auto v = value())
                setInteger(p, name, *v, 0, 100, "0 to 100 percent", o.inputs.trim1);
        } else if (name == "--trim2") {
            if (const auto v = value())
                setInteger(p, name, *v, 0, 100, "0 to 100 percent", o.inputs.trim2);
        } else if (name == "--keys") {
            if (const auto v = value())
                setInteger(p, name, *v, 0, 255, "0 to 255, or 0x00 to 0xFF", o.inputs.keys);
        } else if (name == "--delay") {
            if (const auto v = value())
                setInteger(p, name, *v, 0, MaxDelayMs, "0 to 60000 milliseconds", o.faults.delayMs);
        } else if (name == "--jitter") {
            if (const auto v = value())
                setInteger(p, name, *v, 0, MaxDelayMs, "0 to 60000 milliseconds",
                           o.faults.jitterMs);
        } else if (name == "--drop") {
            if (const auto v = value())
                setInteger(p, name, *v, 0, 100, "0 to 100 percent", o.faults.dropPercent);
        } else if (name == "--seed") {
            std::uint32_t seed = 0;
            if (const auto v = value();
                v && setInteger(p, name, *v, 0, 0xFFFFFFFFll, "0 to 4294967295", seed))
                o.faults.seed = seed;
        } else if (name == "--from") {
            if (const auto v = value()) {
                if (const auto address = parseAddress(*v))
                    o.faults.from = *address;
                else
                    p.fail(name + " " + *v + ": not an IPv4 address (write e.g. 127.0.0.2)");
            }
        } else {
            p.fail("unknown option " + name + " (see --help)");
        }
    }
    result.error = p.error;
    return result;
}

std::string SimHelpText()
{
    return R"(Usage: marlo-sim [OPTIONS]

A virtual MARLO kit: answers the control panel's requests on UDP port 2345 as
the real kit does, so the panel can be tried without the hardware. It shows the
display and bargraph the panel sends, and answers with inputs you set.

Faces:
  (default)          a window: the four display digits and the bargraph as the
                     panel drives them, and controls for every input; needs a
                     display (X11 or Wayland)
  --headless         no window: inputs from the options below, one log line per
                     request on standard output; Ctrl+C or SIGTERM ends it

Where it listens:
  --bind ADDR[:PORT] dotted IPv4 address (or localhost) and UDP port to answer
                     on; default 127.0.0.1:2345. It listens on one address only,
                     unless asked otherwise (--bind 0.0.0.0 answers on every
                     interface, the network included). Port 0 lets the system
                     choose; the start-up line says which.

Inputs (the window starts from them too):
  --temp C           temperature in degrees Celsius, -231.0 to 280.5 in steps
                     of 0.5 (default 22.0)
  --light P          light in percent, 0 to 100 (default 60)
  --trim1 P          trimmer 1 in percent, 0 to 100 (default 30)
  --trim2 P          trimmer 2 in percent, 0 to 100 (default 70)
  --keys BITS        keys held down, bit k = key k: 0 to 255 or 0x00 to 0xFF
                     (default 0)
  --animate          let the inputs move by themselves: a slow temperature
                     drift, light and trimmer sweeps, a key walking along

Reply length (one of them):
  --ten              10-byte replies (a spare zero byte after the keys); the
                     default is 9 bytes
  --short            fault: 8-byte replies, too short (the panel shows no reply)
  --long             fault: 11-byte replies, too long for the panel's buffer

Faults on purpose:
  --delay MS         answer every request MS milliseconds late, 0 to 60000;
                     over 200 the panel takes each reply one poll late
  --jitter MS        answer each request a further 0 to MS milliseconds late,
                     0 to 60000, drawn anew for every reply (so replies may
                     overtake each other)
  --drop PERCENT     leave that share of requests unanswered, 0 to 100
  --seed N           fixes which requests --drop leaves unanswered and the
                     --jitter draws (0 to 4294967295); without it they differ
                     per run
  --from ADDR        answer from another IPv4 address (a second socket bound
                     to ADDR, e.g. 127.0.0.2); the panel refuses such replies

  -h, --help         this text
  --version          the version number

Requests that are not exactly 5 bytes long are counted and not answered.
Values out of range are refused with exit code 2.

Examples:
  marlo-sim --animate
  marlo-sim --headless --temp 23.5 --light 50 --trim1 100 --trim2 7 --keys 0x05
  marlo-sim --headless --bind 127.0.0.5:2345 --delay 300 --drop 20 --seed 1
)";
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
