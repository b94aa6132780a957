// Reads the address-space limit and the process's size from the kernel.
#include "platform/process_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace tern {

// Subtracts the total program size, the first field of /proc/self/statm counted in pages, from the
// soft limit. A process already at or over the limit yields 0, because the unsigned subtraction
// would otherwise wrap.
std::optional<uint64_t> addressSpaceLeft() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return std::nullopt;
    const uint64_t used = pages * static_cast<uint64_t>(pageSize);
    const auto cap = static_cast<uint64_t>(limit.rlim_cur);
    return used >= cap ? 0 : cap - used;
}

}  // namespace tern
