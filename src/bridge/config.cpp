/*
 * Reads the bridge's TOML configuration into a BridgeConfig, or stops at the first fault and
 * reports it with file and line. LoadConfig reads and parses the text, readConfig hands each
 * section to its own reader, and each table passes through readTable, which refuses unknown keys.
 * The readers report by throwing Fault, which LoadConfig catches. [kit_defaults] is read first
 * because each kit starts as a copy of it. Hosts are resolved and compared once all the kits are
 * known, and DescribeConfig prints the finished result.
 */
#include "bridge/config.h"

#include "base/texts.h"
#include "bridge/outputs.h"
#include "bridge/tlsidentity.h"
#include "bridge/webaccess.h"
#include "link/link.h"

#include <openssl/ssl.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A fault found in the file: its line and what is wrong.
struct Fault {
    // A line of the configuration file; LoadConfig puts it between the file's name and the text of
    // the fault.
    int line;
    std::string what;
};

int lineOf(const toml::node &node)
{
    return static_cast<int>(node.source().begin.line);
}

bool validName(const std::string &name)
{
    if (name.empty())
        return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// The edits (a character added, dropped, changed, or two swapped) that make
// `a` of `b`.
std::size_t editDistance(std::string_view a, std::string_view b)
{
    // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. Row 0
    // and column 0 are the cost of adding or dropping everything, each other cell builds on cells
    // already filled, and the last one is the answer.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours swapped count as one edit. For "prot" and "port", at i = 3 and j = 3,
            // d[1][1] + 1 = 1 replaces the 2 that two changed letters would cost.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// A key written as the file would show it: [name] for a table, [[name]] for
// tables, "name" for a value.
std::string keyShown(std::string_view key, const toml::node &node)
{
    if (node.is_array_of_tables())
        return "[[" + std::string(key) + "]]";
    if (node.is_table())
        return "[" + std::string(key) + "]";
    return "\"" + std::string(key) + "\"";
}

// One table's keys: each known key has a reader that takes its node; any
// other key is a fault at its own line, with the known key it most likely
// meant (two edits at most, or one it begins).
using KeyReader = std::function<void(const toml::node &)>;
// `where` ends the message, as " in [mqtt]" does, and is empty for the root table. A reader throws
// a Fault of its own for a bad value, so the first fault met ends the whole read.
void readTable(const toml::table &table, const std::string &where,
               const std::map<std::string, KeyReader, std::less<>> &readers)
{
    // toml++ keeps a table sorted by key, so the readers run in that order and not in the file's.
    // A reader must not count on another key of its table having been read; checks that need two
    // keys belong after the call.
    for (const auto &[key, node] : table) {
        const auto reader = readers.find(key.str());
        if (reader != readers.end()) {
            reader->second(node);
            continue;
        }
        std::string_view nearest;
        std::size_t best = 3; // a guess is at most two edits away
        for (const auto &[known, unused] : readers) {
            const std::size_t distance = editDistance(key.str(), known);
            // A key of one or two letters is matched at one edit at most, since two edits would
            // turn it into almost any other short key. The strict comparison keeps the first of
            // equally near keys, in the map's order.
            if (distance < best && (key.str().size() >= 3 || distance <= 1)) {
                best = distance;
                nearest = known;
            }
        }
        // Reached without a near key, this finds one that the written key begins: "pass" is nine
        // edits from "password_file" but starts it. Once nearest is set the loop changes nothing
        // more, so the first match stays.
        for (const auto &[known, unused] : readers)
            if (nearest.empty() && key.str().size() >= 4 && known.starts_with(key.str()))
                nearest = known;
        const bool isTable = node.is_table() || node.is_array_of_tables();
        std::string what = std::string(isTable ? "unknown table " : "unknown key ") +
                           keyShown(key.str(), node) + where;
        if (!nearest.empty())
            what += "; did you mean " + keyShown(nearest, node) + "?";
        throw Fault{static_cast<int>(key.source().begin.line), what};
    }
}

std::string stringOf(const toml::node &node, std::string_view key)
{
    if (const auto value = node.value<std::string>(); value && node.is_string())
        return *value;
    throw Fault{lineOf(node), std::string(key) + " must be a text in quotes"};
}

// A host key's text: no port in it (the panel's address field takes
// HOST:PORT, the file a host and a port of its own). With `ipv6`, a text of
// two colons or more is an IPv6 address (the broker may have one).
std::string hostText(const std::string &host, int line, bool ipv6 = false)
{
    if (host.empty())
        throw Fault{line, "host is empty"};
    const auto colons = std::count(host.begin(), host.end(), ':');
    if (colons == 0 || (ipv6 && colons >= 2))
        return host;
    const std::optional<HostAndPort> split = SplitHostPort(host);
    if (colons == 1 && split && split->port && !split->host.empty())
        throw Fault{line, "host \"" + host + "\" holds a port: write host = \"" +
                              std::string(split->host) +
                              "\" and port = " + std::to_string(*split->port)};
    throw Fault{line, "host \"" + host + "\" may not hold ':' (a port goes in port =)"};
}

std::int64_t integerOf(const toml::node &node, std::string_view key, std::int64_t low,
                       std::int64_t high)
{
    // A value written as 5.0 is not an integer to toml++ and is refused. Both bounds are allowed
    // values, and they are applied to the full 64 bits, so the callers' casts to int, long or
    // uint16_t lose nothing.
    if (!node.is_integer())
        throw Fault{lineOf(node), std::string(key) + " must be a whole number"};
    const std::int64_t value = *node.value<std::int64_t>();
    if (value < low || value > high)
        throw Fault{lineOf(node), std::string(key) + " must be " + std::to_string(low) + " to " +
                                      std::to_string(high) + ", not " + std::to_string(value)};
    return value;
}

// A display key's text as the kit shows it (the panel's rule), or a fault at
// its line saying why not.
std::string displayOf(const toml::node &node)
{
    std::string error;
    const auto shown = DisplayText(stringOf(node, "display"), error);
    if (!shown)
        throw Fault{lineOf(node), "display: " + error};
    return *shown;
}

std::string hostName()
{
    // gethostname need not end a name that it had to cut. The array starts zeroed and its last
    // byte is kept out of the call, so the text is terminated either way.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "marlo-bridge";
    // The host name may hold dots; a topic level and an id should not.
    std::string id;
    // validName on one character is the test for an allowed one: "lab.pc1" becomes "lab-pc1",
    // which passes the check that a bridge_id from the file has to pass.
    for (const char c : std::string(name))
        id += validName(std::string(1, c)) ? c : '-';
    return id;
}

// The whole of `file` into `text`; "" when read, else the system's reason
// ("No such file or directory", "Permission denied", "Is a directory").
std::string readWhole(const std::string &file, std::string &text)
{
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::strerror(errno);
    text.clear();
    char buffer[16384];
    for (;;) {
        // Opening a folder for reading succeeds on Linux, and the failure comes only here; that is
        // how "Is a directory" reaches the caller.
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        // A signal that interrupts the read before any data came is no fault, so the read is tried
        // again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // close() may overwrite errno, so the reason of the failed read is saved first.
            const int error = errno;
            close(descriptor);
            return std::strerror(error);
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(descriptor);
    return {};
}

// Where a password_file, users_file, tls_cert or tls_key is read: an absolute one as it
// is; a relative one from systemd's credentials folder when the service was
// given credentials ($CREDENTIALS_DIRECTORY, LoadCredential=), else beside the
// configuration file. So `password_file = "mqtt-password"` reads the service's
// credential in the service and the file beside bridge.toml in a
// --check-config by hand.
std::string credentialPath(const std::string &name, const std::string &configFolder)
{
    // front() needs at least one character; credentialFile refuses an empty name before it calls
    // this.
    if (name.front() == '/')
        return name;
    const char *credentials = std::getenv("CREDENTIALS_DIRECTORY");
    const std::string folder = credentials && *credentials ? credentials : configFolder;
    // A configuration file named without a folder has an empty parent path. The name then stays
    // relative to the working directory, where joining the two would make it "/name".
    return folder.empty() ? name : folder + "/" + name;
}

// A file named by `key`: its name as written into `name`, and where it is read.
std::string credentialFile(const toml::node &node, std::string_view key,
                           const std::string &configFolder, std::string &name)
{
    name = stringOf(node, key);
    if (name.empty())
        throw Fault{lineOf(node), std::string(key) + " is empty"};
    return credentialPath(name, configFolder);
}

std::string readPassword(const std::string &file, std::string &password)
{
    if (std::string reason = readWhole(file, password); !reason.empty())
        return reason;
    // Text files usually end with a line break that is no part of the password. Each CR and LF at
    // the end goes; blanks, and line breaks further in, stay.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return {};
}

// "ADDRESS:PORT" of a served kit: four dotted decimal parts, port 1 to 65535.
bool parseServe(const std::string &text, sockaddr_in &address)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    in_addr parsed{};
    // Length and digits are checked ahead of std::stoi, which therefore sees 99999 at most and
    // cannot throw. inet_pton takes a dotted address alone, so a host name is refused here.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
        inet_pton(AF_INET, host.c_str(), &parsed) != 1)
        return false;
    const int number = std::stoi(port);
    if (number < 1 || number > 65535)
        return false;
    address = Ipv4Address(parsed, static_cast<std::uint16_t>(number));
    return true;
}

// What [kit_defaults] gives every [[kit]] and [[kit_series]] that does not
// say otherwise.
struct KitDefaults {
    KitConfig kit;                        // port, display, level
    std::string serveAddress = "0.0.0.0"; // for serve = PORT
};

// A series' number put into `text`: each {n} is the number, {n+100} or
// {n-1} the number moved, {n:02} (also {n+100:03}) padded with zeros to that
// width. Any other { is a fault at `line`.
std::string numbered(const std::string &text, long number, int line)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '{') {
            out += text[at];
            continue;
        }
        const std::size_t end = text.find('}', at);
        // Without a closing brace `inside` comes out empty, and the test below refuses the text.
        const std::string inside = text.substr(at + 1, end == std::string::npos ? 0 : end - at - 1);
        const auto bad = [&] {
            return Fault{line, "\"" + text +
                                   "\": in a [[kit_series]], { starts {n} (the kit's number), "
                                   "{n+100} or {n:02}"};
        };
        if (end == std::string::npos || inside.empty() || inside[0] != 'n')
            throw bad();
        // i walks over what follows the n: first an offset, then a width, both optional.
        // "{n+100:04}" for kit 7 gives offset 100 and width 4, so the value 107 is written as
        // "0107".
        std::size_t i = 1;
        long offset = 0;
        if (i < inside.size() && (inside[i] == '+' || inside[i] == '-')) {
            const bool minus = inside[i++] == '-';
            const std::size_t digits = i;
            // Six digits at most are taken, which keeps the offset well within a long. A seventh
            // is left standing and fails the later test that `inside` has been used up.
            while (i < inside.size() && isdigit(static_cast<unsigned char>(inside[i])) &&
                   i - digits < 6)
                offset = offset * 10 + (inside[i++] - '0');
            if (i == digits)
                throw bad();
            offset = minus ? -offset : offset;
        }
        std::size_t width = 0;
        if (i < inside.size() && inside[i] == ':') {
            // The width needs a 0 ahead of its one or two digits: "{n:02}" passes, while "{n:2}"
            // and "{n:0}" are refused. Each step checks that a character is left before it reads
            // one.
            if (++i >= inside.size() || inside[i++] != '0' || i >= inside.size())
                throw bad();
            const std::size_t digits = i;
            while (i < inside.size() && isdigit(static_cast<unsigned char>(inside[i])) &&
                   i - digits < 2)
                width = width * 10 + std::size_t(inside[i++] - '0');
            if (i == digits)
                throw bad();
        }
        if (i != inside.size())
            throw bad();
        const long value = number + offset;
        // The sign is kept apart so that the zeros go behind it: -3 at width 2 becomes "-03".
        std::string digits = std::to_string(value < 0 ? -value : value);
        if (digits.size() < width)
            digits.insert(0, width - digits.size(), '0');
        out += (value < 0 ? "-" : "") + digits;
        // Leaves `at` on the closing brace, which the loop's own step then passes. A } met outside
        // such a group is copied like any other character.
        at = end;
    }
    return out;
}

