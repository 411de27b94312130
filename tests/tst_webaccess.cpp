// Who may change a kit through the bridge's web side (src/bridge/webaccess.h):
// the loopback rule on its addresses, the Basic header, the users file and
// bcrypt hashes as htpasswd -B writes them.

#include "bridge/webaccess.h"

#include <doctest/doctest.h>

#include <fstream>
#include <string>

// Checks the web access functions directly, with no server or socket: strings go in, and a
// verdict, parsed values or an error text comes out. Four of the five cases walk a table and log
// the row, so a failure tells which input caused it. AliceHash ties two cases together: one
// matches passwords against it, the other stores it in a users file and varies its cost through
// WithCost. That second case works on disk, writing the same file anew before each read, so each
// write has to be finished before the reader is called.
TEST_CASE("only loopback addresses count as this machine")
{
    struct Row {
        const char *address;
        bool loopback;
    };
    // The false rows each defeat a shortcut: a test for the prefix "127." would take
    // 127.example.org, one for "::1" would take ::11, and counting dots loosely would take 127.0.0
    // or 127..0.1. An IPv4-mapped address is judged by its IPv4 part, and an empty address is not
    // this machine.
    const Row rows[] = {
        {"127.0.0.1", true},
        {"127.0.36.9", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"::ffff:127.0.0.5", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"192.168.1.20", false},
        {"::ffff:10.1.2.3", false},
        {"fe80::1", false},
        {"::", false},
        {"0.0.0.0", false},
        {"127.example.org", false},
        {"1127.0.0.1", false},
        {"127.0.0", false},
        {"127.0.0.1.5", false},
        {"127..0.1", false},
        {"127.0.0.1234", false},
        {"", false},
        {"::11", false},
    };
    for (const Row &row : rows) {
        INFO(row.address);
        CHECK(IsLoopbackClient(row.address) == row.loopback);
    }
}

TEST_CASE("an Authorization header's Basic credentials")
{
    struct Row {
        const char *name;
        const char *header;
        bool parsed;
        const char *user;
        const char *password;
    };
    // The first colon ends the user name, so "bob" keeps "b:ob" as his password. Nine characters
    // of base64 leave one over after two groups of four; it carries 6 bits, too few for a byte, so
    // the header is refused.
    const Row rows[] = {
        {"plain", "Basic YWxpY2U6b3BlbiBzZXNhbWU=", true, "alice", "open sesame"},
        {"scheme in lower case", "basic YWxpY2U6b3BlbiBzZXNhbWU=", true, "alice", "open sesame"},
        {"a colon in the password", "Basic Ym9iOmI6b2I=", true, "bob", "b:ob"},
        {"empty password", "Basic Ym9iOg==", true, "bob", ""},
        {"another scheme", "Bearer YWxpY2U6b3BlbiBzZXNhbWU=", false, "", ""},
        {"no colon", "Basic YWxpY2U=", false, "", ""},
        {"not base64", "Basic !!!!", false, "", ""},
        {"a length no encoder writes", "Basic YWxpY2U6b", false, "", ""},
        {"text after the padding", "Basic Ym9iOg==Zg", false, "", ""},
        {"nothing after the scheme", "Basic ", false, "", ""},
    };
    for (const Row &row : rows) {
        INFO(row.name);
        const auto credentials = ParseBasicAuthorization(row.header);
        // REQUIRE ends the case on a mismatch, before the fields are compared; for the refused
        // rows there is nothing more to compare.
        REQUIRE(credentials.has_value() == row.parsed);
        if (credentials) {
            CHECK(credentials->user == row.user);
            CHECK(credentials->password == row.password);
        }
    }
}

// Written by `htpasswd -nbB -C 5 alice 'open sesame'`.
const std::string AliceHash = "$2y$05$/47MJQxcX8kLmehUSuIe4uUwcl82e3o5c1aknwqBXeax7b.x1QwZC";
// AliceHash's salt and digest under another cost (two characters).
std::string WithCost(const std::string &cost)
{
    // Characters 4 and 5 are the cost: "14" turns "$2y$05$..." into "$2y$14$...". The digest was
    // computed at cost 5, so the result suits tests of the format, not of a password.
    return AliceHash.substr(0, 4) + cost + AliceHash.substr(6);
}

TEST_CASE("a password matches its bcrypt hash and nothing else does")
{
    CHECK(PasswordMatches("open sesame", AliceHash));
    CHECK_FALSE(PasswordMatches("open sesame ", AliceHash));
    CHECK_FALSE(PasswordMatches("Open sesame", AliceHash));
    CHECK_FALSE(PasswordMatches("", AliceHash));
    // The same hash as libxcrypt names it ($2b$): the same password.
    std::string other = AliceHash;
    other[2] = 'b';
    CHECK(PasswordMatches("open sesame", other));
    // A cut-off hash and an empty one have to give a plain no, whatever the password.
    CHECK_FALSE(PasswordMatches("open sesame", "$2y$05$broken"));
    CHECK_FALSE(PasswordMatches("open sesame", ""));
}

