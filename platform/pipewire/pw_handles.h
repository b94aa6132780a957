// Owners for PipeWire handles, and the thread-loop lock as a scope.
#pragma once

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <memory>
#include <utility>

#include "platform/thread_annotations.h"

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
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;
struct FilterDeleter {
    void operator()(pw_filter* f) const { pw_filter_destroy(f); }
};
using FilterPtr = std::unique_ptr<pw_filter, FilterDeleter>;

// One owner for a proxy and the object listener on it: the listener is removed before the
// proxy is destroyed, so no hook stays in a list that is going away. The hook lives apart from
// the owner, so that owners can move while a listener is attached. Loop thread or loop locked.
class ProxyPtr {
  public:
    ProxyPtr() = default;
    explicit ProxyPtr(pw_proxy* proxy) : proxy_(proxy) {}
    ~ProxyPtr() { reset(); }
    ProxyPtr(ProxyPtr&& other) noexcept
        : proxy_(std::exchange(other.proxy_, nullptr)), listener_(std::move(other.listener_)) {}
    ProxyPtr& operator=(ProxyPtr&& other) noexcept {
        if (this != &other) {
            reset();
            proxy_ = std::exchange(other.proxy_, nullptr);
            listener_ = std::move(other.listener_);
        }
        return *this;
    }
    ProxyPtr(const ProxyPtr&) = delete;
    ProxyPtr& operator=(const ProxyPtr&) = delete;

    pw_proxy* get() const { return proxy_; }
    explicit operator bool() const { return proxy_ != nullptr; }

    // Destroys the current proxy, its listener first, and takes `proxy` in its place.
    void reset(pw_proxy* proxy = nullptr) {
        if (listener_) {
            spa_hook_remove(listener_.get());
            listener_.reset();
        }
        if (proxy_ != nullptr) pw_proxy_destroy(proxy_);
        proxy_ = proxy;
    }

    // Attaches the object listener (the interface's events, as pw_<type>_add_listener would);
    // one per proxy, replacing an earlier one.
    template <typename Events>
    void listen(const Events* events, void* data) {
        if (proxy_ == nullptr) return;
        if (listener_) spa_hook_remove(listener_.get());
        listener_ = std::make_unique<spa_hook>();
        pw_proxy_add_object_listener(proxy_, listener_.get(), events, data);
    }

  private:
    pw_proxy* proxy_ = nullptr;
    std::unique_ptr<spa_hook> listener_;  // attached to proxy_ while set
};

// The thread loop, as the capability that guards every PipeWire object of a backend: its lock
// is held by whoever creates, changes or destroys them, and by the loop thread while it runs
// their callbacks.
class CAPABILITY("PipeWire loop") ThreadLoop {
  public:
    pw_thread_loop* get() const { return loop_.get(); }
    void reset(pw_thread_loop* loop = nullptr) { loop_.reset(loop); }

    // Without a loop (its creation failed for want of memory or descriptors) there is nothing
    // to guard, and every backend call finds no connection.
    void lock() ACQUIRE() {
        if (loop_) pw_thread_loop_lock(loop_.get());
    }
    void unlock() RELEASE() {
        if (loop_) pw_thread_loop_unlock(loop_.get());
    }
    // For the analysis: the caller runs on the loop thread, which holds the lock while it runs
    // callbacks.
    void assertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> loop_;
};

// Holds the thread loop's lock for a scope: PipeWire objects change only under it.
class SCOPED_CAPABILITY LoopLock {
  public:
    explicit LoopLock(ThreadLoop& loop) ACQUIRE(loop) : loop_(loop) { loop_.lock(); }
    ~LoopLock() RELEASE() { loop_.unlock(); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    ThreadLoop& loop_;
};

// The calls the wait below needs, for a stream and for a filter (their states count alike).
struct StreamCalls {
    using Node = pw_stream;
    using Events = pw_stream_events;
    using State = pw_stream_state;
    static constexpr uint32_t kVersion = PW_VERSION_STREAM_EVENTS;
    static void listen(pw_stream* s, spa_hook* h, const Events* e, void* d) {
        pw_stream_add_listener(s, h, e, d);
    }
    static State state(pw_stream* s) { return pw_stream_get_state(s, nullptr); }
};
struct FilterCalls {
    using Node = pw_filter;
    using Events = pw_filter_events;
    using State = pw_filter_state;
    static constexpr uint32_t kVersion = PW_VERSION_FILTER_EVENTS;
    static void listen(pw_filter* f, spa_hook* h, const Events* e, void* d) {
        pw_filter_add_listener(f, h, e, d);
    }
    static State state(pw_filter* f) { return pw_filter_get_state(f, nullptr); }
};

static_assert(int(PW_STREAM_STATE_ERROR) == -1 && int(PW_FILTER_STATE_ERROR) == -1 &&
              int(PW_STREAM_STATE_UNCONNECTED) == 0 && int(PW_FILTER_STATE_UNCONNECTED) == 0);

// Waits, with the loop locked by the caller (never on the loop's own thread), until a freshly
// connected stream or filter has reached `state` (or failed), or `timeoutNs` has passed. A node
// destroyed while the server is still setting it up and linking it leaks the descriptors that
// the set-up brings (0.3.65 closes none that arrive for a node already going), so quick starts
// and stops would leak eventfds. False when the node was destroyed meanwhile (the connection
// broke and was torn down while the lock was released): the caller must not touch it then.
template <typename Calls>
bool waitUntilNodeSettled(pw_thread_loop* loop, typename Calls::Node* node,
                          typename Calls::State state, int64_t timeoutNs = 1'000'000'000) {
    using State = typename Calls::State;
    if (pw_thread_loop_in_thread(loop)) return true;
    struct Waiter {
        pw_thread_loop* loop;
        spa_hook hook{};
        bool gone = false;
    } waiter{loop};
    typename Calls::Events events{};
    events.version = Calls::kVersion;
    events.state_changed = [](void* data, State, State, const char*) {
        pw_thread_loop_signal(static_cast<Waiter*>(data)->loop, false);
    };
    events.destroy = [](void* data) {
        auto* w = static_cast<Waiter*>(data);
        w->gone = true;
        // The node takes its listeners with it.
        spa_hook_remove(&w->hook);
        pw_thread_loop_signal(w->loop, false);
    };
    Calls::listen(node, &waiter.hook, &events, &waiter);
    timespec deadline{};
    pw_thread_loop_get_time(loop, &deadline, timeoutNs);
    while (!waiter.gone) {
        const int now = int(Calls::state(node));
        // Both state enums count error as -1 and unconnected as 0.
        if (now < 0 || now == 0 || now >= int(state)) break;
        if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) break;
    }
    if (waiter.gone) return false;
    spa_hook_remove(&waiter.hook);
    return true;
}

inline bool waitUntilSettled(pw_thread_loop* loop, pw_stream* stream, pw_stream_state state,
                             int64_t timeoutNs = 1'000'000'000) {
    return waitUntilNodeSettled<StreamCalls>(loop, stream, state, timeoutNs);
}

}  // namespace tern::pw
