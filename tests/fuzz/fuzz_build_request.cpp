// BuildRequest with any bargraph Max and Position and any text: a text of
// four or more characters gives the level (max - position) mod 256 and the
// segment codes of its first four characters, bit 7 clear; a shorter one
// throws std::out_of_range and nothing else.
//
// Input: max (4 bytes, little-endian), position (4 bytes), then the text.

#include "fuzzcheck.h"
#include "protocol/datagrams.h"
#include "protocol/segments.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const int max = input.takeInt();
    const int position = input.takeInt();
    const std::string_view text = input.rest();

    PanelRequest request;
    try {
        request = BuildRequest(max, position, text);
    } catch (const std::out_of_range &) {
        FUZZ_CHECK(text.size() < 4);
        return 0;
    }
    // Any other exception escapes and ends the run as a crash.
    FUZZ_CHECK(text.size() >= 4);

    // The difference in 64 bits, so the reference itself cannot overflow.
    const std::int64_t difference = std::int64_t{max} - position;
    FUZZ_CHECK(request.bargraph == ((difference % 256) + 256) % 256);
    for (std::size_t i = 0; i < 4; ++i) {
        FUZZ_CHECK(request.display[i] == EncodeSegment(static_cast<std::uint8_t>(text[i])));
        FUZZ_CHECK((request.display[i] & 0x80) == 0);
    }
    const auto wire = request.bytes();
    FUZZ_CHECK(wire[0] == request.bargraph);
    for (std::size_t i = 0; i < 4; ++i)
        FUZZ_CHECK(wire[i + 1] == request.display[i]);

    // Characters past the fourth are ignored.
    const PanelRequest firstFour = BuildRequest(max, position, text.substr(0, 4));
    FUZZ_CHECK(firstFour.bytes() == wire);
    return 0;
}
