#pragma once

// The polling run: the panel's request to the kit, one exchange at a time
// through the link's Exchange, each written as a record as soon as it ends.
// A reply later than the wait stays queued and is taken by the next exchange,
// exactly as the panel takes it.

#include "marloctl/options.h"
#include "marloctl/records.h"

#include <cstdio>

// One exchange on `socket`: the request, then up to `timeoutMs` for the reply.
ExchangeRecord ExchangeOnce(SocketHandle socket, const sockaddr_in &device,
                            const PanelRequest &request, int timeoutMs);

// Runs the exchanges `options` ask for and writes their records to `out`.
// Returns the exit code: ExitAnswered when every exchange was answered (with
// --watch: the last one), else ExitNotAnswered. Ends early, quietly, when a
// stop signal came or `out` no longer takes what is written (a closed pipe).
int RunPolls(const CtlOptions &options, const RecordSource &source, std::FILE *out);
