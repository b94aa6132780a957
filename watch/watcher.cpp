// Microphone-holder watch: a timer on its own queue polls the holders and emits on change.
#include "watch/watcher.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "base/events.h"
#include "capture/audio_queries.h"

namespace tern {

namespace {
constexpr double kTickMs = 1000.0;

// The application's own name, for a parent's "Recording ..." label; a process that gives none
// is shown by its bundle, so the label is never blank while the bundle is not.
std::string displayName(AudioHal& hal, const AudioProc& holder) {
    auto name = getString(hal, holder.id, kTernProcessPropertyAppName);
    if (name && !name->empty()) return displayText(*name);
    return holder.bundle;
}

}  // namespace

// Shared with the ticks, which hold it weakly.
struct Watcher::State {
    explicit State(AudioHal& h) : hal(h) {}

    // One tick of the run `generation`. The lock makes clearing `last` in `set` and a tick
    // exclusive, and a tick of a run that `set` has ended does nothing.
    void tick(uint64_t runGeneration) {
        std::lock_guard lock(mutex);
        if (runGeneration != generation) return;
        auto holders = micHolders(hal);
        std::stable_sort(holders.begin(), holders.end(),
                         [](const AudioProc& a, const AudioProc& b) { return a.pid < b.pid; });
        std::string key;
        Json entries = Json::array();
        for (const auto& h : holders) {
            if (&h != &holders.front()) key += ',';
            key += std::to_string(h.pid) + ":" + h.bundle;
            entries.push_back({{"pid", int64_t(h.pid)},
                               {"bundle", h.bundle},
                               {"name", displayName(hal, h)},
                               {"output", h.output}});
        }
        if (last && *last == key) return;
        // Recorded only once reported: a list that did not go out is reported at the next tick.
        if (emit("mic_holders", {{"holders", std::move(entries)}})) last = key;
    }

    AudioHal& hal;
    std::mutex mutex;
    uint64_t generation = 0;          // mutex; the run whose ticks count
    std::optional<std::string> last;  // mutex
};

struct Watcher::Run {
    std::unique_ptr<SerialQueue> queue;
    std::unique_ptr<RepeatingTimer> timer;  // before the queue goes
};

Watcher::Watcher(AudioHal& hal, TimerScheduler& scheduler)
    : state_(std::make_shared<State>(hal)), scheduler_(scheduler) {}

Watcher::~Watcher() {
    set(false);
}

void Watcher::set(bool on) {
    uint64_t runGeneration = 0;
    {
        std::lock_guard lock(state_->mutex);
        runGeneration = ++state_->generation;
        state_->last.reset();
    }
    // Outside the lock: cancelling may wait for a tick that is waiting for the lock.
    if (run_) {
        run_->timer->cancel();
        run_.reset();
    }
    if (!on) return;
    auto run = std::make_unique<Run>();
    run->queue = std::make_unique<SerialQueue>("tern-recorder.watch");
    std::weak_ptr<State> weak = state_;
    run->timer = std::make_unique<RepeatingTimer>(
        *run->queue, kTickMs,
        [weak, runGeneration] {
            if (auto s = weak.lock()) s->tick(runGeneration);
        },
        /*fireAtOnce=*/true, scheduler_);
    run_ = std::move(run);
}

}  // namespace tern