// A [[kit]] table, or with `number` the kit of that number of a
// [[kit_series]] (its texts hold {n}, see numbered()).
KitConfig readKit(const toml::table &table, int line, const KitDefaults &defaults,
                  std::optional<long> number = std::nullopt)
{
    // Starts as a copy of the defaults, so port, display and level keep their values from there
    // when the table leaves them out. A name and a host cannot come from the defaults, hence the
    // two flags that record whether the table gave them.
    KitConfig kit = defaults.kit;
    kit.line = line;
    kit.seriesNumber = number;
    bool named = false;
    bool hosted = false;
    const std::string where = number ? " in [[kit_series]]" : " in [[kit]]";
    // Each text of a kit that may hold {n} is read through this, so the checks that follow see the
    // text with the number already in it. Outside a series, braces are not treated in any special
    // way.
    const auto text = [&](const toml::node &n, std::string_view key) {
        const std::string written = stringOf(n, key);
        return number ? numbered(written, *number, lineOf(n)) : written;
    };
    // In a series a port may also be a text: "{n+2400}" gives kit 1 the port 2401. Outside a
    // series, or written as a number, it takes the plain integer check. A text that comes out
    // beyond 65535 for a later kit is a fault that names the kit.
    const auto port = [&](const toml::node &n, std::string_view key) {
        if (!number || !n.is_string())
            return static_cast<std::uint16_t>(integerOf(n, key, 1, 65535));
        const std::string given = text(n, key);
        // Length and digits are tested before std::stol runs, so it gets a short, plain number and
        // cannot throw.
        if (given.empty() || given.size() > 5 ||
            given.find_first_not_of("0123456789") != std::string::npos || std::stol(given) < 1 ||
            std::stol(given) > 65535)
            throw Fault{lineOf(n), std::string(key) + " \"" + stringOf(n, key) + "\" gives \"" +
                                       given + "\" for kit " + std::to_string(*number) +
                                       ", not a port 1 to 65535"};
        return static_cast<std::uint16_t>(std::stol(given));
    };
    std::map<std::string, KeyReader, std::less<>> readers = {
        {"name",
         [&](const toml::node &n) {
             // Looks at the text as written, before the number goes in: a fixed name would be the
             // same for each kit of the series, and the second one would then be refused as a
             // duplicate.
             if (number && stringOf(n, "name").find("{n") == std::string::npos)
                 throw Fault{lineOf(n), "name in a [[kit_series]] must hold {n}, the kit's "
                                        "number (e.g. \"desk-{n}\")"};
             kit.name = text(n, "name");
             if (!validName(kit.name))
                 throw Fault{lineOf(n),
                             "kit name \"" + kit.name + "\" may hold only A-Z, a-z, 0-9, _ and -"};
             named = true;
         }},
        {"host",
         [&](const toml::node &n) {
             kit.hostLine = lineOf(n);
             kit.host = hostText(text(n, "host"), lineOf(n));
             hosted = true;
         }},
        {"port", [&](const toml::node &n) { kit.port = port(n, "port"); }},
        {"display", [&](const toml::node &n) { kit.display = displayOf(n); }},
        {"level",
         [&](const toml::node &n) {
             kit.level = static_cast<int>(integerOf(n, "level", 0, MaxLevel));
         }},
        {"serve", [&](const toml::node &n) {
             kit.serveLine = lineOf(n);
             // A port alone: on [kit_defaults]' serve_address.
             kit.serveText = n.is_integer() || (number && n.is_string() &&
                                                stringOf(n, "serve").find(':') == std::string::npos)
                                 ? defaults.serveAddress + ":" + std::to_string(port(n, "serve"))
                                 : text(n, "serve");
             if (!parseServe(kit.serveText, kit.serve))
                 throw Fault{lineOf(n), "serve must be ADDRESS:PORT, an IPv4 address "
                                        "(0.0.0.0: every one) and a port 1 to 65535, "
                                        "e.g. \"0.0.0.0:2401\", or a port alone"};
         }}};
    // Without these two entries readTable would call count and first unknown keys. They are added
    // for a series alone, so a plain [[kit]] that holds either is still refused.
    if (number) {
        readers.emplace("count", [](const toml::node &) {}); // read by readSeries
        readers.emplace("first", [](const toml::node &) {});
    }
    readTable(table, where, readers);
    const std::string kind = number ? "[[kit_series]]" : "[[kit]]";
    if (!named)
        throw Fault{line, "a " + kind + " without a name"};
    if (!hosted)
        throw Fault{line, "kit \"" + kit.name + "\" has no host"};
    return kit;
}

