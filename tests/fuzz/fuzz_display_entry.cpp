// The display field's key handling over any key sequence, from the text the
// window starts with: the text stays four characters of the display set, a
// key that may not enter changes nothing, one that may shifts it in at the
// right, upper-cased.
//
// Input: the keys, one byte each.

#include "fuzzcheck.h"
#include "protocol/segments.h"

#include <string>

namespace {

// Upper-case form by the ASCII rule, written out apart from the code under test.
char upperForm(std::uint8_t key)
{
    return static_cast<char>(key >= 'a' && key <= 'z' ? key - ('a' - 'A') : key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text = "1234";
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t key = data[i];
        const std::string next = DisplayAfterKey(text, key);
        if (IsEnterable(key))
            FUZZ_CHECK(next == text.substr(1) + upperForm(key));
        else
            FUZZ_CHECK(next == text);

        FUZZ_CHECK(next.size() == 4);
        for (const char c : next) {
            const auto code = static_cast<std::uint8_t>(c);
            FUZZ_CHECK(IsEnterable(code));
            FUZZ_CHECK(c == ' ' || EncodeSegment(code) != 0);
        }
        text = next;
    }
    return 0;
}
