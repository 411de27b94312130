#pragma once

// The report of marloctl --check in its three forms: text lines for a person
// (one per check, then a summary), JSON (one object per check, then a
// summary object) and a JUnit XML file for CI servers, where a FAIL is a
// failed test case, a SKIP a skipped one and a WARN a passed one whose output
// says why it warns.

#include "marloctl/checks.h"
#include "marloctl/records.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

struct ReportHeading {
    RecordSource source;
    CheckPlan plan;
    double expectedSeconds = 0;
    double elapsedSeconds = 0; // of the whole run, once it is over
    bool firstUnanswered = false;
};

std::string TextHeading(const ReportHeading &heading);
std::string TextReport(const std::vector<CheckResult> &results);
std::string JsonReport(const ReportHeading &heading, const std::vector<CheckResult> &results);
std::string JunitReport(const ReportHeading &heading, const std::vector<CheckResult> &results,
                        std::chrono::system_clock::time_point started);

// "9 checks: 8 passed, 1 warning, 0 failed, 0 skipped".
std::string SummaryText(const std::vector<CheckResult> &results);

// The running check's progress on a terminal, one line rewritten in place:
// " 1  Answers                         23 of 50". Writes nothing without one.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE *terminal) : m_out(terminal) {}
    void show(int check, int done, int total);
    void erase(); // blanks the line, before the verdicts are written
private:
    std::FILE *m_out;
    std::size_t m_width = 0;
};

// Standard error is a terminal: the progress goes there.
bool TerminalProgress();

// Whether `path` can be written: opened for appending (created when missing,
// left as it is otherwise), then closed.
bool CanWriteFile(const std::string &path);

// False when the text could not be written whole.
bool WriteText(std::FILE *out, const std::string &text);
bool WriteFile(const std::string &path, const std::string &text);
