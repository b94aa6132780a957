// A notice shortly before the machine sleeps, with a delay lock so that work can finish first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tern {

class SleepNotice {
  public:
    // Lets the sleep go ahead; call it once the work for this sleep is done. Any thread, at most
    // once; a late call after the machine has resumed does nothing.
    using Release = std::function<void()>;
    // Runs on the thread that called `run`, before each sleep. It must not block: it hands the
    // work elsewhere and calls `release` from there.
    using Handler = std::function<void(Release release)>;

    virtual ~SleepNotice() = default;

    // Watches for sleep on the calling thread until `quit`; never returns otherwise. Without a
    // bus to watch it only waits.
    virtual void run(Handler onSleep) = 0;
    // Ends `run`. Any thread.
    virtual void quit() = 0;
    // Whether the delay lock is wanted (a recording exists). The lock is held while wanted and
    // awake, given up by `release` before sleep, and taken again after resume. Any thread.
    virtual void holdDelay(bool wanted) = 0;
};

// The login manager's notice on the system bus, or on `busAddress` (else the address in the
// environment variable TERN_SYSTEM_BUS_ADDRESS) when given.
std::unique_ptr<SleepNotice> makeSleepNotice(std::optional<std::string> busAddress = {});

}  // namespace tern
