#pragma once

// The sending half of marloctl --check: the requests of every check against
// the device, and each datagram that comes back recorded with its time,
// length and source. Nothing is judged here (see checks.h).

#include "marloctl/checks.h"
#include "marloctl/options.h"
#include "marloctl/records.h"

#include <cstdio>

// Runs the plan's requests on `socket` against `device`; `good` is the
// request the checks send where a proper one is wanted.
Observations Observe(const UdpSocket &socket, const sockaddr_in &device, const CheckPlan &plan,
                     const std::vector<std::uint8_t> &good);

// Seconds a run of `plan` takes against a device that answers at once.
double ExpectedSeconds(const CheckPlan &plan);

// marloctl --check: observes the device, evaluates, writes the report to
// `out` (text, or JSON with --json) and, with --junit, the JUnit file.
// Returns the exit code: ExitAnswered unless a check failed.
int RunChecks(const CtlOptions &options, const RecordSource &source, std::FILE *out);
