#include "check.h"

#include <cstdio>
#include <exception>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace check {
namespace {

struct TestCase {
    const char *name;
    TestFunction function;
};

std::vector<TestCase> &registry()
{
    static std::vector<TestCase> cases;
    return cases;
}

// State of the running test case.
const char *g_current = "";
std::vector<std::string> g_rows;
int g_checks = 0;
int g_failures = 0;

bool selected(const char *name, int argc, char **argv)
{
    if (argc < 2)
        return true;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == name)
            return true;
    }
    return false;
}

} // namespace

Registration::Registration(const char *name, TestFunction function)
{
    registry().push_back({name, function});
}

void countCheck()
{
    ++g_checks;
}

void fail(const char *file, int line, const std::string &what)
{
    ++g_failures;
    std::string where = g_current;
    for (const auto &row : g_rows)
        where += " [" + row + "]";
    std::printf("FAIL %s\n     %s:%d: %s\n", where.c_str(), file, line, what.c_str());
}

RowScope::RowScope(std::string_view name)
{
    g_rows.emplace_back(name);
}

RowScope::~RowScope()
{
    g_rows.pop_back();
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string hex(const std::uint8_t *bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += (i ? " " : "");
        out += two;
    }
    return out;
}

} // namespace check

int main(int argc, char **argv)
{
    using namespace check;
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY); // plain "\n" line ends, as on Linux
#endif
    int passed = 0;
    int failed = 0;
    for (const TestCase &test : registry()) {
        if (!selected(test.name, argc, argv))
            continue;
        g_current = test.name;
        g_rows.clear();
        g_checks = 0;
        g_failures = 0;
        try {
            test.function();
        } catch (const std::exception &e) {
            fail(__FILE__, __LINE__, std::string("threw: ") + e.what());
        } catch (...) {
            fail(__FILE__, __LINE__, "threw a non-standard exception");
        }
        g_rows.clear();
        if (g_failures == 0 && g_checks == 0)
            fail(__FILE__, __LINE__, "checked nothing");
        if (g_failures == 0) {
            ++passed;
            std::printf("ok   %s (%d checks)\n", test.name, g_checks);
        } else {
            ++failed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return (failed == 0 && passed > 0) ? 0 : 1;
}
