// Owners for PipeWire handles, and the thread-loop lock as a scope.
#pragma once

#include <pipewire/pipewire.h>

#include <memory>

namespace tern::pw {

struct ThreadLoopDeleter {
    void operator()(pw_thread_loop* l) const { pw_thread_loop_destroy(l); }
};
struct MainLoopDeleter {
    void operator()(pw_main_loop* l) const { pw_main_loop_destroy(l); }
};
struct ContextDeleter {
    void operator()(pw_context* c) const { pw_context_destroy(c); }
};
struct CoreDeleter {
    void operator()(pw_core* c) const { pw_core_disconnect(c); }
};
struct StreamDeleter {
    void operator()(pw_stream* s) const { pw_stream_destroy(s); }
};
struct ProxyDeleter {
    void operator()(pw_proxy* p) const { pw_proxy_destroy(p); }
};
using ProxyPtr = std::unique_ptr<pw_proxy, ProxyDeleter>;
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;

// Holds the thread loop's lock for a scope: PipeWire objects change only under it.
class LoopLock {
  public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pw_thread_loop* loop_;
};

}  // namespace tern::pw
