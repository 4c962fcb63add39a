#include "platform/open_files_limit.h"

#include <sys/resource.h>

namespace duetline {

bool raiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur == limit.rlim_max) {
        return true;
    }
    // Linux keeps the hard limit within the kernel's per-process ceiling (fs.nr_open), so it
    // is always a value the soft limit may take.
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace duetline