// A [[kit_series]]: count kits numbered from first (default 1), each read as
// a [[kit]] with its number put into its texts.
std::vector<KitConfig> readSeries(const toml::table &table, int line, const KitDefaults &defaults)
{
    std::optional<long> count;
    long first = 1;
    // count and first are taken from the table directly, because the number of kits must be known
    // before the table is read once for each of them.
    if (const toml::node *n = table.get("count"))
        count = static_cast<long>(integerOf(*n, "count", 1, 1000));
    if (const toml::node *n = table.get("first"))
        first = static_cast<long>(integerOf(*n, "first", 0, 99999));
    if (!count)
        throw Fault{line, "a [[kit_series]] without a count (how many kits)"};
    std::vector<KitConfig> kits;
    // first = 5 and count = 3 give the kits 5, 6 and 7. The whole table is read anew for each
    // number, so a fault that does not depend on the number already shows at the first kit.
    for (long number = first; number < first + *count; ++number)
        kits.push_back(readKit(table, line, defaults, number));
    return kits;
}

// [kit_defaults]: what every kit takes unless it says otherwise.
KitDefaults readKitDefaults(const toml::node &node)
{
    if (!node.is_table())
        throw Fault{lineOf(node), "kit_defaults must be a table: [kit_defaults]"};
    KitDefaults defaults;
    KitConfig &kit = defaults.kit;
    // name, host and serve have no reader here, so writing one of them in [kit_defaults] is an
    // unknown key and not a default.
    readTable(*node.as_table(), " in [kit_defaults]",
              {{"port",
                [&](const toml::node &n) {
                    kit.port = static_cast<std::uint16_t>(integerOf(n, "port", 1, 65535));
                }},
               {"display", [&](const toml::node &n) { kit.display = displayOf(n); }},
               {"level",
                [&](const toml::node &n) {
                    kit.level = static_cast<int>(integerOf(n, "level", 0, MaxLevel));
                }},
               {"serve_address", [&](const toml::node &n) {
                    // Kept as text, since readKit puts a colon and the port behind it and has the
                    // whole parsed again. It is checked here so that a bad address is reported at
                    // its own line and not at a kit's serve.
                    defaults.serveAddress = stringOf(n, "serve_address");
                    in_addr parsed{};
                    if (inet_pton(AF_INET, defaults.serveAddress.c_str(), &parsed) != 1)
                        throw Fault{lineOf(n), "serve_address must be an IPv4 address "
                                               "(0.0.0.0: every one)"};
                }}});
    return defaults;
}

