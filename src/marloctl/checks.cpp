#include "marloctl/checks.h"

#include "marloctl/options.h"
#include "marloctl/records.h"
#include "protocol/datagrams.h"
#include "protocol/segments.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace {

using Arrivals = std::vector<const Arrival *>;

std::string ms(Micros t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", double(t.count()) / 1000.0);
    return text;
}

std::string percentOf(std::size_t part, std::size_t whole)
{
    return std::to_string(whole ? part * 100 / whole : 0) + " %";
}

// The q-quantile by the nearest rank.
Micros quantile(std::vector<Micros> values, double q)
{
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(q * double(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

void collect(Arrivals &all, const Probe &probe)
{
    for (const Arrival &a : probe.arrivals)
        all.push_back(&a);
}

// Every datagram the device sent in answer to a good request.
Arrivals replies(const Observations &seen)
{
    Arrivals all;
    collect(all, seen.first);
    for (const auto *phase : {&seen.paced, &seen.quick, &seen.good})
        for (const Probe &p : *phase)
            collect(all, p);
    for (const auto &c : seen.coverage)
        collect(all, c.probe);
    return all;
}

// The display character whose code this is (digits before letters, as the
// virtual kit shows them), '?' for none.
char characterOf(std::uint8_t code)
{
    for (const char c : std::string_view(" -_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
        if (EncodeSegment(static_cast<std::uint8_t>(c)) == code)
            return c;
    return '?';
}

CheckResult answers(const Observations &seen, const CheckPlan &plan)
{
    const auto answered = static_cast<std::size_t>(std::count_if(
        seen.paced.begin(), seen.paced.end(), [](const Probe &p) { return p.answered(); }));
    const std::size_t sent = seen.paced.size();
    CheckResult r{1, "Answers", Verdict::Pass, "", "", seen.pacedSeconds};
    r.reason = std::to_string(answered) + " of " + std::to_string(sent) + " requests at " +
               std::to_string(plan.paceMs) + " ms answered (" + percentOf(answered, sent) + ")";
    if (answered < sent) {
        r.verdict = Verdict::Fail;
        r.panel = "the panel would show " + std::to_string(sent - answered) + " of " +
                  std::to_string(sent) +
                  " polls unanswered: the light dark green, the readings unchanged";
    }
    return r;
}

CheckResult inTime(const Observations &seen, const CheckPlan &plan)
{
    std::vector<Micros> times;
    if (seen.first.answered())
        times.push_back(seen.first.arrivals.front().after);
    for (const Probe &p : seen.paced)
        if (p.answered())
            times.push_back(p.arrivals.front().after);
    CheckResult r{2, "In time", Verdict::Pass, "", "", 0};
    if (times.empty()) {
        r.verdict = Verdict::Skip;
        r.reason = "no reply to time";
        return r;
    }
    const Micros wait = std::chrono::milliseconds(plan.waitMs);
    const Micros warn = std::chrono::milliseconds(plan.warnMs);
    const auto late = std::count_if(times.begin(), times.end(), [&](Micros t) { return t > wait; });
    const auto slow = std::count_if(times.begin(), times.end(), [&](Micros t) { return t > warn; });
    r.reason = "median " + ms(quantile(times, 0.5)) + ", p99 " + ms(quantile(times, 0.99)) +
               ", max " + ms(quantile(times, 1.0)) + " over " + std::to_string(times.size()) +
               " replies; the panel waits " + std::to_string(plan.waitMs) + " ms";
    if (late > 0) {
        r.verdict = Verdict::Fail;
        r.reason += ": " + std::to_string(late) + " came later";
        r.panel = "the panel would show such a reply one poll late, taken as the next poll's "
                  "reply: readings " +
                  std::to_string(plan.paceMs) + " ms old, the light dark green on the first poll";
    } else if (slow > 0) {
        r.verdict = Verdict::Warn;
        r.reason +=
            ": " + std::to_string(slow) + " later than " + std::to_string(plan.warnMs) + " ms";
        r.panel = "the panel takes these replies in time, with little to spare: a slower network "
                  "would make them a poll late";
    }
    return r;
}

CheckResult length(const Observations &seen)
{
    std::map<int, int> lengths;
    for (const Arrival *a : replies(seen))
        ++lengths[a->length];
    CheckResult r{3, "Length", Verdict::Pass, "", "", 0};
    if (lengths.empty()) {
        r.verdict = Verdict::Skip;
        r.reason = "no reply to measure";
        return r;
    }
    std::string seenText;
    bool shorter = false;
    bool longer = false;
    for (const auto &[bytes, count] : lengths) {
        seenText += (seenText.empty() ? "" : ", ") + std::to_string(bytes) + " bytes (" +
                    std::to_string(count) + ")";
        shorter = shorter || bytes < MinReplyLength;
        longer = longer || bytes > ReplyBufferSize;
    }
    r.reason = "lengths seen: " + seenText;
    if (shorter || longer) {
        r.verdict = Verdict::Fail;
        r.reason += "; the panel takes 9 or 10";
        r.panel = std::string("the panel refuses this reply (") +
                  (shorter && longer ? "too short or too long"
                   : shorter         ? "too short"
                                     : "too long for its 10-byte buffer") +
                  "): the light stays dark green, the readings stay";
    }
    return r;
}

CheckResult fromAddressAsked(const Observations &seen)
{
    std::set<std::string> strangers;
    std::set<int> ports;
    std::size_t foreign = 0;
    const Arrivals all = replies(seen);
    for (const Arrival *a : all) {
        ports.insert(ntohs(a->source.sin_port));
        if (a->source.sin_addr.s_addr != seen.device.sin_addr.s_addr) {
            ++foreign;
            strangers.insert(AddressText(a->source.sin_addr));
        }
    }
    CheckResult r{4, "From the address asked", Verdict::Pass, "", "", 0};
    if (all.empty()) {
        r.verdict = Verdict::Skip;
        r.reason = "no reply to look at";
        return r;
    }
    std::string portText;
    for (const int port : ports)
        portText += (portText.empty() ? "" : ", ") + std::to_string(port);
    const std::string asked = AddressText(seen.device.sin_addr);
    if (foreign == 0) {
        r.reason = "every reply from " + asked + " (source port " + portText + ")";
        return r;
    }
    std::string names;
    for (const std::string &name : strangers)
        names += (names.empty() ? "" : ", ") + name;
    r.verdict = Verdict::Fail;
    r.reason = std::to_string(foreign) + " of " + std::to_string(all.size()) + " replies from " +
               names + ", not " + asked + " where the requests went (source port " + portText + ")";
    r.panel = "the panel refuses a reply from another address (a device answering from another "
              "interface): the light stays dark green";
    return r;
}

CheckResult onePerRequest(const Observations &seen)
{
    int extra = seen.trailing;
    auto duplicates = [&extra](const Probe &p) {
        extra += std::max(0, int(p.arrivals.size()) - 1);
    };
    duplicates(seen.first);
    for (const auto *phase : {&seen.paced, &seen.good})
        for (const Probe &p : *phase)
            duplicates(p);
    for (const auto &c : seen.coverage)
        duplicates(c.probe);
    std::size_t answered = seen.first.answered();
    for (const auto *phase : {&seen.paced, &seen.quick, &seen.good})
        answered += std::size_t(std::count_if(phase->begin(), phase->end(),
                                              [](const Probe &p) { return p.answered(); }));
    for (const auto &c : seen.coverage)
        answered += c.probe.answered();
    CheckResult r{5, "One reply per request", Verdict::Pass, "", "", 0};
    if (answered == 0 && extra == 0) {
        r.verdict = Verdict::Skip;
        r.reason = "no reply to count";
        return r;
    }
    if (extra == 0) {
        r.reason = "one reply to each of " + std::to_string(answered) + " answered requests";
        return r;
    }
    r.verdict = Verdict::Warn;
    r.reason = std::to_string(extra) + " datagram" + (extra == 1 ? "" : "s") +
               " beyond one per request (duplicates or unasked, " + std::to_string(seen.trailing) +
               " after the last request)";
    r.panel = "the panel would take an extra datagram as its next poll's reply: readings a poll "
              "old";
    return r;
}

CheckResult readings(const Observations &seen)
{
    struct Range {
        int low = 1 << 30;
        int high = -(1 << 30);
        void add(int v) { low = std::min(low, v), high = std::max(high, v); }
        std::string text(const std::string &unit) const
        {
            return low == high ? std::to_string(low) + unit
                               : std::to_string(low) + " to " + std::to_string(high) + unit;
        }
    };
    Range temp, light, trim1, trim2;
    std::uint8_t keys = 0;
    int decoded = 0;
    int lowBits = 0;
    for (const Arrival *a : replies(seen)) {
        const auto v = DecodeReply(a->head, std::min(a->length, ReplyBufferSize));
        if (!v || a->length > ReplyBufferSize)
            continue;
        ++decoded;
        temp.add(v->temp);
        light.add(int(v->photo));
        trim1.add(int(v->trim1));
        trim2.add(int(v->trim2));
        keys |= v->keys;
        lowBits += (ReadReplyWords(a->head).temp & 0x3F) != 0;
    }
    CheckResult r{6, "Readings the panel can show", Verdict::Pass, "", "", 0};
    if (decoded == 0) {
        r.verdict = Verdict::Skip;
        r.reason = "no reply of 9 or 10 bytes to decode";
        return r;
    }
    const std::string tempText = temp.low == temp.high
                                     ? CelsiusText(temp.low)
                                     : CelsiusText(temp.low) + " to " + CelsiusText(temp.high);
    // Every 16-bit word decodes to -231.0..280.5 degrees or 0..100 %, and any
    // key byte is eight keys: no reply holds a reading the panel cannot draw.
    r.reason = std::to_string(decoded) + " replies: temperature " + tempText + " °C, light " +
               light.text(" %") + ", trim1 " + trim1.text(" %") + ", trim2 " + trim2.text(" %") +
               ", keys down " + KeysText(keys) + "; every word is a reading the panel can draw";
    if (lowBits > 0) {
        r.verdict = Verdict::Warn;
        r.reason = std::to_string(lowBits) + " of " + std::to_string(decoded) +
                   " temperature words have bits in the low six, which the panel drops; " +
                   r.reason;
        r.panel = "the panel shows the temperature in steps of 0.5 °C: finer bits are lost";
    }
    return r;
}

CheckResult quickPace(const Observations &seen, const CheckPlan &plan)
{
    const Micros wait = std::chrono::milliseconds(plan.waitMs);
    int inTime = 0;
    Micros slowest{0};
    for (const Probe &p : seen.quick) {
        if (!p.answered() || p.arrivals.front().after > wait)
            continue;
        ++inTime;
        slowest = std::max(slowest, p.arrivals.front().after);
    }
    const int sent = int(seen.quick.size());
    CheckResult r{7, "Quick pace", Verdict::Pass, "", "", seen.quickSeconds};
    r.reason = std::to_string(inTime) + " of " + std::to_string(sent) + " exchanges on a " +
               std::to_string(plan.quickMs) + " ms grid answered within " +
               std::to_string(plan.waitMs) + " ms";
    if (inTime > 0)
        r.reason += " (slowest " + ms(slowest) + ")";
    if (inTime < sent) {
        r.verdict = Verdict::Fail;
        r.panel = "after a change of the display or bargraph the panel polls 50 ms later: that "
                  "poll would go unanswered or take a late reply (the light dark green)";
    }
    return r;
}

CheckResult survivesBadRequests(const Observations &seen)
{
    std::string answeredBad;
    std::string lengths;
    for (const Probe &p : seen.bad) {
        const std::string n = std::to_string(p.request.size());
        lengths += (lengths.empty() ? "" : ", ") + n;
        if (p.answered())
            answeredBad += (answeredBad.empty() ? "" : ", ") + n;
    }
    const auto goodAnswered = std::any_of(seen.good.begin(), seen.good.end(),
                                          [](const Probe &p) { return p.answered(); });
    CheckResult r{8, "Survives bad requests", Verdict::Pass, "", "", seen.badSeconds};
    const std::string tries =
        std::to_string(seen.good.size()) + " tr" + (seen.good.size() == 1 ? "y" : "ies");
    auto answered = [](const std::vector<Probe> &probes) {
        return std::any_of(probes.begin(), probes.end(),
                           [](const Probe &p) { return p.answered(); });
    };
    if (!goodAnswered && !seen.first.answered() && !answered(seen.paced) && !answered(seen.quick)) {
        r.verdict = Verdict::Skip;
        r.reason = "the device answered no request before the bad ones either";
    } else if (!goodAnswered) {
        r.verdict = Verdict::Fail;
        r.reason =
            "no reply to a good request after requests of " + lengths + " bytes (" + tries + ")";
        r.panel = "the panel would lose the device after a malformed datagram: the light dark "
                  "green from then on";
    } else if (!answeredBad.empty()) {
        r.verdict = Verdict::Warn;
        r.reason = "answered the requests of " + answeredBad +
                   " bytes (the panel sends 5), then a good one";
        r.panel = "an answer to a stray datagram can be taken for the reply to the panel's next "
                  "poll";
    } else {
        r.reason = "no answer to requests of " + lengths + " bytes, then a good one answered (" +
                   tries + ")";
    }
    return r;
}

CheckResult everyDisplayAndLevel(const Observations &seen)
{
    std::set<int> levels;
    std::set<std::uint8_t> codes;
    std::string never;
    int retried = 0;
    for (const auto &c : seen.coverage) {
        const auto &q = c.probe.request;
        levels.insert(q[0]);
        codes.insert(q.begin() + 1, q.end());
        if (!c.probe.answered() && never.empty()) {
            std::string text;
            for (std::size_t i = 1; i < q.size(); ++i)
                text += characterOf(q[i]);
            never = "level " + std::to_string(q[0]) + " with \"" + text + "\"";
        }
        retried += c.probe.answered() && c.attempts > 1;
    }
    const int unanswered = int(std::count_if(seen.coverage.begin(), seen.coverage.end(),
                                             [](const auto &c) { return !c.probe.answered(); }));
    CheckResult r{9, "Takes every display and level", Verdict::Pass, "", "", seen.coverageSeconds};
    r.reason = std::to_string(seen.coverage.size()) + " requests carrying levels " +
               std::to_string(*levels.begin()) + " to " + std::to_string(*levels.rbegin()) +
               " and all " + std::to_string(codes.size()) + " segment codes the panel sends: ";
    if (unanswered > 0) {
        r.verdict = Verdict::Fail;
        r.reason += std::to_string(unanswered) + " never answered, the first " + never;
        r.panel = "a user who shows that text or sets that level would see the light go dark "
                  "green";
    } else {
        r.reason += "all answered" +
                    (retried ? " (" + std::to_string(retried) + " on a second or third try)"
                             : std::string());
    }
    return r;
}

} // namespace

std::vector<std::vector<std::uint8_t>> CoverageRequests()
{
    std::vector<std::uint8_t> codes;
    for (int c = 0; c < 256; ++c) {
        const auto key = static_cast<std::uint8_t>(c);
        if (!IsEnterable(key))
            continue;
        const std::uint8_t code = EncodeSegment(AsciiUpper(key));
        if (std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(code);
    }
    const std::size_t levels = MaxLevel + 1;
    const std::size_t count = std::max(levels, (codes.size() + 3) / 4);
    std::vector<std::vector<std::uint8_t>> requests;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> request{static_cast<std::uint8_t>(i % levels)};
        for (std::size_t j = 0; j < 4; ++j)
            request.push_back(codes[(4 * i + j) % codes.size()]);
        requests.push_back(request);
    }
    return requests;
}

std::vector<CheckResult> Evaluate(const Observations &seen, const CheckPlan &plan)
{
    return {answers(seen, plan),    inTime(seen, plan),        length(seen),
            fromAddressAsked(seen), onePerRequest(seen),       readings(seen),
            quickPace(seen, plan),  survivesBadRequests(seen), everyDisplayAndLevel(seen)};
}

const char *VerdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Pass:
        return "PASS";
    case Verdict::Warn:
        return "WARN";
    case Verdict::Fail:
        return "FAIL";
    case Verdict::Skip:
        break;
    }
    return "SKIP";
}

int CheckExitCode(const std::vector<CheckResult> &results)
{
    return std::any_of(results.begin(), results.end(),
                       [](const CheckResult &r) { return r.verdict == Verdict::Fail; })
               ? ExitNotAnswered
               : ExitAnswered;
}
