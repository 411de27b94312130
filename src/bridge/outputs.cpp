#include "bridge/outputs.h"

#include "protocol/datagrams.h"
#include "protocol/segments.h"

std::optional<std::string> DisplayText(std::string_view requested, std::string &error)
{
    if (requested.size() > DisplayLength) {
        error = "more than " + std::to_string(DisplayLength) + " characters";
        return std::nullopt;
    }
    std::string text(DisplayLength - requested.size(), ' ');
    for (const char c : requested) {
        const auto code = static_cast<std::uint8_t>(c);
        if (!IsEnterable(code)) {
            error = (code >= 0x20 && code < 0x7F)
                        ? "the display cannot show '" + std::string(1, c) + "'"
                        : "the display cannot show the byte " + HexBytes(&code, 1);
            return std::nullopt;
        }
        text += static_cast<char>(AsciiUpper(code));
    }
    return text;
}

std::string DisplayCharacterClass()
{
    // Every enterable character listed once; '-' escaped, so the class reads
    // the same wherever it stands.
    std::string body;
    for (int c = 0x20; c < 0x7F; ++c) {
        if (!IsEnterable(static_cast<std::uint8_t>(c)))
            continue;
        if (c == '-')
            body += '\\';
        body += static_cast<char>(c);
    }
    return body;
}