// Whether `text` is `min` to `max` characters, each one `allowed`.
template <typename Allowed>
bool madeOf(std::string_view text, std::size_t min, std::size_t max, Allowed allowed)
{
    if (text.size() < min || text.size() > max)
        return false;
    for (const char c : text)
        if (!allowed(c))
            return false;
    return true;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// An address the metrics server can listen on: "127.0.0.1:2346", "[::1]:2346".
bool validListen(const std::string &listen)
{
    // The last colon is the one before the port, which lets an IPv6 address in brackets hold
    // colons of its own.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string_view host = std::string_view(listen).substr(0, colon);
    const std::string_view port = std::string_view(listen).substr(colon + 1);
    // madeOf comes first and limits the port to five digits, so std::stoi cannot throw on it.
    if (!madeOf(port, 1, 5, isDigit) || std::stoi(std::string(port)) > 65535)
        return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return madeOf(host.substr(1, host.size() - 2), 1, host.size(), [](char c) {
            return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                   c == '.';
        });
    // Four dotted parts of one to three digits.
    std::size_t parts = 0;
    for (std::size_t start = 0;; ++parts) {
        const std::size_t dot = host.find('.', start);
        const std::string_view part = host.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!madeOf(part, 1, 3, isDigit))
            return false;
        if (dot == std::string_view::npos)
            return parts == 3;
        start = dot + 1;
    }
}

