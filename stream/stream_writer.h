// One stream's writer: a facade over the hand-off from the capture thread (HandOffRing behind a
// SampleGate), the time line (Timeline), the segment in progress (SegmentSpool) and its encode
// (TakeEncoder), with the meter, the silence run and live audio on its own serial queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/pcm.h"
#include "stream/finished_segment.h"
#include "stream/levels.h"
#include "stream/live_audio.h"
#include "stream/mono_resampler.h"
#include "stream/progressive_encoder.h"
#include "stream/segment_encoder.h"
#include "stream/spool.h"
#include "stream/take.h"
#include "stream/take_encoder.h"

namespace tern {

// Encoding a stream's segments while they record (ProgressiveEncoder), so that a cut encodes
// only their last seconds.
struct EncodeAhead {
    // The queue that calls `finish`, which outlives the writer; none: every segment is encoded
    // whole at its cut.
    SerialQueue* queue = nullptr;
    // The stream's gain is set at the cut from the whole segment's levels: a segment is encoded
    // ahead only while the levels so far leave its samples as they are, and used only when the
    // gain does.
    bool gainStage = false;
    SerialQueue* aside = nullptr;
    // The spool holds the frames of the segment file, encoded on the writer's queue as the
    // samples are written out, and the samples not in a frame yet, rather than every sample
    // (stream/spool_journal.h). Only for a stream whose samples nothing changes at the cut (no
    // gain, no echo removal reading them); `queue` is then unused.
    bool encodedSpool = false;
};

class StreamWriter {
  public:
    // `timers` drives the writer's flush timer (tests hold it still to fill the hand-off ring);
    // `guard` is the recording's, shared by its writers (none: the writer's own). With `live`,
    // every sample that enters a segment also goes to it, where it sits in the segment, and the
    // samples go out at every drain of the hand-off ring: the flush timer's at least every 500 ms,
    // and every read such as `takeLevel`, which a recording's meter makes every 250 ms.
    // With `ahead`, segments are encoded while they record. `form` is how the spools hold the
    // samples (the 16-bit form rounds them as they come in). With `home` the writer's state lives
    // on that queue, which outlives the writer, instead of on a queue of its own: a recording
    // puts both writers on its control queue, so that its meter reads them without waking a
    // thread per writer.
    StreamWriter(std::string stream, DirectoryRef dir,
                 TimerScheduler& timers = systemTimerScheduler(),
                 std::shared_ptr<BitBudgetGuard> guard = nullptr,
                 std::unique_ptr<LiveAudio> live = nullptr, const EncodeAhead& ahead = {},
                 SpoolForm form = SpoolForm::Float32, SerialQueue* home = nullptr);
    // Opens `dir` first (tests and tools).
    StreamWriter(std::string stream, const std::filesystem::path& dir,
                 TimerScheduler& timers = systemTimerScheduler());
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    const std::string& stream() const { return stream_; }
    const std::filesystem::path& dir() const { return dir_->path(); }

    // Capture set-up, before the capture thread starts or while it is stopped: builds the
    // converter and sizes its buffers for the format the capture delivers. Allocates. False
    // when the format cannot be converted; its buffers are then dropped.
    bool prepare(const PcmFormat& format);
    // Capture thread: converts to 24 kHz mono here, then hands over without waiting, locking or
    // allocating. One capture thread at a time per writer. A buffer in a format that was not
    // prepared is dropped; one that the hand-off ring has no room for is dropped and becomes
    // silence counted in gapMs.
    // `firstFrameMs` is when its first frame passed through the audio graph, by the graph's
    // clock (NaN when unknown), `arrivalMs` when it arrived. A clock time places the buffer to
    // the sample, so a hole of CLOCKED_GAP_FILL_MIN_MS or more before it becomes silence; by
    // arrival alone only one of GAP_FILL_MIN_MS does, since arrivals jitter.
    void append(const PcmBuffer& buffer, double firstFrameMs, double arrivalMs);
    // The same with only `atMs`, the arrival of the buffer's last sample.
    void append(const PcmBuffer& buffer, double atMs);
    // Samples already at 24 kHz mono, from a thread that may wait (self-test, tests, tools):
    // waits for the writer's queue to take them.
    void appendSamples(std::vector<float> samples, double atMs);

