// Clocks on CLOCK_BOOTTIME (it counts during suspend, unlike CLOCK_MONOTONIC) and CLOCK_REALTIME.
#include "platform/clock.h"

#include <time.h>

#include <cstdint>

namespace tern {

namespace {
uint64_t nanos(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

double monoMs() {
    return static_cast<double>(nanos(CLOCK_BOOTTIME)) / 1000000.0;
}

double monoMsOfMonotonicNs(int64_t ns) {
    // Read the two clocks back to back; the offset moves only across a suspend.
    const auto boot = static_cast<int64_t>(nanos(CLOCK_BOOTTIME));
    const auto mono = static_cast<int64_t>(nanos(CLOCK_MONOTONIC));
    return static_cast<double>(ns + (boot - mono)) / 1000000.0;
}

double wallMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    double seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return seconds * 1000.0;
}

}  // namespace tern