// [mqtt]: the broker and how to reach it. `portGiven` says whether port was
// set (without it, tls_ca changes the default port); a relative password_file
// may be beside the configuration file, in `configFolder`.
MqttConfig readMqtt(const toml::node &node, bool &portGiven, const std::string &configFolder)
{
    if (!node.is_table())
        throw Fault{lineOf(node), "mqtt must be a table: [mqtt]"};
    MqttConfig m;
    readTable(
        *node.as_table(), " in [mqtt]",
        {{"host",
          [&](const toml::node &v) { m.host = hostText(stringOf(v, "host"), lineOf(v), true); }},
         {"port",
          [&](const toml::node &v) {
              m.port = static_cast<int>(integerOf(v, "port", 1, 65535));
              portGiven = true;
          }},
         {"base_topic",
          [&](const toml::node &v) {
              m.baseTopic = stringOf(v, "base_topic");
              // + and # are MQTT's wildcards for subscriptions and may not stand in a topic that
              // is published to. front() and back() are valid because the test for an empty text
              // comes first.
              if (m.baseTopic.empty() || m.baseTopic.find_first_of("+#") != std::string::npos ||
                  m.baseTopic.front() == '/' || m.baseTopic.back() == '/')
                  throw Fault{lineOf(v), "base_topic must be a topic without + or # "
                                         "and without a leading or trailing /"};
          }},
         {"discovery_prefix",
          [&](const toml::node &v) {
              // An empty prefix passes, unlike an empty base_topic: it is how discovery is turned
              // off, as DescribeConfig shows.
              m.discoveryPrefix = stringOf(v, "discovery_prefix");
              if (m.discoveryPrefix.find_first_of("+#") != std::string::npos)
                  throw Fault{lineOf(v), "discovery_prefix may not hold + or #"};
          }},
         {"username", [&](const toml::node &v) { m.username = stringOf(v, "username"); }},
         {"password_file",
          [&](const toml::node &v) {
              // credentialFile leaves the name as written in passwordFile and returns the path it
              // stands for. The password itself is read at once, so a file that cannot be read is
              // a configuration fault at this line.
              m.passwordPath = credentialFile(v, "password_file", configFolder, m.passwordFile);
              if (const std::string reason = readPassword(m.passwordPath, m.password);
                  !reason.empty())
                  throw Fault{lineOf(v), "cannot read the password file \"" + m.passwordPath +
                                             "\": " + reason};
          }},
         {"tls_ca", [&](const toml::node &v) {
              // This name is used as written: a relative one starts from the working directory,
              // not from the credentials folder or configFolder as password_file does.
              m.tlsCa = stringOf(v, "tls_ca");
              if (access(m.tlsCa.c_str(), R_OK) != 0)
                  throw Fault{lineOf(v), "cannot read the certificate authority file \"" + m.tlsCa +
                                             "\": " + std::strerror(errno)};
          }}});
    return m;
}

// [metrics]: where the metrics are served, "ADDRESS:PORT".
std::string readMetrics(const toml::node &node)
{
    if (!node.is_table())
        throw Fault{lineOf(node), "metrics must be a table: [metrics]"};
    std::string listen;
    readTable(*node.as_table(), " in [metrics]",
              {{"listen", [&](const toml::node &v) {
                    listen = stringOf(v, "listen");
                    if (!validListen(listen))
                        throw Fault{lineOf(v), "listen must be ADDRESS:PORT, an "
                                               "IPv4 address or [an IPv6 one], "
                                               "e.g. \"127.0.0.1:2346\""};
                }}});
    return listen;
}

