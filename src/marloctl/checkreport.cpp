#include "marloctl/checkreport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

int counted(const std::vector<CheckResult> &results, Verdict verdict)
{
    return int(std::count_if(results.begin(), results.end(),
                             [verdict](const CheckResult &r) { return r.verdict == verdict; }));
}

std::string endpoint(const RecordSource &source)
{
    return AddressText(source.device);
}

std::string xmlEscaped(const std::string &text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

} // namespace

std::string SummaryText(const std::vector<CheckResult> &results)
{
    const int warnings = counted(results, Verdict::Warn);
    return std::to_string(results.size()) +
           " checks: " + std::to_string(counted(results, Verdict::Pass)) + " passed, " +
           std::to_string(warnings) + (warnings == 1 ? " warning, " : " warnings, ") +
           std::to_string(counted(results, Verdict::Fail)) + " failed, " +
           std::to_string(counted(results, Verdict::Skip)) + " skipped";
}

std::string TextHeading(const ReportHeading &h)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", h.expectedSeconds);
    return "Checking " + h.source.host + " (" + endpoint(h.source) +
           ") as the panel polls it: " + std::to_string(h.plan.paceCount) + " requests at " +
           std::to_string(h.plan.paceMs) + " ms, then the other checks; about " + seconds + " s\n";
}

std::string TextReport(const std::vector<CheckResult> &results)
{
    std::string text;
    for (const CheckResult &r : results) {
        char head[64];
        std::snprintf(head, sizeof head, "%2d  %-30s  %s  ", r.number, r.name.c_str(),
                      VerdictText(r.verdict));
        text += head + r.reason + '\n';
        if (!r.panel.empty())
            text += std::string(std::strlen(head), ' ') + "-> " + r.panel + '\n';
    }
    return text + SummaryText(results) + '\n';
}

std::string JsonReport(const ReportHeading &h, const std::vector<CheckResult> &results)
{
    std::string text;
    for (const CheckResult &r : results) {
        nlohmann::ordered_json check;
        check["check"] = r.number;
        check["name"] = r.name;
        check["verdict"] = VerdictText(r.verdict);
        check["reason"] = r.reason;
        check["panel"] =
            r.panel.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.panel);
        check["seconds"] = r.seconds;
        text += check.dump() + '\n';
    }
    nlohmann::ordered_json summary;
    summary["host"] = h.source.host;
    summary["address"] = AddressText(h.source.device.sin_addr);
    summary["port"] = ntohs(h.source.device.sin_port);
    summary["checks"] = results.size();
    summary["passed"] = counted(results, Verdict::Pass);
    summary["warnings"] = counted(results, Verdict::Warn);
    summary["failed"] = counted(results, Verdict::Fail);
    summary["skipped"] = counted(results, Verdict::Skip);
    summary["exit"] = CheckExitCode(results);
    return text + nlohmann::ordered_json{{"summary", summary}}.dump() + '\n';
}

std::string JunitReport(const ReportHeading &h, const std::vector<CheckResult> &results,
                        std::chrono::system_clock::time_point started)
{
    const std::string counts = "tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
                               std::to_string(counted(results, Verdict::Fail)) +
                               "\" errors=\"0\" skipped=\"" +
                               std::to_string(counted(results, Verdict::Skip)) + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string time = " time=\"" + secondsText(h.elapsedSeconds) + "\"";
    xml += "<testsuites name=\"marloctl --check\" " + counts + time + ">\n";
    xml += "  <testsuite name=\"marloctl --check " + xmlEscaped(h.source.host) + " (" +
           endpoint(h.source) + ")\" " + counts + time + " timestamp=\"" +
           IsoTimeText(started).substr(0, 19) + "\" hostname=\"" + xmlEscaped(h.source.host) +
           "\">\n";
    for (const CheckResult &r : results) {
        xml += "    <testcase classname=\"marloctl.check\" name=\"" + std::to_string(r.number) +
               ' ' + xmlEscaped(r.name) + "\" time=\"" + secondsText(r.seconds) + "\"";
        const std::string reason = xmlEscaped(r.reason);
        switch (r.verdict) {
        case Verdict::Pass:
            xml += "/>\n";
            continue;
        case Verdict::Fail:
            xml += ">\n      <failure type=\"FAIL\" message=\"" + reason + "\">" +
                   xmlEscaped(r.panel) + "</failure>\n";
            break;
        case Verdict::Skip:
            xml += ">\n      <skipped message=\"" + reason + "\"/>\n";
            break;
        case Verdict::Warn:
            xml += ">\n      <system-out>WARN: " + reason + "\n" + xmlEscaped(r.panel) +
                   "</system-out>\n";
            break;
        }
        xml += "    </testcase>\n";
    }
    return xml + "  </testsuite>\n</testsuites>\n";
}

bool WriteText(std::FILE *out, const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

bool WriteFile(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}
