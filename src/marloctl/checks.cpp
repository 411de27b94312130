#include "marloctl/checks.h"

#include "marloctl/options.h"
#include "marloctl/records.h"
#include "protocol/datagrams.h"
#include "protocol/segments.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <utility>

namespace {

// The WARN of a timing check: replies the panel still takes, too close to its wait.
void warnLittleToSpare(CheckResult &r, std::ptrdiff_t slow, const CheckPlan &plan)
{
    r.verdict = Verdict::Warn;
    r.reason += ": " + std::to_string(slow) + " later than " + std::to_string(plan.warnMs) + " ms";
    r.panel = "the panel takes these replies in time, with little to spare: a slower network "
              "would make them a poll late";
}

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
    for (const auto *phase : {&seen.paced, &seen.quick, &seen.changed, &seen.good})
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

int unanswered(const std::vector<Probe> &probes)
{
    return int(
        std::count_if(probes.begin(), probes.end(), [](const Probe &p) { return !p.answered(); }));
}

// The quick exchanges take the first datagram each; a reply later than the
// wait is taken by a later exchange or comes after the last one. So an
// exchange without a datagram is a lost request only as far as the
// datagrams of the whole phase fall short of the requests.
struct QuickTally {
    int lost = 0;  // requests that got no datagram at all
    int late = 0;  // exchanges left waiting by a reply that came later
    int extra = 0; // datagrams beyond one per request
};

QuickTally quickTally(const Observations &seen)
{
    const int sent = int(seen.quick.size());
    const int empty = unanswered(seen.quick);
    const int received = sent - empty + seen.quickStragglers;
    QuickTally t;
    t.lost = std::max(0, sent - received);
    t.late = empty - t.lost;
    t.extra = std::max(0, received - sent);
    return t;
}

CheckResult answers(const Observations &seen, const CheckPlan &plan, const ExpectedReadings &)
{
    const int paced = int(seen.paced.size());
    const int sent = 1 + paced + int(seen.quick.size()) + int(seen.changed.size());
    const int lost = !seen.first.answered() + unanswered(seen.paced) + quickTally(seen).lost +
                     unanswered(seen.changed);
    // One loss in lossPer is what a sound device on a busy network may show;
    // a short run is allowed one.
    const int allowed = (sent + plan.lossPer - 1) / plan.lossPer;
    CheckResult r;
    r.seconds = seen.pacedSeconds;
    r.reason = std::to_string(paced - unanswered(seen.paced)) + " of " + std::to_string(paced) +
               " requests at " + std::to_string(plan.paceMs) + " ms answered; lost at the " +
               "panel's paces: " + std::to_string(lost) + " of " + std::to_string(sent) + " (" +
               percentOf(std::size_t(lost), std::size_t(sent)) + ")";
    if (seen.sendFailures > 0)
        r.reason += "; " + std::to_string(seen.sendFailures) + " send" +
                    (seen.sendFailures == 1 ? "" : "s") + " failed: " + seen.sendError;
    if (lost == 0)
        return r;
    const std::string share = "1 in " + std::to_string(plan.lossPer);
    if (lost <= allowed) {
        r.verdict = Verdict::Warn;
        r.reason += ", at most " + share + ": the network or the device lost one; run again";
        r.panel = "the panel shows a lost reply as a poll unanswered: the light dark green "
                  "once, the readings a poll old";
    } else {
        r.verdict = Verdict::Fail;
        r.reason += ", more than " + share;
        r.panel = "the panel would show " + std::to_string(lost) + " of " + std::to_string(sent) +
                  " polls unanswered: the light dark green, the readings unchanged";
    }
    return r;
}

CheckResult inTime(const Observations &seen, const CheckPlan &plan, const ExpectedReadings &)
{
    std::vector<Micros> times;
    if (seen.first.answered())
        times.push_back(seen.first.arrivals.front().after);
    for (const Probe &p : seen.paced)
        if (p.answered())
            times.push_back(p.arrivals.front().after);
    CheckResult r;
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
        warnLittleToSpare(r, slow, plan);
    }
    return r;
}

