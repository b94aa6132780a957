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

// Waits, with the loop locked by the caller (never on the loop's own thread), until a freshly
// connected stream has reached `state` (or failed), or `timeoutNs` has passed. A stream
// destroyed while the server is still setting it up and linking it leaks the descriptors that
// the set-up brings (0.3.65 closes none that arrive for a node already going), so quick starts
// and stops would leak eventfds.
inline void waitUntilSettled(pw_thread_loop* loop, pw_stream* stream, pw_stream_state state,
                             int64_t timeoutNs = 1'000'000'000) {
    if (pw_thread_loop_in_thread(loop)) return;
    struct Waiter {
        pw_thread_loop* loop;
        spa_hook hook{};
    } waiter{loop};
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state, const char*) {
        pw_thread_loop_signal(static_cast<Waiter*>(data)->loop, false);
    };
    pw_stream_add_listener(stream, &waiter.hook, &events, &waiter);
    timespec deadline{};
    pw_thread_loop_get_time(loop, &deadline, timeoutNs);
    for (;;) {
        const pw_stream_state now = pw_stream_get_state(stream, nullptr);
        if (now == PW_STREAM_STATE_ERROR || now == PW_STREAM_STATE_UNCONNECTED || now >= state) {
            break;
        }
        if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) break;
    }
    spa_hook_remove(&waiter.hook);
}

}  // namespace tern::pw