// Two kits served on one address and port (0.0.0.0 meets every address).
void refuseSharedServe(const KitConfig &kit, const std::vector<KitConfig> &before)
{
    for (const KitConfig &other : before)
        if (other.served() && other.serve.sin_port == kit.serve.sin_port &&
            (other.serve.sin_addr.s_addr == kit.serve.sin_addr.s_addr ||
             other.serve.sin_addr.s_addr == INADDR_ANY || kit.serve.sin_addr.s_addr == INADDR_ANY))
            throw Fault{kit.serveLine, "kit \"" + kit.name + "\" is served on " + kit.serveText +
                                           ", as kit \"" + other.name + "\" is (" +
                                           other.serveText + ")"};
}

// Whether the certificate chain and the key of [web] make a server's TLS
// identity. Throws the fault at the line of the file it lies in.
void checkTlsPair(const WebConfig &web, int certLine, int keyLine)
{
    // This context exists for the check alone and is freed on each way out, a thrown Fault
    // included.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                              SSL_CTX_free);
    if (!context)
        throw Fault{certLine, "cannot set up TLS"};
    const TlsIdentityFault fault = UseTlsIdentity(context.get(), web.tlsCertPath, web.tlsKeyPath);
    if (fault.file == TlsIdentityFault::File::Certificate)
        throw Fault{certLine, "tls_cert: " + fault.what};
    if (fault.file == TlsIdentityFault::File::Key)
        throw Fault{keyLine, "tls_key: " + fault.what};
}