CheckResult length(const Observations &seen, const CheckPlan &, const ExpectedReadings &)
{
    std::map<int, int> lengths;
    for (const Arrival *a : replies(seen))
        ++lengths[a->length];
    CheckResult r;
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

CheckResult fromAddressAsked(const Observations &seen, const CheckPlan &, const ExpectedReadings &)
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
    CheckResult r;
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

CheckResult onePerRequest(const Observations &seen, const CheckPlan &, const ExpectedReadings &)
{
    int extra = seen.trailing + quickTally(seen).extra;
    auto duplicates = [&extra](const Probe &p) {
        extra += std::max(0, int(p.arrivals.size()) - 1);
    };
    duplicates(seen.first);
    for (const auto *phase : {&seen.paced, &seen.changed, &seen.good})
        for (const Probe &p : *phase)
            duplicates(p);
    for (const auto &c : seen.coverage)
        duplicates(c.probe);
    std::size_t answered = seen.first.answered();
    for (const auto *phase : {&seen.paced, &seen.quick, &seen.changed, &seen.good})
        answered += std::size_t(std::count_if(phase->begin(), phase->end(),
                                              [](const Probe &p) { return p.answered(); }));
    for (const auto &c : seen.coverage)
        answered += c.probe.answered();
    CheckResult r;
    if (answered == 0 && extra == 0) {
        r.verdict = Verdict::Skip;
        r.reason = "no reply to count";
        return r;
    }
    if (extra == 0) {
        r.reason = "one reply to each of " + std::to_string(answered) + " answered requests";
        return r;
    }
    r.verdict = Verdict::Fail;
    r.reason = std::to_string(extra) + " datagram" + (extra == 1 ? "" : "s") +
               " beyond one per request (duplicates or unasked, " + std::to_string(seen.trailing) +
               " after the last request); the panel takes exactly one datagram per poll and "
               "nothing else drains its socket";
    r.panel = "each extra datagram stays queued: from then on every reading is shown one poll "
              "late, for good (until a poll goes unanswered)";
    return r;
}

std::uint16_t swapped(std::uint16_t word)
{
    return std::uint16_t((word >> 8) | (word << 8));
}

// The first reading of `a` that differs from `expect`, as "temperature
// 23.5 °C expected, -102.5 °C read" and what the byte-swapped word reads;
// empty when all agree.
std::string difference(const Arrival &a, const ExpectedReadings &expect)
{
    const PanelReply words = ReadReplyWords(a.head);
    const auto v = *DecodeReply(a.head, std::min(a.length, ReplyBufferSize));
    const auto celsius = [](int half) { return CelsiusText(half) + " °C"; };
    const auto percent = [](unsigned p) { return std::to_string(p) + " %"; };
    const auto compared = [](const std::string &name, const std::string &wanted,
                             const std::string &read, const std::string &bySwap) {
        std::string text = name + " " + wanted + " expected, " + read + " read";
        if (bySwap == wanted)
            return text + ": the words look big-endian";
        return text + " (byte-swapped the word would read " + bySwap + ")";
    };
    if (expect.temp && v.temp != *expect.temp)
        return compared("temperature", celsius(*expect.temp), celsius(v.temp),
                        celsius(TemperatureHalfDegrees(swapped(words.temp))));
    const std::pair<const char *, std::pair<const std::optional<unsigned> *, std::uint16_t>>
        percents[] = {{"light", {&expect.light, words.photo}},
                      {"trim1", {&expect.trim1, words.trim1}},
                      {"trim2", {&expect.trim2, words.trim2}}};
    for (const auto &[name, field] : percents) {
        const auto &[wanted, word] = field;
        if (*wanted && RawToPercent(word) != **wanted)
            return compared(name, percent(**wanted), percent(RawToPercent(word)),
                            percent(RawToPercent(swapped(word))));
    }
    if (expect.keys && v.keys != *expect.keys)
        return "keys down " + KeysText(*expect.keys) + " expected, " + KeysText(v.keys) + " read";
    return {};
}

CheckResult readings(const Observations &seen, const CheckPlan &, const ExpectedReadings &expect)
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
    int differing = 0;
    std::string first;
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
        if (const std::string d = difference(*a, expect); !d.empty() && differing++ == 0)
            first = "reply " + std::to_string(decoded) + ": " + d;
    }
    CheckResult r;
    if (decoded == 0) {
        r.verdict = Verdict::Skip;
        r.reason = "no reply of 9 or 10 bytes to decode";
        return r;
    }
    const std::string tempText = temp.low == temp.high
                                     ? CelsiusText(temp.low)
                                     : CelsiusText(temp.low) + " to " + CelsiusText(temp.high);
    const std::string seenText = std::to_string(decoded) + " replies: temperature " + tempText +
                                 " °C, light " + light.text(" %") + ", trim1 " + trim1.text(" %") +
                                 ", trim2 " + trim2.text(" %") + ", keys down " + KeysText(keys);
    // Every 16-bit word decodes to a reading the panel can draw, so only the
    // readings the device should have sent can tell a wrong one.
    if (!expect.any()) {
        r.verdict = Verdict::Skip;
        r.reason = "not judged without --expect; " + seenText;
    } else if (differing == 0) {
        r.reason = seenText + ", as expected";
    } else {
        r.verdict = Verdict::Fail;
        r.reason = std::to_string(differing) + " of " + std::to_string(decoded) +
                   " replies differ from --expect; the first, " + first;
        r.panel = "the panel would show the readings as read, not as the device holds them";
    }
    return r;
}

