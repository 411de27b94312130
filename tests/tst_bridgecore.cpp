// marlo-bridge's core without a process or a broker: the MQTT commands as
// they are parsed and checked, and the configuration file's faults as
// LoadConfig reports them (one line with the file and the line, the exit
// code), kit defaults and series, hosts that do not resolve (looked up again,
// and the poller taking the address when it comes). Each row names its case.
// Files go to a temporary folder; their kit addresses (127.0.32.x) are only
// parsed, never reached; the poller's stand-in kit answers on 127.0.32.17.

#include "base/stopsignal.h"
#include "bridge/commands.h"
#include "bridge/config.h"
#include "bridge/hostretry.h"
#include "bridge/poller.h"

#include <doctest/doctest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// --- commands ------------------------------------------------------------------

struct CommandRow {
    const char *name;
    const char *leaf; // the topic's end: B/K/LEAF
    std::string payload;
    // What is applied when taken; with a refusal, `error` is its exact text.
    std::optional<std::string> display;
    // Empty means the command leaves the level alone, which is different from setting it to 0. The
    // same goes for the display, where an empty text from the payload sets four blanks.
    std::optional<int> level;
    // Empty marks a row whose payload is taken; the test derives the expected outcome from that.
    std::string error;
};

// A refusal quotes the character as it was sent: "kk" is refused with 'k', although texts that are
// taken come out in upper case. A JSON command is all or nothing, so a good display beside a level
// of 99 is not applied. The plain level topic takes decimal digits only, hence the refusals of 0x5
// and of " 3", which a laxer number reader would let pass.
const CommandRow Commands[] = {
    // Taken: the display as the kit shows it (upper case, right-aligned).
    {"display text", "set/display", "a-_7", "A-_7", std::nullopt, ""},
    {"display short, right-aligned", "set/display", "hi", "  HI", std::nullopt, ""},
    {"display empty: all blank", "set/display", "", "    ", std::nullopt, ""},
    {"level lowest", "set/level", "0", std::nullopt, 0, ""},
    {"level highest", "set/level", "10", std::nullopt, 10, ""},
    {"json both", "set", R"({"display": "bye", "level": 4})", " BYE", 4, ""},
    {"json level only", "set", R"({"level": 0})", std::nullopt, 0, ""},
    {"json display only, empty", "set", R"({"display": ""})", "    ", std::nullopt, ""},
    // Refused, with the words the error topic carries.
    {"display character", "set/display", "WAX", std::nullopt, std::nullopt,
     "display: the display cannot show 'W'"},
    {"display too long", "set/display", "12345", std::nullopt, std::nullopt,
     "display: at most four characters fit the display, \"12345\" has 5"},
    {"display point", "set/display", "1.5", std::nullopt, std::nullopt,
     "display: the display cannot show '.'"},
    {"level above 10", "set/level", "11", std::nullopt, std::nullopt,
     "level must be 0 to 10, not 11"},
    {"level negative", "set/level", "-1", std::nullopt, std::nullopt,
     "level must be 0 to 10, not -1"},
    {"level a word", "set/level", "two", std::nullopt, std::nullopt,
     "level must be a whole number, 0 to 10"},
    {"level a fraction", "set/level", "2.5", std::nullopt, std::nullopt,
     "level must be a whole number, 0 to 10"},
    {"level hexadecimal", "set/level", "0x5", std::nullopt, std::nullopt,
     "level must be a whole number, 0 to 10"},
    {"level with a space", "set/level", " 3", std::nullopt, std::nullopt,
     "level must be a whole number, 0 to 10"},
    {"level empty", "set/level", "", std::nullopt, std::nullopt,
     "level must be a whole number, 0 to 10"},
    {"level beyond 64 bits", "set/level", "99999999999999999999", std::nullopt, std::nullopt,
     "level must be a whole number, 0 to 10"},
    {"json broken", "set", "{not json", std::nullopt, std::nullopt, "not JSON"},
    {"json array", "set", "[1, 2]", std::nullopt, std::nullopt, "not a JSON object"},
    {"json display character", "set", R"({"display": "kk"})", std::nullopt, std::nullopt,
     "display: the display cannot show 'k'"},
    {"json display a number", "set", R"({"display": 5})", std::nullopt, std::nullopt,
     "display must be a text"},
    {"json level above 10", "set", R"({"level": 12})", std::nullopt, std::nullopt,
     "level must be 0 to 10, not 12"},
    {"json level a text", "set", R"({"level": "3"})", std::nullopt, std::nullopt,
     "level must be a whole number"},
    {"json level a fraction", "set", R"({"level": 2.5})", std::nullopt, std::nullopt,
     "level must be a whole number"},
    {"json good display, bad level: nothing taken", "set", R"({"display": "ab", "level": 99})",
     std::nullopt, std::nullopt, "level must be 0 to 10, not 99"},
    {"json unknown field", "set", R"({"colour": 1})", std::nullopt, std::nullopt,
     R"(unknown field "colour" (display and level are known))"},
    {"json empty object", "set", "{}", std::nullopt, std::nullopt, "neither display nor level"},
};

