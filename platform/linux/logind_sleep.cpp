// The sleep notice from logind on the system bus: PrepareForSleep(true) before sleep and
// (false) after resume, and a "delay" inhibitor lock that holds the sleep back until released.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/sleep_notice.h"

namespace tern {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

// State shared with the release handles, which may outlive the notice and run on any thread.
struct LockState {
    std::mutex mutex;
    bool wanted = false;    // guarded by mutex
    bool asleep = false;    // between PrepareForSleep(true) and (false); guarded by mutex
    uint64_t cycle = 0;     // sleeps seen; guarded by mutex
    UniqueFd lock;          // the inhibitor; guarded by mutex
    bool quitting = false;  // guarded by mutex
    bool refused = false;   // the last Inhibit failed: wait for a change before asking again
    UniqueFd wake;          // eventfd that wakes the loop; immutable after construction

    void poke() const {
        uint64_t one = 1;
        ssize_t n = ::write(wake.get(), &one, sizeof one);
        (void)n;  // a full counter already wakes the loop
    }
};

BusPtr openBus(const std::optional<std::string>& address) {
    sd_bus* raw = nullptr;
    if (!address) {
        if (sd_bus_open_system(&raw) < 0) return nullptr;
        return BusPtr(raw);
    }
    if (sd_bus_new(&raw) < 0) return nullptr;
    BusPtr bus(raw);
    if (sd_bus_set_address(bus.get(), address->c_str()) < 0) return nullptr;
    if (sd_bus_set_bus_client(bus.get(), 1) < 0) return nullptr;
    if (sd_bus_start(bus.get()) < 0) return nullptr;
    return bus;
}

class LogindSleepNotice final : public SleepNotice {
  public:
    explicit LogindSleepNotice(std::optional<std::string> busAddress)
        : address_(std::move(busAddress)), state_(std::make_shared<LockState>()) {
        state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }

    void run(Handler onSleep) override {
        handler_ = std::move(onSleep);
        // The bus belongs to this thread from here on.
        bus_ = openBus(address_);
        if (bus_) {
            sd_bus_slot* slot = nullptr;
            if (sd_bus_match_signal(bus_.get(), &slot, kLogindName, kLogindPath, kManagerInterface,
                                    "PrepareForSleep", &onPrepare, this) < 0) {
                bus_.reset();
            } else {
                match_.reset(slot);
            }
        }
        loop();
        match_.reset();
        bus_.reset();
        std::lock_guard guard(state_->mutex);
        state_->lock.reset();
    }

    void quit() override {
        {
            std::lock_guard guard(state_->mutex);
            state_->quitting = true;
        }
        state_->poke();
    }

    void holdDelay(bool wanted) override {
        {
            std::lock_guard guard(state_->mutex);
            state_->wanted = wanted;
            state_->refused = false;
            if (!wanted) state_->lock.reset();
        }
        state_->poke();
    }

  private:
    void loop() {
        for (;;) {
            {
                std::lock_guard guard(state_->mutex);
                if (state_->quitting) return;
            }
            takeLockIfWanted();

            pollfd fds[2] = {{state_->wake.get(), POLLIN, 0}, {-1, 0, 0}};
            int timeoutMs = -1;
            if (bus_) {
                int events = sd_bus_get_events(bus_.get());
                fds[1] = {sd_bus_get_fd(bus_.get()), static_cast<short>(events > 0 ? events : 0),
                          0};
                uint64_t until = 0;
                if (sd_bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
                    timespec ts{};
                    clock_gettime(CLOCK_MONOTONIC, &ts);
                    uint64_t now = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
                    timeoutMs = until <= now ? 0 : int((until - now + 999) / 1000);
                }
            }
            int n = ::poll(fds, bus_ ? 2 : 1, timeoutMs);
            if (n < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                uint64_t count = 0;
                ssize_t r = ::read(state_->wake.get(), &count, sizeof count);
                (void)r;
            }
            if (bus_) processBus();
        }
    }

    void processBus() {
        for (;;) {
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) {
                // The bus went away: no more notices, and a lock it gave is worthless now.
                match_.reset();
                bus_.reset();
                std::lock_guard guard(state_->mutex);
                state_->lock.reset();
                return;
            }
            if (r == 0) return;
        }
    }

    // Runs on the loop thread, the only one that touches the bus.
    void takeLockIfWanted() {
        if (!bus_) return;
        {
            std::lock_guard guard(state_->mutex);
            if (!state_->wanted || state_->asleep || state_->lock || state_->refused) return;
        }
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus_.get(), kLogindName, kLogindPath, kManagerInterface, "Inhibit",
                               &error.error, &raw, "ssss", "sleep", "tern-recorder",
                               "Finishing the current segments", "delay") < 0) {
            // Without a lock the notice still comes, only without the wait.
            std::lock_guard guard(state_->mutex);
            state_->refused = true;
            return;
        }
        MessagePtr reply(raw);
        int fd = -1;
        if (sd_bus_message_read(reply.get(), "h", &fd) < 0) {
            std::lock_guard guard(state_->mutex);
            state_->refused = true;
            return;
        }
        // The message owns its descriptor; keep a copy of our own.
        UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        std::lock_guard guard(state_->mutex);
        if (state_->wanted && !state_->asleep) state_->lock = std::move(held);
    }

    static int onPrepare(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<LogindSleepNotice*>(userdata);
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) < 0) return 0;
        if (start) {
            self->beforeSleep();
        } else {
            std::lock_guard guard(self->state_->mutex);
            self->state_->asleep = false;
            self->state_->refused = false;
        }
        return 0;
    }

    void beforeSleep() {
        uint64_t cycle = 0;
        {
            std::lock_guard guard(state_->mutex);
            state_->asleep = true;
            cycle = ++state_->cycle;
        }
        std::weak_ptr<LockState> weak = state_;
        Release release = [weak, cycle] {
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard guard(state->mutex);
            // A release that comes after resume would give up the lock of the next sleep.
            if (state->asleep && state->cycle == cycle) state->lock.reset();
        };
        if (handler_) {
            handler_(std::move(release));
        } else {
            release();
        }
    }

    const std::optional<std::string> address_;
    std::shared_ptr<LockState> state_;
    Handler handler_;  // loop thread
    BusPtr bus_;       // loop thread
    SlotPtr match_;    // loop thread
};

}  // namespace

std::unique_ptr<SleepNotice> makeSleepNotice(std::optional<std::string> busAddress) {
    if (!busAddress) {
        if (const char* env = std::getenv("TERN_SYSTEM_BUS_ADDRESS"); env && *env) {
            busAddress = env;
        }
    }
    return std::make_unique<LogindSleepNotice>(std::move(busAddress));
}

}  // namespace tern