CheckResult changesInTime(const Observations &seen, const CheckPlan &plan, const ExpectedReadings &)
{
    std::vector<Micros> times;
    for (const auto *phase : {&seen.quick, &seen.changed})
        for (const Probe &p : *phase)
            if (p.answered())
                times.push_back(p.arrivals.front().after);
    const Micros wait = std::chrono::milliseconds(plan.waitMs);
    const Micros warn = std::chrono::milliseconds(plan.warnMs);
    const auto late = quickTally(seen).late +
                      std::count_if(times.begin(), times.end(), [&](Micros t) { return t > wait; });
    const auto slow = std::count_if(times.begin(), times.end(), [&](Micros t) { return t > warn; });
    CheckResult r;
    r.seconds = seen.quickSeconds;
    r.reason = std::to_string(seen.quick.size()) + " requests with a new display and level on a " +
               std::to_string(plan.quickMs) + " ms grid and " +
               std::to_string(seen.changed.size()) + " at " + std::to_string(plan.paceMs) + " ms";
    if (times.empty() && late == 0) {
        r.verdict = Verdict::Skip;
        r.reason += ": no reply to time";
        return r;
    }
    if (!times.empty())
        r.reason += ": median " + ms(quantile(times, 0.5)) + ", max " + ms(quantile(times, 1.0)) +
                    " over " + std::to_string(times.size()) + " replies";
    r.reason += "; the panel waits " + std::to_string(plan.waitMs) + " ms";
    if (late > 0) {
        r.verdict = Verdict::Fail;
        r.reason += ": " + std::to_string(late) + " came later";
        r.panel = "after a change of the display or the bargraph the panel polls " +
                  std::to_string(plan.quickMs) +
                  " ms later: a reply after its wait is shown a poll late, taken as the next "
                  "poll's, the light dark green on the poll of the change";
    } else if (slow > 0) {
        warnLittleToSpare(r, slow, plan);
    }
    return r;
}

CheckResult survivesBadRequests(const Observations &seen, const CheckPlan &,
                                const ExpectedReadings &)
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
    CheckResult r;
    r.seconds = seen.badSeconds;
    const std::string tries =
        std::to_string(seen.good.size()) + " tr" + (seen.good.size() == 1 ? "y" : "ies");
    auto answered = [](const std::vector<Probe> &probes) {
        return std::any_of(probes.begin(), probes.end(),
                           [](const Probe &p) { return p.answered(); });
    };
    if (!goodAnswered && !seen.first.answered() && !answered(seen.paced) && !answered(seen.quick) &&
        !answered(seen.changed)) {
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
                   " bytes (the panel sends 5), then a good one: the device parses loosely";
        r.panel = "not the panel's concern: it never sends such a request, and an answer goes "
                  "back to whoever sent the malformed datagram";
    } else {
        r.reason = "no answer to requests of " + lengths + " bytes, then a good one answered (" +
                   tries + ")";
    }
    return r;
}

CheckResult everyDisplayAndLevel(const Observations &seen, const CheckPlan &,
                                 const ExpectedReadings &)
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
    CheckResult r;
    r.seconds = seen.coverageSeconds;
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

// The checks in the order they run and are reported, each judging the
// observations on its own. A check's number and name are written here only.
struct Check {
    int number;
    const char *name;
    CheckResult (*judge)(const Observations &, const CheckPlan &, const ExpectedReadings &);
};

constexpr Check Checks[] = {
    {1, "Answers", answers},
    {2, "In time", inTime},
    {3, "Length", length},
    {4, "From the address asked", fromAddressAsked},
    {5, "One reply per request", onePerRequest},
    {6, "Readings as expected", readings},
    {7, "Changed requests in time", changesInTime},
    {8, "Survives bad requests", survivesBadRequests},
    {9, "Takes every display and level", everyDisplayAndLevel},
};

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

std::vector<std::vector<std::uint8_t>> ChangedRequests(const std::vector<std::uint8_t> &previous,
                                                       int count)
{
    const auto pool = CoverageRequests();
    std::vector<std::vector<std::uint8_t>> requests;
    std::vector<std::uint8_t> last = previous;
    for (std::size_t i = 0; int(requests.size()) < count; ++i) {
        const auto &next = pool[i % pool.size()];
        if (next[0] == last[0] || std::equal(next.begin() + 1, next.end(), last.begin() + 1))
            continue;
        requests.push_back(next);
        last = next;
    }
    return requests;
}

const char *CheckName(int number)
{
    for (const Check &check : Checks)
        if (check.number == number)
            return check.name;
    return "";
}

std::vector<CheckResult> Evaluate(const Observations &seen, const CheckPlan &plan,
                                  const ExpectedReadings &expect)
{
    std::vector<CheckResult> results;
    results.reserve(std::size(Checks));
    for (const Check &check : Checks) {
        CheckResult r = check.judge(seen, plan, expect);
        r.number = check.number;
        r.name = check.name;
        results.push_back(std::move(r));
    }
    return results;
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
