// The observers of processes that start capturing audio (a new microphone holder may be there),
// shared by the backends: each notice runs every observer on the thread that noticed, which the
// observers must not hold up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "platform/thread_annotations.h"

namespace tern {

class HolderNotices {
  public:
    using Token = uint64_t;

    Token add(std::function<void()> appeared);
    // Once it returns, that observer is not running and never runs again. Never from inside an
    // observer; a token removed twice is harmless.
    void remove(Token token);
    // Runs every observer now, on the caller's thread, one notice at a time.
    void notify();

  private:
    // Held while the observers run, so that a removal waits for a notice under way.
    Mutex mutex_;
    std::map<Token, std::function<void()>> observers_ GUARDED_BY(mutex_);
    Token next_ GUARDED_BY(mutex_) = 1;
};

}  // namespace tern