TEST_CASE("commands: each payload taken with its values or refused with its error")
{
    for (const CommandRow &row : Commands) {
        INFO(std::string(row.name));
        const std::optional<ParsedCommand> parsed = ParseCommand(row.leaf, row.payload);
        // ParseCommand has two ways to say no: an empty result for a topic that is no command, and
        // a result with an error for a bad payload. The rows test the second, so the first would
        // make the checks below meaningless.
        REQUIRE(parsed); // every row's leaf is a command topic
        const bool taken = row.error.empty();
        CHECK(parsed->error == row.error);
        // A command and an error exclude each other: with an error there must be no command that a
        // caller could apply by mistake.
        CHECK(parsed->command.has_value() == taken);
        // The command is tested again because CHECK goes on after a failure, and the lines inside
        // dereference it.
        if (taken && parsed->command) {
            CHECK(parsed->command->display == row.display);
            CHECK(parsed->command->level == row.level);
        }
    }
}

TEST_CASE("commands: other topic ends are no commands")
{
    // Near misses are included: "set/" with nothing after the slash, and "state" and "error",
    // which do not begin with set. The payload "1" would be a valid level, so the refusal can only
    // come from the topic.
    for (const char *leaf : {"set/colour", "state", "error", "", "set/"}) {
        CAPTURE(leaf);
        CHECK_FALSE(ParseCommand(leaf, "1").has_value());
    }
}

// --- configuration faults -------------------------------------------------------

