#pragma once

// A recording of a real kit to play back: the rows `marloctl --csv` writes,
// one per exchange. Each record keeps when it happened (elapsed_s, seconds
// after the first exchange) and either the reply's raw words and keys or the
// fact that the kit gave no reading then (no reply, a refused reply, a send
// that failed).

#include "sim/kitinputs.h"

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

struct ReplayRecord {
    double seconds = 0; // elapsed_s as written
    bool answered = false;
    KitInputs inputs;                     // what the panel reads from the reply, when answered
    std::array<std::uint16_t, 4> words{}; // the reply's raw temp, light, trim1, trim2
};

struct ReplayLog {
    std::vector<ReplayRecord> records; // in time order, at least one
};

struct ReadReplayResult {
    ReplayLog log;
    std::string error; // "FILE:LINE:COLUMN: what is wrong"; empty when read

    bool ok() const { return error.empty(); }
};

// Reads marloctl's CSV from `in`; `name` is the file name the messages give.
// Columns are found by the header's names, so their order may change; the
// ones read are elapsed_s, status, temp_raw, light_raw, trim1_raw, trim2_raw
// and keys. Refused: a missing column, a row with another number of fields, a
// number that is not one or out of range, a time before the one above it, a
// file without records.
ReadReplayResult ReadReplayLog(std::istream &in, const std::string &name);

// The same for a file; a file that cannot be opened is refused by name.
ReadReplayResult ReadReplayFile(const std::string &path);

// The inputs a reply with these raw words and keys reports.
KitInputs InputsFromWords(const std::array<std::uint16_t, 4> &words, std::uint8_t keys);