// The locals carry what the readers learn for checks that can only be made later: the lines at
// which to report a fault between two keys, and whether the port was written at all. They must
// outlive the readTable call, whose lambdas hold references to them.
BridgeConfig readConfig(const toml::table &root, const std::string &configFolder)
{
    BridgeConfig config;
    bool portGiven = false;
    int webLine = 0;
    int certLine = 0;
    int keyLine = 0;
    // The defaults first: the kits take them wherever the table stands.
    KitDefaults defaults;
    if (const toml::node *n = root.get("kit_defaults"))
        defaults = readKitDefaults(*n);
    std::set<std::string> names;
    // Serves [[kit]] and [[kit_series]] alike, so names and served addresses are checked across
    // both: a series that makes desk-3 clashes with a [[kit]] of that name. Which of the two is
    // blamed depends on the order in which the keys are read.
    const auto addKits = [&](const toml::node &n, std::string_view key, std::string_view tables) {
        const toml::array *entries = n.as_array();
        if (!entries || !entries->is_array_of_tables())
            throw Fault{lineOf(n), std::string(key) + " must be tables: " + std::string(tables)};
        for (const toml::node &entry : *entries) {
            std::vector<KitConfig> kits;
            if (key == "kit")
                kits.push_back(readKit(*entry.as_table(), lineOf(entry), defaults));
            else
                kits = readSeries(*entry.as_table(), lineOf(entry), defaults);
            for (KitConfig &kit : kits) {
                if (!names.insert(kit.name).second)
                    throw Fault{lineOf(entry), "a second kit named \"" + kit.name + "\""};
                // config.kits holds the kits accepted so far, so a kit is not compared with itself
                // and each pair is met once. Two kits of one series are compared as well, which
                // catches a fixed serve port in it.
                if (kit.served())
                    refuseSharedServe(kit, config.kits);
                config.kits.push_back(std::move(kit));
            }
        }
    };
    readTable(
        root, "",
        {{"bridge_id",
          [&](const toml::node &n) {
              config.bridgeId = stringOf(n, "bridge_id");
              if (!validName(config.bridgeId))
                  throw Fault{lineOf(n), "bridge_id may hold only A-Z, a-z, 0-9, _ and -"};
          }},
         {"log_level",
          [&](const toml::node &n) {
              const std::string level = stringOf(n, "log_level");
              if (level != "info" && level != "debug")
                  throw Fault{lineOf(n), "log_level must be \"info\" or \"debug\""};
              config.debugLog = level == "debug";
          }},
         {"mqtt", [&](const toml::node &n) { config.mqtt = readMqtt(n, portGiven, configFolder); }},
         {"metrics",
          [&](const toml::node &n) {
              // readMetrics throws unless n is a table, so as_table() is not null on the next
              // line.
              config.metricsListen = readMetrics(n);
              if (const toml::node *listen = n.as_table()->get("listen"))
                  config.metricsLine = lineOf(*listen);
          }},
         {"web",
          [&](const toml::node &n) {
              if (!n.is_table())
                  throw Fault{lineOf(n), "web must be a table: [web]"};
              WebConfig &w = config.web;
              readTable(
                  *n.as_table(), " in [web]",
                  {{"listen",
                    [&](const toml::node &v) {
                        w.listen = stringOf(v, "listen");
                        // Noted outside the section as well, for the comparison with [metrics]
                        // once the root table has been read.
                        webLine = w.listenLine = lineOf(v);
                        if (!validListen(w.listen))
                            throw Fault{lineOf(v), "listen must be ADDRESS:PORT, an IPv4 address "
                                                   "or [an IPv6 one], e.g. \"127.0.0.1:8080\""};
                    }},
                   {"users_file",
                    [&](const toml::node &v) {
                        w.usersPath = credentialFile(v, "users_file", configFolder, w.usersFile);
                        std::string error;
                        if (!ReadUsersFile(w.usersPath, w.users, error))
                            throw Fault{lineOf(v), "users_file: " + error};
                    }},
                   {"tls_cert",
                    [&](const toml::node &v) {
                        certLine = lineOf(v);
                        w.tlsCertPath = credentialFile(v, "tls_cert", configFolder, w.tlsCert);
                        if (access(w.tlsCertPath.c_str(), R_OK) != 0)
                            throw Fault{lineOf(v), "cannot read the certificate file \"" +
                                                       w.tlsCertPath +
                                                       "\": " + std::strerror(errno)};
                    }},
                   {"tls_key", [&](const toml::node &v) {
                        keyLine = lineOf(v);
                        w.tlsKeyPath = credentialFile(v, "tls_key", configFolder, w.tlsKey);
                        if (access(w.tlsKeyPath.c_str(), R_OK) != 0)
                            throw Fault{lineOf(v), "cannot read the key file \"" + w.tlsKeyPath +
                                                       "\": " + std::strerror(errno)};
                    }}});
              // These checks wait until the whole of [web] is read, since each concerns a key that
              // may be absent or that is read after another.
              if (w.listen.empty())
                  throw Fault{lineOf(n), "[web] without listen"};
              if (w.tlsCert.empty() != w.tlsKey.empty())
                  throw Fault{std::max(certLine, keyLine),
                              "tls_cert and tls_key go together: give both or neither"};
              // Both paths were found readable by now, so what is left to check is what the files
              // hold and whether they belong together.
              if (!w.tlsCert.empty())
                  checkTlsPair(w, certLine, keyLine);
          }},
         {"kit_defaults", [](const toml::node &) {}}, // read first, below
         {"kit", [&](const toml::node &n) { addKits(n, "kit", "[[kit]]"); }},
         {"kit_series", [&](const toml::node &n) { addKits(n, "kit_series", "[[kit_series]]"); }}});
    // Giving both is fine as long as the texts are the same. The texts themselves are compared, so
    // the two addresses have to be spelled alike.
    if (!config.web.listen.empty() && !config.metricsListen.empty() &&
        config.web.listen != config.metricsListen)
        throw Fault{webLine, "[web] listen \"" + config.web.listen + "\" and [metrics] listen \"" +
                                 config.metricsListen +
                                 "\" differ: one server serves the page and /metrics; give one "
                                 "address or leave [metrics] out"};
    // A bridge_id written as an empty text was refused by validName, so an empty one here means
    // that the file gave none.
    if (config.bridgeId.empty())
        config.bridgeId = hostName();
    // 8883 is the registered port of MQTT over TLS. What counts is whether port was written, not
    // its value, so port = 1883 beside tls_ca stays 1883.
    if (!portGiven && !config.mqtt.tlsCa.empty())
        config.mqtt.port = 8883;
    return config;
}

} // namespace

