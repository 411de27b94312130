#include "sim/replaylog.h"

#include "protocol/datagrams.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <string_view>

namespace {

struct Field {
    std::string text;
    std::size_t column = 1; // where it starts, counted from 1
};

// One CSV line's fields; a field may be quoted ("a ""b"", c"), as marloctl
// quotes a host name that holds a comma or a quote. Returns the column of an
// unclosed quote as the error.
std::optional<std::size_t> splitFields(std::string_view line, std::vector<Field> &fields)
{
    fields.clear();
    std::size_t at = 0;
    while (true) {
        Field field;
        field.column = at + 1;
        if (at < line.size() && line[at] == '"') {
            const std::size_t open = at++;
            while (true) {
                if (at >= line.size())
                    return open + 1;
                if (line[at] == '"') {
                    if (at + 1 < line.size() && line[at + 1] == '"') {
                        field.text += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                field.text += line[at++];
            }
            // Anything between the closing quote and the comma is kept.
        }
        const std::size_t comma = std::min(line.find(',', at), line.size());
        field.text += line.substr(at, comma - at);
        fields.push_back(std::move(field));
        if (comma == line.size())
            return std::nullopt;
        at = comma + 1;
    }
}

std::optional<unsigned long> wholeNumber(const std::string &text)
{
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> seconds(const std::string &text)
{
    double value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

enum Column { Elapsed, Status, TempRaw, LightRaw, Trim1Raw, Trim2Raw, Keys, ColumnCount };
constexpr std::array<const char *, ColumnCount> ColumnNames = {
    "elapsed_s", "status", "temp_raw", "light_raw", "trim1_raw", "trim2_raw", "keys"};

} // namespace

KitInputs InputsFromWords(const std::array<std::uint16_t, 4> &words, std::uint8_t keys)
{
    KitInputs inputs;
    inputs.tempHalfDegrees = TemperatureHalfDegrees(words[0]);
    inputs.light = RawToPercent(words[1]);
    inputs.trim1 = RawToPercent(words[2]);
    inputs.trim2 = RawToPercent(words[3]);
    inputs.keys = keys;
    return inputs;
}

ReadReplayResult ReadReplayLog(std::istream &in, const std::string &name)
{
    ReadReplayResult result;
    std::size_t lineNumber = 0;
    const auto refuse = [&](std::size_t column, const std::string &what) {
        result.error =
            name + ':' + std::to_string(lineNumber) + ':' + std::to_string(column) + ": " + what;
        result.log.records.clear();
        return result;
    };

    std::string line;
    std::vector<Field> fields;
    std::array<std::size_t, ColumnCount> at{};
    std::size_t headerFields = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (const auto open = splitFields(line, fields))
            return refuse(*open, "a quote that is never closed");
        if (lineNumber == 1) {
            for (std::size_t c = 0; c < ColumnCount; ++c) {
                std::size_t i = 0;
                while (i < fields.size() && fields[i].text != ColumnNames[c])
                    ++i;
                if (i == fields.size())
                    return refuse(line.size() + 1,
                                  std::string("no column ") + ColumnNames[c] +
                                      " in the header (not a log written by marloctl --csv)");
                at[c] = i;
            }
            headerFields = fields.size();
            continue;
        }
        if (line.empty())
            continue;
        if (fields.size() != headerFields)
            return refuse(fields.size() > headerFields ? fields[headerFields].column
                                                       : line.size() + 1,
                          std::to_string(fields.size()) + " fields where the header has " +
                              std::to_string(headerFields));

        ReplayRecord record;
        const Field &elapsed = fields[at[Elapsed]];
        const auto when = seconds(elapsed.text);
        if (!when)
            return refuse(elapsed.column, "elapsed_s \"" + elapsed.text +
                                              "\" is not a number of seconds (e.g. 12.250)");
        if (!result.log.records.empty() && *when < result.log.records.back().seconds)
            return refuse(elapsed.column, "elapsed_s " + elapsed.text +
                                              " goes back in time (the row above has a later one)");
        record.seconds = *when;
        record.answered = fields[at[Status]].text == "reply";
        if (record.answered) {
            std::array<std::uint16_t, 4> words{};
            for (int c = TempRaw; c <= Trim2Raw; ++c) {
                const Field &f = fields[at[c]];
                const auto word = wholeNumber(f.text);
                if (!word || *word > 0xFFFF)
                    return refuse(f.column, std::string(ColumnNames[c]) + " \"" + f.text +
                                                "\" is not a raw word (0 to 65535)");
                words[c - TempRaw] = static_cast<std::uint16_t>(*word);
            }
            const Field &k = fields[at[Keys]];
            const auto keys = wholeNumber(k.text);
            if (!keys || *keys > 0xFF)
                return refuse(k.column, "keys \"" + k.text + "\" is not a key byte (0 to 255)");
            record.words = words;
            record.inputs = InputsFromWords(words, static_cast<std::uint8_t>(*keys));
        }
        result.log.records.push_back(record);
    }
    if (lineNumber == 0) {
        lineNumber = 1;
        return refuse(1, "empty (a log written by marloctl --csv starts with its header)");
    }
    if (result.log.records.empty()) {
        ++lineNumber;
        return refuse(1, "no records after the header");
    }
    return result;
}

ReadReplayResult ReadReplayFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        ReadReplayResult result;
        result.error = path + ": cannot be opened";
        return result;
    }
    return ReadReplayLog(in, path);
}
