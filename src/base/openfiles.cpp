#include "base/openfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/resource.h>

bool RaiseOpenFileLimit(std::uint64_t needed, std::string_view neededBy, std::string &error)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error = std::string("cannot read the open-file limit: ") + std::strerror(errno);
        return false;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        error = std::string(neededBy) + " need " + std::to_string(needed) +
                " open files, but this process may open at most " + std::to_string(limit.rlim_max) +
                " (the hard limit, ulimit -Hn)";
        return false;
    }
    // Up to the hard limit, for the files a program opens besides the ones
    // it counted; an unlimited hard limit is no soft limit the kernel takes.
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY
                              ? std::max<rlim_t>(limit.rlim_cur, rlim_t(needed))
                              : limit.rlim_max;
    if (wanted > limit.rlim_cur) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && before < needed) {
            error =
                std::string(neededBy) + " need " + std::to_string(needed) +
                " open files, but the open-file limit cannot be raised: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}
