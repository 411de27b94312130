#pragma once

// marloctl --check: does a device answer the way the panel expects? The run
// has two halves. Observe() (checkprobe.h) sends the requests and records
// every datagram that comes back, with its time, length and source; it
// judges nothing. Evaluate() turns those observations into the numbered
// checks, each with a verdict, a reason with the measured figure and what the
// panel would show. Evaluate is pure, so every verdict can be tested on
// observations made up for it.

#include "link/udpsocket.h"
#include "marloctl/options.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum class Verdict { Pass, Warn, Fail, Skip };

struct CheckResult {
    int number = 0;
    std::string name;
    Verdict verdict = Verdict::Pass;
    std::string reason; // one line, with the measured figure
    std::string panel;  // what the panel would show; empty when it shows the device as it is
    // Time spent on the requests the check sent; 0 for checks 2 to 6, which
    // read the requests of check 1.
    double seconds = 0;
};

// How many requests, at what pace, and the panel's figures they are held to.
struct CheckPlan {
    int paceCount = 50;       // requests at the panel's pace (check 1 to 6)
    int paceMs = 500;         // the panel's poll interval
    int waitMs = 200;         // the panel's wait for a reply
    int warnMs = 100;         // a reply later than this leaves little margin
    int quickCount = 20;      // changed requests at the quick poll's pace (check 7)
    int quickMs = 50;         // the panel's poll after a change
    int changedCount = 6;     // changed requests at the panel's pace (check 7)
    int lossPer = 50;         // one request in this many may be lost for a WARN (check 1)
    int patienceMs = 1000;    // how long a reply is waited for where timing is not judged
    int goodAttempts = 3;     // tries of a good request after the bad ones (check 8)
    int coverageAttempts = 3; // tries of each display and level request (check 9)
    std::vector<int> badLengths{0, 3, 6, 64};

    static CheckPlan Full() { return {}; }
    static CheckPlan Quick()
    {
        CheckPlan plan;
        plan.paceCount = 6;
        plan.changedCount = 4;
        return plan;
    }
};

using Micros = std::chrono::microseconds;

// One datagram received, `after` the request it is counted against was sent.
struct Arrival {
    Micros after{0};
    int length = 0;
    sockaddr_in source{};
    std::array<std::uint8_t, 10> head{}; // its first ten bytes
};

// One request and the datagrams counted against it, in arrival order.
struct Probe {
    std::vector<std::uint8_t> request;
    std::vector<Arrival> arrivals;
    bool answered() const { return !arrivals.empty(); }
};

struct Observations {
    sockaddr_in device{};
    // The first request alone, waited for up to the patience: a reply slower
    // than the pace would otherwise pass for a quick answer to the next one.
    Probe first;
    // paceCount requests, paceMs apart; each request's window lasts until the
    // next one is sent (the last one's until paceMs after it).
    std::vector<Probe> paced;
    double pacedSeconds = 0;
    // quickCount exchanges on a quickMs grid, as the panel polls after a
    // change, each request's display and level differing from the one before:
    // each takes the first datagram within waitMs. `quickStragglers` counts
    // the datagrams that came after the last exchange, until the device fell
    // quiet: late replies, or extra ones.
    std::vector<Probe> quick;
    int quickStragglers = 0;
    // changedCount requests paceMs apart, each differing from the one before
    // in display and level; each window lasts until the next one is sent.
    std::vector<Probe> changed;
    double quickSeconds = 0; // of both
    // One request of each bad length, each followed by a wait, then a good
    // request (again, while it goes unanswered, up to goodAttempts times).
    std::vector<Probe> bad;
    std::vector<Probe> good;
    double badSeconds = 0;
    // Every segment code the panel can send and every level 0..10, each
    // request tried until answered or coverageAttempts times.
    struct Coverage {
        Probe probe;
        int attempts = 0;
    };
    std::vector<Coverage> coverage;
    double coverageSeconds = 0;
    // Datagrams after the last request's wait: nobody asked for them.
    int trailing = 0;
    // Sends the system refused, and why the first one was refused.
    int sendFailures = 0;
    std::string sendError;
};

// The requests of check 9: levels 0 to 10 in turn, the distinct segment codes
// the panel can send (every character a user may type) four at a time, over
// and over, so that each level and each code goes out at least once.
std::vector<std::vector<std::uint8_t>> CoverageRequests();

// `count` requests the panel could send, each differing from the one before
// it (the first from `previous`) in level and in display, as the requests of
// a user typing or moving the bargraph do.
std::vector<std::vector<std::uint8_t>> ChangedRequests(const std::vector<std::uint8_t> &previous,
                                                       int count);

// The name of check `number` (1 to 9), as the report gives it.
const char *CheckName(int number);

// `expect`: the readings the author set on the device (check 6 compares
// every reply with them); with none given, check 6 is not judged.
std::vector<CheckResult> Evaluate(const Observations &seen, const CheckPlan &plan,
                                  const ExpectedReadings &expect = {});

const char *VerdictText(Verdict verdict);

// The exit status of a check run: ExitAnswered unless a check failed.
int CheckExitCode(const std::vector<CheckResult> &results);