    // Any thread, without waiting: from now on no sample timed after `atMs` is taken in, by the
    // capture thread or from the hand-off ring, so a stop holds from the moment it arrives
    // whatever the control side is busy with. For good; a later seal can only move it earlier.
    void seal(double atMs);
    // Any thread, without waiting: from now on no sample timed after `atMs` is taken in, until
    // `resume`. The take that follows (`take(true)`) shuts out everything else, late samples
    // timed before `atMs` included, so that what is captured during a pause reaches no segment,
    // spool or buffer.
    void pause(double atMs);
    // Waits for the writer's queue: samples timed from `atMs` on are taken in again, none timed
    // before it. A seal still holds.
    void resume(double atMs);

    // These hop synchronously onto the writer's queue and see every earlier append.
    double zeroedFor();
    std::optional<double> sinceLastMs(double nowMs);
    void markBlocked();
    // The level of what came in since the last call; it also writes the spool out, as the flush
    // timer does, and starts that timer's cadence afresh, so that a meter read often enough keeps
    // the timer from waking at all.
    double takeLevel();

    // What one hop onto a writer's queue reads, as the calls above give it.
    struct Reading {
        std::optional<double> level;  // `takeLevel`, when asked for
        double zeroedFor = 0.0;       // `zeroedFor`
        // The end of the last sample taken in, on the time line; none before the first.
        std::optional<double> lastEndMs;
        std::optional<double> sinceLastMs(double nowMs) const {
            return lastEndMs ? std::optional<double>(nowMs - *lastEndMs) : std::nullopt;
        }
    };
    // Reads each writer given, all at once, so that the caller waits for them once (not at all
    // for the writers whose queue it runs on); none for a null writer. With `takeLevels` each takes
    // its level as `takeLevel` does.
    static std::vector<std::optional<Reading>> readAll(std::initializer_list<StreamWriter*> writers,
                                                       bool takeLevels);
    // With `shut` (the cut of a pause) nothing is taken in after it until `resume`.
    Take take(bool shut = false);

    // Runs on the calling thread (it encodes); one caller at a time. A take whose encode
    // fails is kept, with its spool, and tried again first at the next call.
    FinishResult finish(Take take, bool applyGain);
    // Takes still waiting for a successful encode; read on the thread that calls `finish`.
    size_t pendingCount() const { return encoder_.pendingCount(); }
    // Writes the samples of those takes that the disk refused before to their spools, so that a
    // recovery finds them; returns how many are still only in memory. Thread that calls finish.
    uint64_t spoolPending();
    // The spool files of those takes, for messages. Thread that calls finish.
    std::vector<std::string> pendingSpools() const { return encoder_.pendingSpools(); }
    // Gives up the takes whose encode failed (generated audio that can be made again) and
    // hands their numbers to the next segments. Only between a finish and the next append.
    void forgetFailed();

    // The writer's converter, for callers that convert buffers themselves (the self-test).
    MonoResampler& resampler() { return resampler_; }

  private:
    void appendStamped(const PcmBuffer& buffer, double endMs, bool clocked);
    // The writer's queue, after a drain: writes the spool out and reads the level window.
    double levelOnQueue();
    // Runs `task` on the writer's queue and waits for it: at once when the caller runs there.
    void onQueue(const Task& task);

    const std::string stream_;
    const DirectoryRef dir_;
    MonoResampler resampler_;  // capture thread (capture set-up while it is stopped)
    // Capture thread: a buffer was left out whole (a pause); the converter's history, which
    // holds its last frames, is cleared before the next one is converted.
    bool leftOut_ = false;
    const std::shared_ptr<BitBudgetGuard> guard_;
    // Shared with the writer's queue, which offers it the spool as it grows; none without
    // EncodeAhead.
    const std::shared_ptr<ProgressiveEncoder> ahead_;
    TakeEncoder encoder_;  // thread that calls finish

    struct State;  // the queue, but for the hand-off and the gate (see State)
    std::shared_ptr<State> state_;
    // The writer's own queue when it was given none; destroyed before the state, so no task
    // outlives what it touches. A given queue runs no task of the writer's after its destructor.
    std::unique_ptr<SerialQueue> ownQueue_;
    SerialQueue& queue_;  // the queue the state lives on
    // Writes the spool out on the queue; cancelled first, so it never runs on a gone queue.
    // Restarted on the queue by every `takeLevel`.
    std::unique_ptr<RepeatingTimer> flushTimer_;
};

}  // namespace tern
