// The microphone: a 4096-frame tap on the chosen input, restarted on every configuration change
// and every change of the source to read, until the capture is stopped.
#include "capture/mic_capture.h"

#include <mutex>
#include <optional>

#include "base/events.h"
#include "platform/audio_input.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "stream/stream_writer.h"

namespace tern {

namespace {
constexpr uint32_t kTapFrames = 4096;
constexpr const char* kNoInputDevice = "no input device";
// A restart that fails is tried again at this cadence; it becomes an error only when it still
// fails after the grace time, so a source re-made or a server restarting is not reported.
constexpr double kRetryMs = 250.0;
constexpr double kFailureGraceMs = 1000.0;
}  // namespace

Json MicSource::json() const {
    return Json{{"source", source}, {"description", description}, {"reason", reason}};
}

struct MicCapture::Impl {
    // Shared with the configuration observer, which holds it weakly.
    struct State {
        State(InputService& service, StreamWriter* w, std::string reason)
            : input(service), writer(w), wantedReason(std::move(reason)) {}

        // Reads the input's format afresh, taps it and starts; throws MicError. Called with
        // `mutex` held (or before anyone else can see the state).
        void install() {
            const PcmFormat fmt = input.inputFormat();
            if (fmt.channels == 0 || !(fmt.sampleRate > 0.0)) throw MicError(kNoInputDevice);
            // The converter is built here, with the capture stopped, never on the data thread.
            if (writer && !writer->prepare(fmt)) throw MicError(kNoInputDevice);
            input.installTap(kTapFrames, fmt,
                             [w = writer](const PcmBuffer& buffer, double firstFrameMs) {
                                 if (!w) return;
                                 w->append(buffer, firstFrameMs, monoMs());
                             });
            std::string error;
            if (!input.start(error)) throw MicError(error.empty() ? kNoInputDevice : error);
            reading = input.currentInput();
            running = true;
        }

        // The capture again from scratch, on the input that the service reads now. With `mutex`.
        void reinstall() {
            input.stop();
            input.removeTap();
            running = false;
            try {
                install();
                emit("mic_format_changed", {{"channels", input.inputFormat().channels}});
            } catch (const MicError& e) {
                failed(e.what());
                return;
            }
            failingSinceMs.reset();
            failureReported = false;
            report();
        }

        // A restart failed: reported once it has failed for the grace time, tried again until
        // it works or the capture stops. With `mutex`.
        void failed(const char* why) {
            const double now = monoMs();
            if (!failingSinceMs) failingSinceMs = now;
            if (!failureReported && now - *failingSinceMs >= kFailureGraceMs) {
                emitError("mic_restart_failed", why);
                failureReported = true;
            }
            if (retryScheduled) return;
            retryScheduled = true;
            runOnGlobalQueueAfter(failureReported ? kFailureGraceMs : kRetryMs, [weak = self] {
                if (auto s = weak.lock()) s->retry();
            });
        }

        void retry() {
            std::lock_guard lock(mutex);
            retryScheduled = false;
            if (stopped || running) return;
            reinstall();
        }

        // With `mutex`.
        MicSource current() const {
            const bool asked = !wanted.empty() && reading.uid == wanted;
            return MicSource{displayText(reading.uid), displayText(reading.description),
                             asked ? wantedReason : "default"};
        }

        // Says which source is read, once per change. With `mutex`.
        void report() {
            MicSource now = current();
            if (now == reported) return;
            reported = now;
            emit("mic_source", now.json());
        }

        // The observer's work, on the service's notification thread.
        void restart() {
            std::lock_guard lock(mutex);
            if (stopped) return;
            reinstall();
        }

        void follow(const std::string& uid) {
            std::lock_guard lock(mutex);
            if (stopped || uid == wanted) return;
            wanted = uid;
            input.selectInput(uid);
            if (!running || input.currentInput().uid != reading.uid) {
                reinstall();
            } else {
                // The same source for another reason: nothing to restart.
                report();
            }
        }

        InputService& input;
        // Borrowed: used only until `stopped`, as the tap that feeds it goes with the stop.
        StreamWriter* const writer;
        const std::string wantedReason;
        // Makes restart, follow and stop exclusive: once stop has run, a late notice finds
        // `stopped`.
        mutable std::mutex mutex;
        bool stopped = false;                                 // mutex
        std::optional<InputService::ObserverToken> observer;  // mutex
        bool running = false;                                 // mutex; since the last start
        std::string wanted;                                   // mutex; empty: the default
        InputSource reading;                                  // mutex; as of the last start
        MicSource reported;                                   // mutex; the last one said
        std::optional<double> failingSinceMs;  // mutex; the first failed restart of a run
        bool failureReported = false;          // mutex; that run is reported
        bool retryScheduled = false;           // mutex
        std::weak_ptr<State> self;             // set at start, before anyone can see the state
    };

    std::shared_ptr<State> state;
};

MicCapture::MicCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MicCapture::~MicCapture() {
    stop();
}

std::shared_ptr<MicCapture> MicCapture::start(AudioPlatform& platform, StreamWriter* writer,
                                              const std::string& wanted, std::string wantedReason) {
    auto state = std::make_shared<Impl::State>(platform.input, writer, std::move(wantedReason));
    state->self = state;
    {
        std::lock_guard lock(state->mutex);
        state->wanted = wanted;
        state->input.selectInput(wanted);
        try {
            state->install();
            // The start's source goes out with "started", not as a change.
            state->reported = state->current();
        } catch (const MicError&) {
            // Nobody will call stop on a capture that never existed: leave no tap behind.
            state->input.stop();
            state->input.removeTap();
            throw;
        }
        std::weak_ptr<Impl::State> weak = state;
        state->observer = state->input.addConfigurationObserver([weak] {
            if (auto s = weak.lock()) s->restart();
        });
    }
    auto impl = std::make_unique<Impl>();
    impl->state = std::move(state);
    return std::shared_ptr<MicCapture>(new MicCapture(std::move(impl)));
}

void MicCapture::follow(const std::string& wanted) {
    if (impl_ && impl_->state) impl_->state->follow(wanted);
}

void MicCapture::restart() {
    if (impl_ && impl_->state) impl_->state->restart();
}

MicSource MicCapture::source() const {
    if (!impl_ || !impl_->state) return {};
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->current();
}

void MicCapture::stop() {
    if (!impl_ || !impl_->state) return;
    auto& s = *impl_->state;
    std::optional<InputService::ObserverToken> observer;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped) return;
        s.stopped = true;
        observer = s.observer;
        s.input.stop();
        s.input.removeTap();
    }
    // Outside the lock: removal waits for a running notice, which may be waiting for the lock.
    if (observer) s.input.removeConfigurationObserver(*observer);
}

}  // namespace tern