TEST_CASE("the users file: name:hash lines, faults named by line, never by hash")
{
    const std::string path = "tst_webaccess.users";
    std::map<std::string, std::string> users;
    std::string error;

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // read. The file mixes a comment, a blank line and a CRLF ending; bob's hash equals AliceHash
    // only if the carriage return is dropped.
    std::ofstream(path) << "# the lab's teachers\nalice:" << AliceHash << "\n\nbob:" << AliceHash
                        << "\r\n";
    REQUIRE(ReadUsersFile(path, users, error));
    CHECK(users.size() == 2);
    CHECK(users.at("alice") == AliceHash);
    CHECK(users.at("bob") == AliceHash);
    // The bounds of the cost are taken.
    std::ofstream(path) << "low:" << WithCost("04") << "\nhigh:" << WithCost("14") << "\n";
    // Emptied here so that the count of two covers this file alone.
    users.clear();
    CHECK_MESSAGE(ReadUsersFile(path, users, error), error);
    CHECK(users.size() == 2);

    struct Row {
        const char *name;
        std::string text;
        const char *fault;
    };
    // Lines count from 1. "03" is reported as the number 3, while "1x" fails earlier, as a
    // malformed line. Cost is an exponent of two: 31 means 2^17 = 131072 times the work of 14.
    const Row rows[] = {
        {"a plain-text password", "alice:" + AliceHash + "\ncarol:secret\n", "line 2"},
        {"no name", ":" + AliceHash + "\n", "line 1"},
        {"no colon", "alice\n", "line 1"},
        {"an MD5 hash", "alice:$apr1$abcdefgh$0123456789012345678901\n", "line 1"},
        {"nobody", "# nobody yet\n", "names no user"},
        // 32 hours a check: a handful of wrong logins would hold every core
        {"a cost past 14", "alice:" + WithCost("31") + "\n",
         "line 1: bcrypt cost 31 is outside 4 to 14"},
        {"a cost under 4", "alice:" + AliceHash + "\nbob:" + WithCost("03") + "\n",
         "line 2: bcrypt cost 3"},
        {"a cost that is no number", "alice:" + WithCost("1x") + "\n", "line 1: not name:bcrypt"},
    };
    for (const Row &row : rows) {
        INFO(row.name);
        std::ofstream(path) << row.text;
        users.clear();
        CHECK_FALSE(ReadUsersFile(path, users, error));
        CHECK_MESSAGE(error.find(row.fault) != std::string::npos, error);
        // The message may name the line but must quote neither a password typed in plain text nor
        // a hash.
        CHECK(error.find("secret") == std::string::npos);
        CHECK(error.find("$2y$") == std::string::npos);
    }
    CHECK_FALSE(ReadUsersFile("tst_webaccess.none", users, error));
    CHECK(error.find("cannot read") != std::string::npos);
}

TEST_CASE("a change is taken only as JSON, and only from the page's own origin when a browser "
          "says where it comes from")
{
    using H = std::optional<std::string_view>;
    // An absent header, which differs from the text "none" that a browser sends for an address
    // typed by the user.
    const H none;
    struct Row {
        const char *name;
        H type, site, origin;
        bool tls;
        int status;
    };
    // Status 0 accepts the change. The 415 rows carry no origin and the 403 rows are all proper
    // JSON, so which status wins when both are wrong is not fixed here.
    const Row rows[] = {
        {"a script's JSON", "application/json", none, none, false, 0},
        {"JSON with a charset, in capitals", "Application/JSON; charset=utf-8", none, none, false,
         0},
        {"the page itself", "application/json", "same-origin", "http://lab-pc:8080", false, 0},
        {"the page, its host in capitals", "application/json", "same-origin", "http://Lab-PC:8080",
         false, 0},
        {"typed into the address bar", "application/json", "none", none, false, 0},
        {"the page over HTTPS", "application/json", "same-origin", "https://lab-pc:8080", true, 0},
        // a form's bodies, which any site may make the browser send
        {"text/plain", "text/plain", none, none, false, 415},
        {"a form", "application/x-www-form-urlencoded", none, none, false, 415},
        {"no type", none, none, none, false, 415},
        {"JSON as a prefix of another type", "application/jsonx", none, none, false, 415},
        {"another site", "application/json", "cross-site", none, false, 403},
        {"a sibling site", "application/json", "same-site", none, false, 403},
        {"another origin", "application/json", none, "http://attacker.example", false, 403},
        {"another port", "application/json", none, "http://lab-pc:9090", false, 403},
        {"the plain-HTTP origin over HTTPS", "application/json", none, "http://lab-pc:8080", true,
         403},
        {"a null origin (a sandboxed frame)", "application/json", none, "null", false, 403},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        const ChangeOrigin verdict =
            JudgeChangeOrigin(row.type, row.site, row.origin, "lab-pc:8080", row.tls);
        CHECK(verdict.status == row.status);
        CHECK(verdict.reason.empty() == (row.status == 0));
    }
}