// A temporary folder for the files, removed when the program ends.
std::filesystem::path workFolder()
{
    struct Folder {
        std::filesystem::path path;
        Folder()
        {
            // A writable array, because mkdtemp replaces the X's in place with the name it chose.
            char name[] = "/tmp/tst_bridgecore-XXXXXX";
            REQUIRE(mkdtemp(name));
            path = name;
        }
        ~Folder()
        {
            // The overload with an error code does not throw when a file cannot be removed. An
            // exception leaving this destructor would end the program.
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    // Created at the first call and shared by all later ones, so files written in one case stay
    // for the next; the destructor runs at the normal end of the program.
    static const Folder folder;
    return folder.path;
}

std::string writeFile(const std::string &name, const std::string &text)
{
    const std::string path = (workFolder() / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the caller loads the file. Binary mode keeps "\r\n" as given, and truncation lets the rows
    // reuse one file name.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

const std::string Head = "bridge_id = \"t\"\n[mqtt]\nhost = \"127.0.32.1\"\n";
const std::string GoodKit = "[[kit]]\nname = \"a\"\nhost = \"127.0.32.9\"\n";

struct FaultRow {
    const char *name;
    std::string text;
    int line;
    std::string message; // after "FILE:LINE: "
};

// Suggestions are given for near matches: "hots" leads to "host", and "password", the beginning of
// a longer key, to "password_file", while the two-letter "pt" gets none. In a series the fault can
// depend on the number: "{n+65534}" is a valid 65535 for kit 1 and fails at kit 2 with 65536. Kits
// made by a series also take part in the checks for double names, addresses and serving ports.
const FaultRow Faults[] = {
    {"unknown top-level key", "bridge_id = \"t\"\ncolour = \"red\"\n", 2, "unknown key \"colour\""},
    {"bridge_id with a space", "bridge_id = \"lab 1\"\n", 1,
     "bridge_id may hold only A-Z, a-z, 0-9, _ and -"},
    {"mqtt not a table", "mqtt = 3\n", 1, "mqtt must be a table: [mqtt]"},
    {"unknown key in [mqtt]", Head + "hots = \"x\"\n", 4,
     "unknown key \"hots\" in [mqtt]; did you mean \"host\"?"},
    {"a key begun", Head + "password = \"x\"\n", 4,
     "unknown key \"password\" in [mqtt]; did you mean \"password_file\"?"},
    {"a table misspelt", "[mqqt]\nhost = \"x\"\n", 1, "unknown table [mqqt]; did you mean [mqtt]?"},
    {"kits for kit", Head + "[[kits]]\nname = \"a\"\nhost = \"127.0.32.9\"\n", 4,
     "unknown table [[kits]]; did you mean [[kit]]?"},
    {"a short key, two edits off", Head + "pt = 1\n", 4, "unknown key \"pt\" in [mqtt]"},
    {"mqtt host with a port", "[mqtt]\nhost = \"127.0.32.1:1883\"\n", 2,
     "host \"127.0.32.1:1883\" holds a port: write host = \"127.0.32.1\" and port = 1883"},
    {"mqtt host empty", "[mqtt]\nhost = \"\"\n", 2, "host is empty"},
    {"mqtt host a number", "[mqtt]\nhost = 5\n", 2, "host must be a text in quotes"},
    {"mqtt port zero", Head + "port = 0\n", 4, "port must be 1 to 65535, not 0"},
    {"base_topic with a wildcard", Head + "base_topic = \"lab/#\"\n", 4,
     "base_topic must be a topic without + or # and without a leading or trailing /"},
    {"base_topic ending in /", Head + "base_topic = \"lab/\"\n", 4,
     "base_topic must be a topic without + or # and without a leading or trailing /"},
    {"discovery_prefix with a wildcard", Head + "discovery_prefix = \"ha/+\"\n", 4,
     "discovery_prefix may not hold + or #"},
    {"password file missing", Head + "password_file = \"/nonexistent/pw\"\n", 4,
     "cannot read the password file \"/nonexistent/pw\": No such file or directory"},
    {"password file a folder", Head + "password_file = \"/tmp\"\n", 4,
     "cannot read the password file \"/tmp\": Is a directory"},
    {"password file empty name", Head + "password_file = \"\"\n", 4, "password_file is empty"},
    {"certificate authority missing", Head + "tls_ca = \"/nonexistent/ca.pem\"\n", 4,
     "cannot read the certificate authority file \"/nonexistent/ca.pem\": No such file or "
     "directory"},
    {"users file missing", "[web]\nlisten = \"127.0.0.1:8080\"\nusers_file = \"/nonexistent/u\"\n",
     3, "users_file: cannot read \"/nonexistent/u\": No such file or directory"},
    {"users file a folder", "[web]\nlisten = \"127.0.0.1:8080\"\nusers_file = \"/tmp\"\n", 3,
     "users_file: cannot read \"/tmp\": Is a directory"},
    {"metrics not a table", "metrics = \"127.0.0.1:2346\"\n", 1,
     "metrics must be a table: [metrics]"},
    {"unknown key in [metrics]", "[metrics]\nport = 2346\n", 2,
     "unknown key \"port\" in [metrics]"},
    {"metrics listen a host name", "[metrics]\nlisten = \"localhost:2346\"\n", 2,
     "listen must be ADDRESS:PORT, an IPv4 address or [an IPv6 one], e.g. \"127.0.0.1:2346\""},
    {"metrics listen port too high", "[metrics]\nlisten = \"127.0.0.1:70000\"\n", 2,
     "listen must be ADDRESS:PORT, an IPv4 address or [an IPv6 one], e.g. \"127.0.0.1:2346\""},
    {"metrics listen without a port", "[metrics]\nlisten = \"127.0.0.1\"\n", 2,
     "listen must be ADDRESS:PORT, an IPv4 address or [an IPv6 one], e.g. \"127.0.0.1:2346\""},
    {"kit not tables", "bridge_id = \"t\"\nkit = 3\n", 2, "kit must be tables: [[kit]]"},
    {"unknown key in a kit", Head + GoodKit + "lvl = 3\n", 7,
     "unknown key \"lvl\" in [[kit]]; did you mean \"level\"?"},
    {"two letters swapped in a kit", Head + GoodKit + "dispaly = \"hi\"\n", 7,
     "unknown key \"dispaly\" in [[kit]]; did you mean \"display\"?"},
    {"kit host with a port", Head + "[[kit]]\nname = \"a\"\nhost = \"127.0.32.9:2401\"\n", 6,
     "host \"127.0.32.9:2401\" holds a port: write host = \"127.0.32.9\" and port = 2401"},
    {"kit host with a colon, no port", Head + "[[kit]]\nname = \"a\"\nhost = \"lab:pc\"\n", 6,
     "host \"lab:pc\" may not hold ':' (a port goes in port =)"},
    {"duplicate kit name", Head + GoodKit + "[[kit]]\nname = \"a\"\nhost = \"127.0.32.8\"\n", 7,
     "a second kit named \"a\""},
    {"kit name with a space", Head + "[[kit]]\nname = \"desk 1\"\nhost = \"127.0.32.9\"\n", 5,
     "kit name \"desk 1\" may hold only A-Z, a-z, 0-9, _ and -"},
    {"kit without a name", Head + "[[kit]]\nhost = \"127.0.32.9\"\n", 4,
     "a [[kit]] without a name"},
    {"kit without a host", Head + "[[kit]]\nname = \"a\"\n", 4, "kit \"a\" has no host"},
    {"kit host empty", Head + "[[kit]]\nname = \"a\"\nhost = \"\"\n", 6, "host is empty"},
    {"kit display character", Head + GoodKit + "display = \"WAX\"\n", 7,
     "display: the display cannot show 'W'"},
    {"kit display too long", Head + GoodKit + "display = \"12345\"\n", 7,
     "display: at most four characters fit the display, \"12345\" has 5"},
    {"kit level above 10", Head + GoodKit + "level = 11\n", 7, "level must be 0 to 10, not 11"},
    {"kit level a text", Head + GoodKit + "level = \"3\"\n", 7, "level must be a whole number"},
    {"kit port too high", Head + GoodKit + "port = 70000\n", 7,
     "port must be 1 to 65535, not 70000"},
    // [kit_defaults] and [[kit_series]]
    {"defaults not a table", "kit_defaults = 1\n", 1,
     "kit_defaults must be a table: [kit_defaults]"},
    {"a default a kit cannot take", "[kit_defaults]\nname = \"a\"\n", 2,
     "unknown key \"name\" in [kit_defaults]"},
    {"a default level out of range", "[kit_defaults]\nlevel = 12\n", 2,
     "level must be 0 to 10, not 12"},
    {"serve_address not an address", "[kit_defaults]\nserve_address = \"lab\"\n", 2,
     "serve_address must be an IPv4 address (0.0.0.0: every one)"},
    {"series without a count", Head + "[[kit_series]]\nname = \"d{n}\"\nhost = \"h{n}\"\n", 4,
     "a [[kit_series]] without a count (how many kits)"},
    {"series of none", Head + "[[kit_series]]\ncount = 0\nname = \"d{n}\"\nhost = \"h\"\n", 5,
     "count must be 1 to 1000, not 0"},
    {"series name without its number",
     Head + "[[kit_series]]\ncount = 2\nname = \"d\"\nhost = \"127.0.32.9\"\n", 6,
     "name in a [[kit_series]] must hold {n}, the kit's number (e.g. \"desk-{n}\")"},
    {"series with a brace it does not know",
     Head + "[[kit_series]]\ncount = 2\nname = \"d{n}\"\nhost = \"10.0.0.{i}\"\n", 7,
     "\"10.0.0.{i}\": in a [[kit_series]], { starts {n} (the kit's number), {n+100} or {n:02}"},
    {"series port counted past 65535",
     Head + "[[kit_series]]\ncount = 2\nname = \"d{n}\"\nhost = \"127.0.32.9\"\n"
            "port = \"{n+65534}\"\n",
     8, "port \"{n+65534}\" gives \"65536\" for kit 2, not a port 1 to 65535"},
    {"series key misspelt",
     Head + "[[kit_series]]\ncount = 2\nname = \"d{n}\"\nhost = \"h{n}\"\nfrist = 3\n", 8,
     "unknown key \"frist\" in [[kit_series]]; did you mean \"first\"?"},
    {"a series kit named as a kit",
     Head + "[[kit]]\nname = \"d2\"\nhost = \"127.0.32.9\"\n" +
         "[[kit_series]]\ncount = 2\nname = \"d{n}\"\nhost = \"127.0.32.{n}\"\n",
     7, "a second kit named \"d2\""},
    {"a series on one host and port",
     Head + "[[kit_series]]\ncount = 2\nname = \"d{n}\"\nhost = \"127.0.32.9\"\n", 4,
     "kit \"d2\" is at 127.0.32.9:2345, as kit \"d1\" is: one kit polled twice would fight itself "
     "over its display"},
    {"a series served on one port",
     Head + "[[kit_series]]\ncount = 2\nname = \"d{n}\"\nhost = \"127.0.32.{n}\"\n"
            "serve = 2401\n",
     8, "kit \"d2\" is served on 0.0.0.0:2401, as kit \"d1\" is (0.0.0.0:2401)"},
    {"TOML syntax", Head + "port = \n", 4,
     "Error while parsing key-value pair: expected value, saw '\\n'"},
};

TEST_CASE("configuration faults: one line with the file and the line, exit 2")
{
    for (const FaultRow &row : Faults) {
        INFO(std::string(row.name));
        // The same file is overwritten for each row, so the path in the expected error stays the
        // same.
        const std::string path = writeFile("bad.toml", row.text);
        const ConfigResult result = LoadConfig(path);
        CHECK_FALSE(result.config.has_value());
        CHECK(result.exitCode == ExitConfigError);
        // The whole text is compared, so a second message or a trailing newline would fail the row
        // as well.
        CHECK(result.error == path + ":" + std::to_string(row.line) + ": " + row.message);
    }
}

// LoadConfig(path) as the user nobody, in a child process: root reads any
// file, so a file kept from others is tried by someone else.
ConfigResult loadAsNobody(const std::string &path)
{
    // The child's result comes back through this pipe, because memory written after fork is not
    // shared with the parent.
    int pipeEnds[2];
    REQUIRE(pipe(pipeEnds) == 0);
    const pid_t child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        close(pipeEnds[0]);
        // The group goes first: once the user is no longer root, the process may not change its
        // group. If either call fails the child ends with 100, so that the file is not tried with
        // root's rights.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        const ConfigResult result = LoadConfig(path);
        // Sent as "2 /path: reason": the exit code, one space, then the error.
        const std::string line = std::to_string(result.exitCode) + " " + result.error;
        // _exit skips the destructors of static objects. A normal exit would remove the work
        // folder that the parent is still using. Code 101 marks a result that was not written in
        // full.
        _exit(write(pipeEnds[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 101);
    }
    // The parent's copy of the write end has to go, or the read loop below would wait for an end
    // of file that does not come.
    close(pipeEnds[1]);
    std::string line;
    char buffer[512];
    // A pipe may deliver the text in pieces, so they are gathered until read returns 0 at the end
    // of file, or a negative value on an error.
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, std::size_t(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Checked before the text is used: a child that crashed or could not change its user has no
    // valid line to split.
    REQUIRE(WIFEXITED(status));
    REQUIRE(WEXITSTATUS(status) == 0);
    ConfigResult result;
    // The error has spaces of its own, so only the first one separates it from the exit code.
    const std::size_t space = line.find(' ');
    // Just the exit code and the error are carried over. The config member stays empty even if the
    // child managed to load the file, so this helper suits refusals only.
    result.exitCode = std::stoi(line.substr(0, space));
    result.error = line.substr(space + 1);
    return result;
}

TEST_CASE("configuration: a file that cannot be read is refused with the reason, exit 2")
{
    const std::string missing = (workFolder() / "none.toml").string();
    const std::string folder = (workFolder() / "folder.toml").string();
    // A folder with the name of a configuration file: it can exist and be found, and still has no
    // text to read.
    std::filesystem::create_directory(folder);
    const std::string kept = writeFile("kept.toml", Head + GoodKit);
    chmod(kept.c_str(), 0600); // the owner's alone
    // mkdtemp makes the folder for its owner alone. Opened up, it lets another user reach the
    // file, so that the refusal comes from the file's own mode.
    chmod(workFolder().c_str(), 0755);
    struct Row {
        const char *name;
        std::string path;
        std::string reason;
    };
    for (const Row &row : {Row{"missing", missing, "No such file or directory"},
                           Row{"a folder", folder, "Is a directory"},
                           Row{"another user's", kept, "Permission denied"}}) {
        INFO(std::string(row.name));
        // Root passes permission checks, so under root this row has to be tried by another user.
        // The other two reasons hold for everyone and are tried directly.
        const bool asNobody = row.reason == "Permission denied" && geteuid() == 0;
        if (row.reason == "Permission denied" && !asNobody)
            chmod(kept.c_str(), 0); // not even the owner
        const ConfigResult result = asNobody ? loadAsNobody(row.path) : LoadConfig(row.path);
        CHECK(result.exitCode == ExitConfigError);
        // No line number follows the path here, unlike the faults above, because no text was read
        // that could have lines.
        CHECK(result.error == row.path + ": cannot read the configuration file: " + row.reason);
    }
}

TEST_CASE("configuration: a relative password_file, from the credentials or beside the file")
{
    // A service given LoadCredential= finds its credentials in
    // $CREDENTIALS_DIRECTORY; by hand, the password sits beside bridge.toml.
    const std::filesystem::path credentials = workFolder() / "credentials";
    std::filesystem::create_directories(credentials);
    // The two files share a name but not their contents, so the password that comes back tells
    // which folder was used.
    std::ofstream(credentials / "mqtt-password") << "from-credentials\n";
    std::ofstream(workFolder() / "mqtt-password") << "beside-the-file\n";
    // Ends in "\r\n", while the expected password does not: the line end must be cut off, also in
    // its two-character form.
    const std::string absolute = writeFile("absolute-password", "given-by-path\r\n");
    struct Row {
        const char *name;
        bool inService; // $CREDENTIALS_DIRECTORY set
        std::string passwordFile;
        // Doing double duty keeps the table to one text column; the flag below says which meaning
        // applies.
        std::string password; // or, when not read, the error after "FILE:4: "
        bool read;
    };
    const Row rows[] = {
        {"relative, in the service", true, "mqtt-password", "from-credentials", true},
        {"relative, by hand", false, "mqtt-password", "beside-the-file", true},
        {"absolute, in the service", true, absolute, "given-by-path", true},
        {"absolute, by hand", false, absolute, "given-by-path", true},
        {"relative, not a credential", true, "other",
         "cannot read the password file \"" + (credentials / "other").string() +
             "\": No such file or directory",
         false},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        if (row.inService)
            setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
        else
            unsetenv("CREDENTIALS_DIRECTORY");
        const std::string path =
            writeFile("bridge.toml", Head + "password_file = \"" + row.passwordFile + "\"\n");
        const ConfigResult result = LoadConfig(path);
        if (row.read) {
            REQUIRE_MESSAGE(result.config, result.error);
            CHECK(result.config->mqtt.password == row.password);
            // The setting is kept as written. The folder it was resolved against shows up in the
            // description, not in this field.
            CHECK(result.config->mqtt.passwordFile == row.passwordFile);
            // --check-config says where, never what.
            const std::string described = DescribeConfig(*result.config);
            CHECK(described.find(row.password) == std::string::npos);
            // Only the relative rows are checked for the place, since that is where the folder has
            // to be worked out: the credentials folder in the service, the configuration file's
            // folder otherwise.
            if (row.passwordFile.front() != '/')
                CHECK(described.find("# read from " +
                                     (row.inService ? credentials : workFolder()).string() +
                                     "/mqtt-password") != std::string::npos);
        } else {
            CHECK(result.exitCode == ExitConfigError);
            CHECK(result.error == path + ":4: " + row.password);
        }
    }
    // The environment belongs to the whole process, so a leftover value would steer the relative
    // names of later cases.
    unsetenv("CREDENTIALS_DIRECTORY");
}

TEST_CASE("configuration: a good file is taken with its defaults")
{
    // /dev/null can be opened for reading, which is enough for tls_ca to be accepted here; a path
    // that cannot be read is a fault, as the table above shows.
    const std::string path =
        writeFile("good.toml", Head + "tls_ca = \"/dev/null\"\n" + GoodKit + "display = \"hi\"\n");
    const ConfigResult result = LoadConfig(path);
    REQUIRE_MESSAGE(result.config, result.error);
    const BridgeConfig &config = *result.config;
    CHECK(config.file == path);
    CHECK(config.mqtt.port == 8883); // tls_ca without a port
    // Neither the topic nor the metrics address is in the file, so these two checks pin the
    // defaults: a fixed name for the one, nothing for the other.
    CHECK(config.mqtt.baseTopic == "marlo");
    CHECK(config.metricsListen.empty());
    REQUIRE(config.kits.size() == 1);
    CHECK(config.kits[0].display == "  HI");
    CHECK(config.kits[0].port == 2345);
    // The socket address holds the port in network byte order, ready for sending, while the port
    // field beside it is a plain number.
    CHECK(config.kits[0].address.sin_port == htons(2345));

    // A broker at an IPv6 address: its colons are no port.
    const ConfigResult ipv6 =
        LoadConfig(writeFile("ipv6.toml", "[mqtt]\nhost = \"::1\"\n" + GoodKit));
    REQUIRE_MESSAGE(ipv6.config, ipv6.error);
    CHECK(ipv6.config->mqtt.host == "::1");
}

// --- hosts that do not resolve ---------------------------------------------------

// A name the C library refuses before asking any server: a .invalid name
// with an empty label (no DNS query can be made of it), so no test waits on
// or reaches a name server.
const std::string Unresolvable = "desk-9..invalid";

TEST_CASE("configuration: a host that does not resolve is a warning at its line, not a fault")
{
    const std::string path =
        writeFile("lost.toml", Head + GoodKit + "[[kit]]\nname = \"lost\"\nport = 2400\nhost = \"" +
                                   Unresolvable + "\"\n[[kit]]\nname = \"lost-too\"\nhost = \"" +
                                   Unresolvable + "\"\nport = 2400\n");
    const ConfigResult result = LoadConfig(path);
    REQUIRE_MESSAGE(result.config, result.error);
    const BridgeConfig &config = *result.config;
    REQUIRE(config.kits.size() == 3);
    CHECK(config.kits[0].resolved);
    CHECK_FALSE(config.kits[1].resolved);
    // Only the address is open. With the port filled in already, a later lookup has just the IP to
    // add.
    CHECK(config.kits[1].address.sin_port == htons(2400)); // the port known already
    // Two kits not resolved are not yet one address polled twice.
    CHECK_FALSE(config.kits[2].resolved);
    const std::string says = "cannot resolve host \"" + Unresolvable +
                             "\" now; the bridge shows it offline and tries again";
    // One warning per lost kit, in the order of the file, although both name the same host.
    CHECK(result.warnings == std::vector<std::string>{path + ":10: kit \"lost\": " + says,
                                                      path + ":13: kit \"lost-too\": " + says});
    const std::string described = DescribeConfig(config);
    CHECK(described.find("host = \"" + Unresolvable + "\"  # not resolved\n") != std::string::npos);
    CHECK(described.find("host = \"127.0.32.9\"  # 127.0.32.9\n") != std::string::npos);
}

// What HostRetry's thread did: each lookup's time, and each kit it found.
struct RetryRecord {
    // Guards both lists below: they are filled on HostRetry's thread and read by the test.
    std::mutex mutex;
    std::condition_variable changed;
    // Taken from the steady clock, so a change of the system time during the test cannot distort
    // the waits.
    std::vector<std::chrono::steady_clock::time_point> lookups;
    std::vector<std::pair<std::size_t, sockaddr_in>> found;
};

TEST_CASE("HostRetry: looks a name up again, each wait twice the last, until it resolves")
{
    using std::chrono::milliseconds;
    // Shared with the callbacks, which hold copies of the pointer, so the record lives as long as
    // anything that may still write to it.
    auto record = std::make_shared<RetryRecord>();
    // Taken before the object exists, and so before its thread can begin to wait. The first
    // measured wait can come out longer than the real one, but not shorter.
    const auto started = std::chrono::steady_clock::now();
    {
        HostRetry retry(
            {{4, "lost", "kit.lab", 2400}},
            [record](std::size_t kit, const sockaddr_in &address) {
                const std::lock_guard lock(record->mutex);
                record->found.emplace_back(kit, address);
                record->changed.notify_all();
            },
            [record](const std::string &host, in_addr &address) {
                const std::lock_guard lock(record->mutex);
                record->lookups.push_back(std::chrono::steady_clock::now());
                record->changed.notify_all();
                // The first three lookups fail and the fourth succeeds, enough to see the wait
                // double once and then stay at its maximum.
                if (host != "kit.lab" || record->lookups.size() < 4)
                    return false;
                address.s_addr = htonl(0x7F002009);
                return true;
            },
            milliseconds(20), milliseconds(50));
        // Declared after retry, so it is released before retry is destroyed and does not hold up a
        // callback that still needs the mutex.
        std::unique_lock lock(record->mutex);
        REQUIRE(record->changed.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return !record->found.empty(); }));
    }
    const std::lock_guard lock(record->mutex);
    // Exactly one report: a name that has resolved is not handed on again.
    REQUIRE(record->found.size() == 1);
    CHECK(record->found[0].first == 4);
    CHECK(record->found[0].second.sin_addr.s_addr == htonl(0x7F002009));
    CHECK(record->found[0].second.sin_port == htons(2400));
    // Required, because the loop below reads one entry of waits for each lookup, and there are
    // four.
    REQUIRE(record->lookups.size() == 4);
    // Never sooner than the wait: 20 ms, then 40, then 50 (the longest).
    const milliseconds waits[] = {milliseconds(20), milliseconds(40), milliseconds(50),
                                  milliseconds(50)};
    // Just lower bounds are checked, as a busy machine may wake the thread late. Doubling 40 would
    // give 80, which the maximum of 50 cuts, so the third and fourth waits are both 50 ms.
    auto before = started;
    for (std::size_t i = 0; i < record->lookups.size(); ++i) {
        CAPTURE(i);
        CHECK(record->lookups[i] - before >= waits[i]);
        before = record->lookups[i];
    }
}

TEST_CASE("HostRetry: nothing is handed on once it is gone, even from a lookup under way")
{
    auto record = std::make_shared<RetryRecord>();
    // Shared like the record: the resolver reads it in a loop that goes on after retry has been
    // destroyed.
    auto release = std::make_shared<std::atomic<bool>>(false);
    {
        HostRetry retry(
            {{0, "slow", "slow.lab", 2345}},
            [record](std::size_t kit, const sockaddr_in &address) {
                const std::lock_guard lock(record->mutex);
                record->found.emplace_back(kit, address);
            },
            [record, release](const std::string &, in_addr &address) {
                {
                    // The inner block frees the mutex before the long wait. If it were held, the
                    // test could not see that the lookup has begun.
                    const std::lock_guard lock(record->mutex);
                    record->lookups.push_back(std::chrono::steady_clock::now());
                    record->changed.notify_all();
                }
                while (!*release) // a resolver that takes its time
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                address.s_addr = htonl(0x7F002009);
                return true;
            },
            std::chrono::milliseconds(1), std::chrono::milliseconds(1));
        std::unique_lock lock(record->mutex);
        // Without this wait the object could be destroyed before its first lookup, and the case
        // would pass without testing a lookup under way.
        REQUIRE(record->changed.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return !record->lookups.empty(); }));
    } // gone while the lookup blocks: the destructor does not wait for it
    *release = true;
    // The thread holds the record through its resolver and `found` until it
    // ends: once it is the last holder, the lookup has come back.
    for (int i = 0; i < 4000 && record.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above gives the lookup up to 4000 x 5 ms, about 20 s, to come back. Until it has,
    // an empty list would prove nothing, so this is required before the list is checked.
    REQUIRE(record.use_count() == 1);
    const std::lock_guard lock(record->mutex);
    CHECK(record->found.empty());
}

TEST_CASE("configuration: kit defaults and a numbered series of kits")
{
    // Inside a series, {n} is the kit's number, {n+100} adds to it and {n:02} pads it to two
    // digits. Numbering starts at 1 unless first says otherwise. A kit's or series' own value
    // replaces the default of the same key, and a serve value with an address in it replaces
    // serve_address.
    const std::string path = writeFile("lab.toml", Head + R"([kit_defaults]
port = 2400
display = "hi"
level = 4
serve_address = "127.0.32.1"

[[kit]]
name = "teacher"
host = "127.0.32.9"
display = "tch"
serve = 2400

[[kit_series]]
count = 20
name = "desk-{n:02}"
host = "127.0.32.{n+100}"
serve = "{n+2400}"

[[kit_series]]
count = 2
first = 7
name = "sim-{n}"
host = "127.0.32.50"
port = "{n+2340}"
level = 9
serve = "0.0.0.0:{n+2500}"
)");
    const ConfigResult result = LoadConfig(path);
    REQUIRE_MESSAGE(result.config, result.error);
    const std::vector<KitConfig> &kits = result.config->kits;
    // The teacher's kit, 20 desks and 2 sims.
    REQUIRE(kits.size() == 23);
    struct Row {
        std::size_t index;
        const char *name;
        const char *host;
        int port;
        const char *display;
        int level;
        const char *serve;
        // Kits of a series all carry the line of their [[kit_series]] header, since they have no
        // line of their own.
        int line;
        // The kit's number within its series, empty for a kit written out by itself. It is the
        // number counted from first, not the position: the first sim has 7.
        std::optional<long> number;
    };
    // For desk 10 the name pads to "desk-10", the host is 10 + 100 = 110, and the serving port is
    // 10 + 2400 = 2410 at the default address. The first sim has port 7 + 2340 = 2347 and serves
    // on 7 + 2500 = 2507. Both ends of the desk series are listed, so a count that is off by one
    // shows.
    const Row rows[] = {
        {0, "teacher", "127.0.32.9", 2400, " TCH", 4, "127.0.32.1:2400", 10, std::nullopt},
        {1, "desk-01", "127.0.32.101", 2400, "  HI", 4, "127.0.32.1:2401", 16, 1},
        {10, "desk-10", "127.0.32.110", 2400, "  HI", 4, "127.0.32.1:2410", 16, 10},
        {20, "desk-20", "127.0.32.120", 2400, "  HI", 4, "127.0.32.1:2420", 16, 20},
        {21, "sim-7", "127.0.32.50", 2347, "  HI", 9, "0.0.0.0:2507", 22, 7},
        {22, "sim-8", "127.0.32.50", 2348, "  HI", 9, "0.0.0.0:2508", 22, 8},
    };
    const std::string described = DescribeConfig(*result.config);
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        const KitConfig &kit = kits[row.index];
        CHECK(kit.name == row.name);
        CHECK(kit.host == row.host);
        CHECK(kit.resolved);
        CHECK(kit.address.sin_port == htons(std::uint16_t(row.port)));
        CHECK(kit.display == row.display);
        CHECK(kit.level == row.level);
        CHECK(kit.serveText == row.serve);
        CHECK(kit.line == row.line);
        CHECK(kit.seriesNumber == row.number);
        // --check-config: each kit of a series on its own, with the series' line.
        const std::string heading =
            "[[kit]]  # line " + std::to_string(row.line) +
            (row.number ? ": [[kit_series]], number " + std::to_string(*row.number) : "") +
            "\nname = \"" + row.name + "\"\n";
        CHECK_MESSAGE(described.find(heading) != std::string::npos, heading);
    }
    CHECK(described.find("# 23 kits\n") != std::string::npos);
}

// The poller's availability events, as the MQTT side and the page hear them.
struct AvailabilityRecord : KitEvents {
    std::mutex mutex;
    std::condition_variable changed;
    // The changes in the order they came; the kit's index is dropped because the test has a single
    // kit.
    std::vector<bool> told;
    void availabilityChanged(std::size_t, bool online) override
    {
        const std::lock_guard lock(mutex);
        told.push_back(online);
        changed.notify_all();
    }
    // Waits for at least count events, including those that came before the call. It returns false
    // after 20 s, so a missing event fails the test instead of hanging it.
    bool waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return told.size() >= count; });
    }
};

