#pragma once

// The number of files (sockets included) a process may hold open. POSIX only.

#include <cstdint>
#include <string>
#include <string_view>

// Lets the process hold `needed` open files, which `neededBy` ("100 kits")
// need: raises the soft limit (ulimit -n) as far as the hard limit (ulimit
// -Hn) allows, and to `needed` where the hard limit is unlimited. False, with
// `error` saying why ("100 kits need 116 open files, but this process may open
// at most 50 (the hard limit, ulimit -Hn)"), when the hard limit is below
// `needed` or the soft limit cannot be raised to it.
bool RaiseOpenFileLimit(std::uint64_t needed, std::string_view neededBy, std::string &error);
