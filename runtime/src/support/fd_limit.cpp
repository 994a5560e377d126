/*
 * Lifts the soft descriptor limit with one getrlimit and at most one setrlimit.
 */
#include "support/fd_limit.hpp"

#include <climits>
#include <sys/resource.h>

namespace kiv {

std::uint64_t raise_open_files_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    rlim_t want = lim.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
    if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
    // A soft limit already above the macOS cap is not lowered.
    if (want > lim.rlim_cur) {
        // Edits a copy, so a refused setrlimit leaves the old limit to return.
        rlimit raised = lim;
        raised.rlim_cur = want;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace kiv
