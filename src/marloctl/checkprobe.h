#pragma once

// The sending half of marloctl --check: the requests of every check against
// the device, and each datagram that comes back recorded with its time,
// length and source. Nothing is judged here (see checks.h).

#include "marloctl/checks.h"
#include "marloctl/options.h"
#include "marloctl/records.h"

#include <cstdio>
#include <functional>
#include <optional>

// What Observe tells as it goes: the first request's outcome (its reply's
// time, or nothing), then each step of a check's requests.
struct ObserveHooks {
    std::function<void(std::optional<Micros> firstReply)> firstDone;
    std::function<void(int check, int done, int total)> progress;
    void step(int check, int done, int total) const
    {
        if (progress)
            progress(check, done, total);
    }
};

// Runs the plan's requests on `socket` against `device`; `good` is the
// request the checks send where a proper one is wanted.
Observations Observe(const UdpSocket &socket, const sockaddr_in &device, const CheckPlan &plan,
                     const std::vector<std::uint8_t> &good, const ObserveHooks &hooks = {});

// Seconds a run of `plan` takes against a device that answers every request
// after `reply`, or never (nothing).
double ExpectedSeconds(const CheckPlan &plan, std::optional<Micros> reply);

// marloctl --check: observes the device, evaluates, writes the report to
// `out` (text, or JSON with --json) and, with --junit, the JUnit file.
// Returns the exit code: ExitAnswered unless a check failed.
int RunChecks(const CtlOptions &options, const RecordSource &source, std::FILE *out);
