// DecodeReply over any ten received bytes and any count: no crash, readings
// within their ranges, nothing below MinReplyLength, and the spare byte (the
// only one past the key byte) never counts.
//
// Input: count (4 bytes, little-endian), then the 10 buffer bytes.

#include "fuzzcheck.h"
#include "protocol/datagrams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const int count = input.takeInt();
    ReplyBuffer bytes{};
    for (auto &byte : bytes)
        byte = input.takeByte();

    const std::optional<PanelReadings> readings = DecodeReply(bytes, count);
    if (count < MinReplyLength) {
        FUZZ_CHECK(!readings);
        return 0;
    }
    FUZZ_CHECK(readings);
    FUZZ_CHECK(readings->temp >= -462 && readings->temp <= 561);
    FUZZ_CHECK(readings->photo <= 100);
    FUZZ_CHECK(readings->trim1 <= 100);
    FUZZ_CHECK(readings->trim2 <= 100);
    FUZZ_CHECK(readings->keys == bytes[8]);

    // Neither the spare byte nor a count above the minimum changes anything.
    ReplyBuffer otherSpare = bytes;
    otherSpare[9] = static_cast<std::uint8_t>(~bytes[9]);
    FUZZ_CHECK(DecodeReply(otherSpare, count) == readings);
    FUZZ_CHECK(DecodeReply(bytes, MinReplyLength) == readings);
    return 0;
}