// Last in the file: it takes the stop signals over for the whole program.
TEST_CASE("poller: a kit not resolved is offline at once, and polled once its address comes")
{
    // A stand-in kit on loopback that answers every request with 9 bytes.
    UdpSocket kitSocket = UdpSocket::Bound(Ipv4Address(0x7F002011, 0));
    // Required, since without a socket there is no port to give the kit and the rest could not
    // work.
    REQUIRE(kitSocket.isOpen());
    // The socket was bound with port 0, so the system chose a free one; this is where the test
    // learns it.
    const sockaddr_in kitAddress = kitSocket.localAddress();
    // Atomic because three threads are involved: one answers and counts, one drives the test, and
    // the main thread runs the poller and reads the result.
    std::atomic<int> requests{0};
    std::atomic<bool> done{false};

    KitConfig kit;
    kit.name = "late";
    kit.host = Unresolvable;
    kit.address = Ipv4Address(0u, ntohs(kitAddress.sin_port)); // the port alone, as LoadConfig
    // Declared before the poller that is given it, and so destroyed after it.
    AvailabilityRecord record;
    Poller poller({kit}, record);
    REQUIRE(poller.openError().empty());
    CatchStopSignals(); // before any thread, which then keeps them blocked

    std::thread answering([&] {
        std::uint8_t request[16];
        while (!done) {
            const ReceivedDatagram got = kitSocket.receive(request, sizeof request, 50);
            // Nothing arrived in this round. Going back to the loop's condition lets the thread
            // notice done even when no request comes any more.
            if (got.length < 0)
                continue;
            ++requests;
            // Nine zero bytes are enough for the poller to count the kit as online; their content
            // does not matter to this test.
            const std::uint8_t reply[9] = {};
            kitSocket.sendTo(got.source, reply, sizeof reply);
        }
    });
    // Starts at -1 so that the check for 0 fails if the first event does not come and the count is
    // not taken. A plain int will do: it is written in the driving thread and read after that
    // thread has been joined.
    int requestsBeforeResolved = -1;
    std::thread driving([&] {
        if (record.waitFor(1)) {
            // Read between the offline event and the handing over of the address, so it covers
            // just the time in which the poller had nowhere to send.
            requestsBeforeResolved = requests;
            // Called from this thread while run() is busy in the main one, which is also how an
            // address arrives from HostRetry.
            poller.resolved(0, kitAddress); // as HostRetry hands it on
            record.waitFor(2);
        }
        // Outside the if, so run() is stopped even when an event failed to arrive; otherwise the
        // main thread would stay in it and the joins below would not be reached.
        kill(getpid(), SIGTERM);
    });
    // Runs the poller in the main thread and returns once the driving thread has sent its signal.
    CHECK(poller.run() == Poller::RunEnd::Stopped);
    driving.join();
    // Set after the poller has ended, so its requests are answered up to the end; the answering
    // thread leaves its loop at the next round.
    done = true;
    answering.join();
    const std::lock_guard lock(record.mutex);
    // The exact list rules out a further change of state, such as a brief return to offline before
    // the stop.
    CHECK(record.told == std::vector<bool>{false, true}); // offline, then online
    CHECK(requestsBeforeResolved == 0);                   // nothing sent before the address
    CHECK(requests > 0);
}

} // namespace
