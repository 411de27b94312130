#pragma once

// A small test runner for the tests that must also run as plain Windows
// programs (no Qt). Each test case is a function registered by TEST_CASE; a
// table-driven case loops over its rows and names each with a ROW scope, so a
// failure says which row broke:
//
//   TEST_CASE(percentOfRawWords)
//   {
//       for (const auto &row : rows) {
//           ROW(row.name);
//           CHECK_EQ(RawToPercent(row.raw), row.percent);
//       }
//   }
//
// CHECK and CHECK_EQ record a failure and go on; REQUIRE and REQUIRE_EQ end the
// test case, for checks the rest depends on. A test case that checks nothing
// fails, and so does one that throws. main() (check.cpp) runs the cases in
// order (or those named on the command line) and ends with the line
// "N passed, N failed".

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace check {

using TestFunction = void (*)();

struct Registration {
    Registration(const char *name, TestFunction function);
};

// Called by the macros below.
void countCheck();
void fail(const char *file, int line, const std::string &what);

// Names the table row being checked, until the end of the scope.
class RowScope {
public:
    explicit RowScope(std::string_view name);
    ~RowScope();
    RowScope(const RowScope &) = delete;
    RowScope &operator=(const RowScope &) = delete;
};

std::string quoted(std::string_view text); // printable ASCII as is, the rest as \xHH
std::string hex(const std::uint8_t *bytes, std::size_t count); // "00 06 5B"

template <typename T> std::string describe(const T &value)
{
    if constexpr (std::is_same_v<T, bool>)
        return value ? "true" : "false";
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return std::to_string(static_cast<long long>(value));
    else if constexpr (std::is_integral_v<T>)
        return std::to_string(static_cast<unsigned long long>(value));
    else if constexpr (std::is_enum_v<T>)
        return describe(static_cast<std::underlying_type_t<T>>(value));
    else if constexpr (std::is_convertible_v<const T &, std::string_view>)
        return quoted(value);
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
        return "[" + hex(value.data(), value.size()) + "]";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        std::string all = "{";
        for (const auto &item : value)
            all += (all.size() > 1 ? ", " : "") + quoted(item);
        return all + "}";
    } else
        return "(value)";
}

template <typename A, typename E>
bool compare(const A &actual, const E &expected, const char *actualText, const char *file, int line)
{
    countCheck();
    if (actual == expected)
        return true;
    fail(file, line,
         std::string(actualText) + " is " + describe(actual) + ", expected " + describe(expected));
    return false;
}

} // namespace check

#define CHECK_CONCAT_(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT_(a, b)

#define TEST_CASE(name)                                                                            \
    static void name();                                                                            \
    static const check::Registration CHECK_CONCAT(name, _registration)(#name, &name);              \
    static void name()

#define ROW(name) const check::RowScope CHECK_CONCAT(rowScope_, __LINE__)(name)

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        check::countCheck();                                                                       \
        if (!(condition))                                                                          \
            check::fail(__FILE__, __LINE__, "CHECK(" #condition ") failed");                       \
    } while (false)

#define CHECK_EQ(actual, expected)                                                                 \
    static_cast<void>(check::compare((actual), (expected), #actual, __FILE__, __LINE__))

#define REQUIRE(condition)                                                                         \
    do {                                                                                           \
        check::countCheck();                                                                       \
        if (!(condition)) {                                                                        \
            check::fail(__FILE__, __LINE__, "REQUIRE(" #condition ") failed");                     \
            return;                                                                                \
        }                                                                                          \
    } while (false)

#define REQUIRE_EQ(actual, expected)                                                               \
    do {                                                                                           \
        if (!check::compare((actual), (expected), #actual, __FILE__, __LINE__))                    \
            return;                                                                                \
    } while (false)
