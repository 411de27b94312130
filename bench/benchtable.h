#pragma once

// The table scripts/bench prints: each figure of the panel beside the baseline
// measured in the same run, their ratio, the target and whether it is met,
// read from the "RESULT <key> <value>" lines the benchmark programs print.

#include <istream>
#include <map>
#include <string>
#include <vector>

using BenchResults = std::map<std::string, double>;

// Every "RESULT key value" line of the stream; other lines are skipped.
BenchResults ReadBenchResults(std::istream &in);

struct BenchRow {
    std::string figure;
    std::string panel;
    std::string baseline;
    std::string ratio;
    std::string target;
    bool met = false;
};

// One row per figure; a figure whose results are missing reads "n/a" and is
// not met.
std::vector<BenchRow> BenchRows(const BenchResults &results);

// The rows as a Markdown table, then "all targets met" or how many were missed.
std::string BenchTable(const std::vector<BenchRow> &rows);