ConfigResult LoadConfig(const std::string &file)
{
    ConfigResult result;
    std::string text;
    if (const std::string reason = readWhole(file, text); !reason.empty()) {
        result.exitCode = ExitConfigError;
        result.error = file + ": cannot read the configuration file: " + reason;
        return result;
    }
    try {
        // The text is parsed from memory, so a file that cannot be read and a fault in its TOML
        // stay two separate messages. The name goes along for toml++ to use as the source.
        const toml::table root = toml::parse(text, file);
        BridgeConfig config = readConfig(root, std::filesystem::path(file).parent_path().string());
        config.file = file;
        // Hosts are looked up only after the whole file has been accepted. One that does not
        // resolve gives a warning and no fault: the kit stays in the configuration with resolved
        // false.
        for (KitConfig &kit : config.kits) {
            in_addr address{};
            kit.resolved = ResolveDevice(kit.host, address);
            // Filled in even when the lookup failed, so resolved has to be asked before the
            // address is used, as the loop below does.
            kit.address = Ipv4Address(address, kit.port);
            if (!kit.resolved)
                result.warnings.push_back(file + ":" + std::to_string(kit.hostLine) + ": kit \"" +
                                          kit.name + "\": cannot resolve host \"" + kit.host +
                                          "\" now; the bridge shows it offline and tries again");
        }
        // Compares the addresses found and not the host texts, so a name and a number that lead to
        // the same address and port count as one kit. The map points into config.kits, which must
        // not change while it is in use.
        std::map<std::pair<std::uint32_t, std::uint16_t>, const KitConfig *> polled;
        for (const KitConfig &kit : config.kits) {
            if (!kit.resolved)
                continue; // its address is not known yet
            // try_emplace leaves an entry that is already there alone, so `first` is the earlier
            // kit and the fault is reported at the later one.
            const auto [first, added] =
                polled.try_emplace({kit.address.sin_addr.s_addr, kit.port}, &kit);
            if (!added)
                throw Fault{kit.line, "kit \"" + kit.name + "\" is at " + AddressText(kit.address) +
                                          ", as kit \"" + first->second->name +
                                          "\" is: one kit polled twice would fight itself over "
                                          "its display"};
        }
        // Set last, when nothing has thrown, so a faulty file leaves no half-read configuration in
        // the result. Warnings gathered before a late fault do stay in it.
        result.config = std::move(config);
    } catch (const toml::parse_error &error) {
        result.exitCode = ExitConfigError;
        result.error = file + ":" + std::to_string(error.source().begin.line) + ": " +
                       std::string(error.description());
    } catch (const Fault &fault) {
        result.exitCode = ExitConfigError;
        result.error = file + ":" + std::to_string(fault.line) + ": " + fault.what;
    }
    return result;
}

// Prints the configuration in effect, defaults and expanded series included, in the form of the
// file, with # before what is not a key. Of the password it shows only the file, and of the users
// only how many there are.
std::string DescribeConfig(const BridgeConfig &config)
{
    const MqttConfig &m = config.mqtt;
    std::ostringstream out;
    out << "configuration " << config.file << "\n"
        << "bridge_id = \"" << config.bridgeId << "\"\n"
        << "log_level = \"" << (config.debugLog ? "debug" : "info") << "\"\n"
        << "[mqtt]\n"
        << "host = \"" << m.host << "\"\n"
        << "port = " << m.port << "\n"
        << "base_topic = \"" << m.baseTopic << "\"\n"
        << "discovery_prefix = \"" << m.discoveryPrefix << "\""
        << (m.discoveryPrefix.empty() ? "  # discovery off" : "") << "\n";
    if (!m.username.empty())
        out << "username = \"" << m.username << "\"\n";
    // The path is added when it differs from the name as written, as it does once a relative name
    // has been joined to a folder.
    if (!m.passwordFile.empty())
        out << "password_file = \"" << m.passwordFile << "\"  # read"
            << (m.passwordPath != m.passwordFile ? " from " + m.passwordPath : "") << "\n";
    if (!m.tlsCa.empty())
        out << "tls_ca = \"" << m.tlsCa << "\"\n";
    if (!config.metricsListen.empty())
        out << "[metrics]\nlisten = \"" << config.metricsListen << "\"\n";
    if (!config.web.listen.empty()) {
        const WebConfig &w = config.web;
        out << "[web]\nlisten = \"" << w.listen << "\"\n";
        if (!w.usersFile.empty())
            out << "users_file = \"" << w.usersFile << "\"  # " << w.users.size()
                << (w.users.size() == 1 ? " user" : " users")
                << (w.usersPath != w.usersFile ? ", read from " + w.usersPath : "") << "\n";
        else
            out << "# no users_file: changes only from loopback clients\n";
        if (!w.tlsCert.empty()) {
            const auto from = [](const std::string &file, const std::string &path) {
                return path != file ? "  # read from " + path : std::string();
            };
            out << "tls_cert = \"" << w.tlsCert << "\"" << from(w.tlsCert, w.tlsCertPath) << "\n"
                << "tls_key = \"" << w.tlsKey << "\"" << from(w.tlsKey, w.tlsKeyPath) << "\n";
        }
    }
    for (const KitConfig &kit : config.kits) {
        // The kits of a series appear as separate [[kit]] tables with their numbers put in. Their
        // line is that of the series' table, so several kits may show the same one, told apart by
        // the number.
        out << "[[kit]]  # line " << kit.line
            << (kit.seriesNumber ? ": [[kit_series]], number " + std::to_string(*kit.seriesNumber)
                                 : std::string())
            << "\n"
            << "name = \"" << kit.name << "\"\n"
            << "host = \"" << kit.host << "\"  # "
            << (kit.resolved ? AddressText(kit.address.sin_addr) : "not resolved") << "\n"
            << "port = " << kit.port << "\n"
            << "display = \"" << kit.display << "\"\n"
            << "level = " << kit.level << "\n";
        if (kit.served())
            out << "serve = \"" << kit.serveText << "\"\n";
    }
    out << "# " << config.kits.size() << (config.kits.size() == 1 ? " kit" : " kits") << "\n";
    return out.str();
}
