// The recording's life: set-up in a fixed order, supervision of the call audio once a second,
// cuts on the segment cadence and on demand, and the stop with its final cut.
#include "recording/recorder.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/events.h"
#include "capture/audio_queries.h"
#include "capture/call_tap.h"
#include "capture/mic_capture.h"
#include "capture/mic_source.h"
#include "platform/audio_input.h"
#include "platform/clock.h"
#include "platform/permissions.h"
#include "platform/private_file.h"
#include "recording/call_supervisor.h"
#include "recording/cut_sequencer.h"
#include "recording/directory_lock.h"
#include "recording/manifest.h"
#include "stream/echo_removal.h"
#include "stream/levels.h"
#include "stream/spool.h"
#include "stream/stream_writer.h"

namespace tern {

namespace {

Json procsJson(const std::vector<AudioProc>& procs) {
    Json list = Json::array();
    for (const auto& p : procs)
        list.push_back(Json{{"pid", p.pid}, {"bundle", p.bundle}});
    return list;
}

}  // namespace

void refuseUsedDirectory(const Directory& dir) {
    for (const std::string& name : listDirectory(dir)) {
        if (name == "manifest.json" || parseSegmentFileName(name) || parseSpoolFileName(name)) {
            throw std::runtime_error("the directory already holds a recording (" +
                                     displayText(name) + "); choose a new or empty directory");
        }
    }
}

// Everything the timers touch. Handlers hold it weakly; after construction its fields are
// read and written on the control queue only (the stop's last reads come after the queue is
// done with them).
// Tells `appeared` (on the backend's thread) whenever a process starts capturing, until it goes.
class HolderWatch {
  public:
    HolderWatch(AudioHal& hal, std::function<void()> appeared)
        : hal_(hal), token_(hal.addHolderObserver(std::move(appeared))) {}
    ~HolderWatch() { hal_.removeHolderObserver(token_); }
    HolderWatch(const HolderWatch&) = delete;
    HolderWatch& operator=(const HolderWatch&) = delete;

  private:
    AudioHal& hal_;
    const AudioHal::HolderToken token_;
};

struct Recorder::State : std::enable_shared_from_this<State>, CutSink {
    State(std::filesystem::path dirIn, double segmentSecondsIn, std::string tapModeIn,
          AppList appsIn, bool echoCancelIn, bool liveIn, MicChoice micChoiceIn,
          AudioPlatform& platformIn, std::function<double()> clockIn, SerialQueue& controlIn,
          SerialQueue& callEncoderIn, SerialQueue& micEncoderIn)
        : control(controlIn),
          callEncoder(callEncoderIn),
          micEncoder(micEncoderIn),
          dir(std::move(dirIn)),
          segmentSeconds(segmentSecondsIn),
          tapMode(std::move(tapModeIn)),
          apps(std::move(appsIn)),
          echoCancel(echoCancelIn),
          live(liveIn),
          micChoice(std::move(micChoiceIn)),
          platform(platformIn),
          clock(std::move(clockIn)) {}

    // The recorder's queues, which outlive the state's use: the control queue that owns these
    // fields, and one encoder per stream, so that the two segments of a cut encode at once and
    // no cut or stop waits behind an encode to take its samples.
    SerialQueue& control;
    SerialQueue& callEncoder;
    SerialQueue& micEncoder;
    const std::filesystem::path dir;  // as the parent named it, for events
    DirectoryRef directory;           // every file of the recording is reached through it
    const double segmentSeconds;
    const std::string tapMode;
    const AppList apps;
    const bool echoCancel;
    const bool live;
    const MicChoice micChoice;
    AudioPlatform& platform;
    const std::function<double()> clock;

    // The writers are owned here alone: the captures, the encoders' tasks and the echo removal
    // borrow them, and `release` ends the captures before the writers go.
    std::unique_ptr<StreamWriter> mic;  // none without a microphone
    std::unique_ptr<StreamWriter> call;
    std::shared_ptr<MicCapture> micCapture;
    std::unique_ptr<CallTap> callTap;
    // With echo cancellation on: one for the whole recording, so what it learnt about the
    // room, and the call's samples past a cut, carry over from cut to cut.
    std::unique_ptr<EchoRemoval> echoRemoval;
    std::unique_ptr<DirectoryLock> lock;  // held for the recording's life
    std::unique_ptr<Manifest> manifest;
    bool blockedReported = false;
    // After a start in mode "mic_holder" without a holder, until the first tap: a new capture on
    // the audio server looks for a holder at once.
    std::unique_ptr<HolderWatch> holderWatch;
    // The call's zero run when the tap was last made again for it; none: not for this run.
    std::optional<double> zeroRunAtRetapS;
    double micStartMs = 0.0;          // the microphone's start, for a capture that never delivered
    bool micRestartedForRun = false;  // the present silence of the microphone restarted it
    bool micReportedForRun = false;   // and was reported
    double segmentStart = 0.0;
    double nextSecondMs = 0.0;  // the supervision's next due time, on the timers' clock
    // The writers as the supervision's round read them at its start.
    StreamWriter::Reading callNow, micNow;
    std::string audioPermission;
    // None before the first re-creation: a clock that started less than RETAP_EVERY_MS ago
    // (a fresh boot) must not hold the first one back.
    std::optional<double> lastRetap;
    int64_t retapsInSegment = 0;
    bool stopped = false;
    bool paused = false;
    std::optional<uint32_t> serverGeneration;  // the audio server connection last seen
    bool serverRestarted = false;              // until the tap has been made again
    int64_t listedCall = 0;
    int64_t listedMic = 0;
    CutSequencer cuts{*this};

    // A tap in the recording's mode; `problem` gets the reason when none results.
    std::unique_ptr<CallTap> makeTap(std::optional<std::string>& problem) {
        return CallTap::create(platform, call.get(), tapMode, apps,
                               [&problem](const std::string& code) { problem = code; });
    }

    // One run of the recording's cadence: the supervision once a second from the start, the meter
    // at every run. Seconds missed while the queue was busy collapse into one run, as a timer's
    // periods do.
    void tick(double nowMs) {
        if (nowMs >= nextSecondMs) {
            nextSecondMs += (std::floor((nowMs - nextSecondMs) / 1000.0) + 1.0) * 1000.0;
            perSecond();
        }
        meter();
    }

    // Without a tap, a call application that opens its microphone after the start is tapped as
    // its capture starts rather than at the next round: its first words are in it. It ends with
    // the first tap: later losses are the once-a-second supervision's, as before.
    void watchForHolder() {
        if (!callTap) followCall();
        if (callTap) holderWatch.reset();
    }

    void perSecond() {
        // Both writers live on this queue: the round reads them in place.
        const auto readings = StreamWriter::readAll({mic.get(), call.get()}, false);
        micNow = readings[0].value_or(StreamWriter::Reading{});
        callNow = *readings[1];
        followCall();
        followMic();
        checkBlocked();
        checkMic();
    }

    // The source the parent named, else the one the call application captures from, when the
    // mode and the tap name one.
    std::string wantedMic() {
        if (!micChoice.source.empty()) return micChoice.source;
        static const std::vector<AudioProc> none;
        return callMicSource(platform.hal, tapMode, callTap ? callTap->tapped() : none);
    }

    // The microphone moves with the call application's (after a re-tap of this round too).
    void followMic() {
        if (stopped || !micCapture) return;
        micCapture->follow(wantedMic());
    }

    // Pids in ascending order, to compare the tapped set with the one a tap would take now.
    static std::vector<int32_t> pidsOf(const std::vector<AudioProc>& procs) {
        std::vector<int32_t> pids;
        for (const auto& p : procs)
            pids.push_back(p.pid);
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        return pids;
    }

    // Notes a new connection to the audio server: its streams and links, the tap's among them,
    // went with the old one.
    void watchServer() {
        const auto generation =
            getU32(platform.hal, kAudioObjectSystemObject, kAudioHardwarePropertyServerGeneration);
        if (!generation) return;
        if (serverGeneration && *generation != *serverGeneration) serverRestarted = true;
        serverGeneration = generation;
    }

    // Which of the graph's reads a decision needs: following the call needs them all, the
    // blocked rule only the tapped processes' state, and that only once zeros have lasted.
    enum class Reads { Follow, Blocked };

    // What the supervision knows of the call now: the recorder's own fields, and of the graph
    // (each a round of HAL reads) only what `reads` needs.
    CallFacts callFacts(double now, Reads reads) {
        const bool follow = reads == Reads::Follow;
        CallFacts f;
        f.serverRestarted = serverRestarted;
        f.haveTap = callTap != nullptr;
        f.paused = paused;
        f.permission = audioPermission;
        f.zeroRunAtRetapS = zeroRunAtRetapS;
        if (!callTap) {
            if (!follow) return f;
            for (const auto& holder : micHolders(platform.hal)) {
                f.matchingHolder = f.matchingHolder || bundleMatchesApps(holder.bundle, apps);
            }
            return f;
        }
        f.sinceLastMs = callNow.sinceLastMs(now);
        f.sinceSegmentStartMs = now - segmentStart;
        f.zeroedForS = callNow.zeroedFor;
        if (follow) {
            f.wantedPids = pidsOf(callProcesses(platform.hal, apps));
            f.tappedPids = pidsOf(callTap->tapped());
            f.clockNow = clockDeviceUID(platform.hal, callTap->tapped());
            f.clockTapped = callTap->clockUID();
        }
        if (follow || f.zeroedForS >= BLOCKED_AFTER_SECONDS) {
            f.playing = callTap->targetPlaying();
            f.muted = f.playing && callTap->targetMuted();
        }
        return f;
    }

    void followCall() {
        if (tapMode == "none" || stopped) return;
        watchServer();
        if (tapMode == "all" && !serverRestarted) return;
        double now = clock();
        if (lastRetap && now - *lastRetap < RETAP_EVERY_MS) return;

        const CallFacts facts = callFacts(now, Reads::Follow);
        const std::optional<std::string> reason = retapReason(facts);
        if (!reason) return;
        // One re-tap per run of exact zeros; a new run starts once sound arrives.
        if (*reason == "silent") zeroRunAtRetapS = facts.zeroedForS;

        lastRetap = now;
        if (callTap) callTap->stop();
        // The old tap goes before the new one is made, as both would feed the same writer.
        callTap.reset();
        std::optional<std::string> problem;
        callTap = makeTap(problem);
        retapsInSegment += 1;
        // A global tap that could not be made again is tried again on the next round.
        serverRestarted = serverRestarted && !callTap && tapMode == "all";

        Json payload{{"reason", *reason}};
        describeTap(payload, problem);
        emit("call_tap", std::move(payload));
    }

    // The tap's fields of "started".tap and "call_tap": what is tapped and the clock, or why
    // nothing is, and a call that seems to play where the tap does not listen.
    void describeTap(Json& payload, const std::optional<std::string>& problem) {
        if (callTap) {
            payload["tapped"] = procsJson(callTap->tapped());
            payload["clock"] = displayText(callTap->clockUID());
            if (callTap->playingElsewhere()) payload["problem"] = "app_playing_untapped";
        } else if (problem) {
            payload["problem"] = *problem;
        }
    }

    void checkBlocked() {
        if (!callTap) return;
        // Sound forgets the run: a later silence is re-tapped again.
        if (callNow.zeroedFor == 0.0) zeroRunAtRetapS.reset();
        const std::optional<std::string> reason = blockedReason(callFacts(clock(), Reads::Blocked));
        if (!reason) return;
        call->markBlocked();
        if (!blockedReported) {
            blockedReported = true;
            emit("call_audio_blocked", {{"reason", *reason}});
        }
    }

    // A microphone that went quiet is restarted once, then reported once.
    void checkMic() {
        if (stopped || !micCapture) return;
        const double now = clock();
        MicFacts facts;
        facts.paused = paused;
        // Counted from the start, the resume or the restart at the latest: nothing is taken in
        // before those.
        const std::optional<double> sinceLast = micNow.sinceLastMs(now);
        facts.noAudioForMs = std::min(sinceLast.value_or(now - micStartMs), now - micStartMs);
        facts.deliveredSinceStart = sinceLast && *sinceLast < now - micStartMs;
        facts.zeroedForS = micNow.zeroedFor;
        facts.restartedForRun = micRestartedForRun;
        facts.reportedForRun = micReportedForRun;
        if (micSounds(facts)) {
            micRestartedForRun = false;
            micReportedForRun = false;
            return;
        }
        switch (micAction(facts)) {
            case MicAction::None:
                break;
            case MicAction::Restart:
                micRestartedForRun = true;
                micStartMs = now;
                micCapture->restart();
                break;
            case MicAction::Report:
                micReportedForRun = true;
                emit("mic_silent",
                     {{"reason", micSilence(facts)}, {"source", micCapture->source().source}});
                break;
        }
    }

    // Its reads also pace live audio: each drains a writer, which sends what it took in, so the
    // two streams' events go out together four times a second without a timer of their own.
    void meter() {
        if (paused) return;
        // Without a tap the call window is left alone: nothing reads it meanwhile.
        const auto levels =
            StreamWriter::readAll({mic.get(), callTap ? call.get() : nullptr}, true);
        auto json = [](const std::optional<StreamWriter::Reading>& r) {
            return r ? Json(*r->level) : Json(nullptr);
        };
        emit("level", Json{{"mic", json(levels[0])}, {"call", json(levels[1])}});
    }

    // Takes both streams now and hands the takes to the encoders, one per stream, at once; the
    // results come back here, where the sequencer lists them in cut order, and `listed` runs
    // once the cut's segments are listed. With `shut` (a pause) the writers take nothing in
    // after it until they resume.
    void cutBoth(std::function<void()> listed = nullptr, bool shut = false) {
        // The microphone first: its buffers come in blocks of about 85 ms, the call's every graph
        // cycle, so the call taken after it reaches past the microphone's end, and the echo in
        // the microphone's last samples has its reference in this cut.
        Take micTake = mic ? mic->take(shut) : Take{};
        Take callTake = call->take(shut);
        CutSequencer::Cut cut;
        cut.period = callTake.period;
        cut.retaps = retapsInSegment;
        if (callTake.start && callTake.sampleCount() > 0) cut.callLevel = callTake.levels.loud;
        cut.echoReadsCall = echoRemoval != nullptr;
        cut.listed = std::move(listed);
        const int64_t seq = cuts.submit(std::move(cut));
        segmentStart = clock();
        // The cut forgets the writer's last arrival until its next buffer: the microphone's
        // no-audio count starts afresh here, as the call's stall count does, or a healthy
        // microphone checked just after a cut would count as silent since its start.
        micStartMs = std::max(micStartMs, segmentStart);
        retapsInSegment = 0;

        auto callShared = std::make_shared<const Take>(std::move(callTake));
        std::weak_ptr<State> weak = weak_from_this();
        callEncoder.async([weak, callShared, seq] {
            auto self = weak.lock();
            if (!self) return;
            auto done = std::make_shared<FinishResult>(self->call->finish(*callShared, false));
            self->control.async([weak, done, seq] {
                if (auto s = weak.lock()) s->cuts.callDone(seq, *done);
            });
        });
        micEncoder.async([weak, callShared, seq, micTake = std::move(micTake)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            // Without a microphone the cut still passes here, so that it completes in order.
            if (!self->mic) {
                self->control.async([weak, seq] {
                    if (auto s = weak.lock()) s->cuts.micDone(seq, FinishResult{}, 0);
                });
                return;
            }
            // Before the call's spool can go: its listing waits for this cut's echo removal.
            if (self->echoRemoval) {
                try {
                    micTake = self->echoRemoval->remove(micTake, *callShared);
                } catch (const std::exception& e) {
                    // The segment is kept as heard rather than lost.
                    emitError("echo_cancel_failed",
                              "mic segment " + std::to_string(micTake.index) + ": " + e.what());
                }
            }
            auto done = std::make_shared<FinishResult>(self->mic->finish(std::move(micTake), true));
            const size_t pending = self->mic->pendingCount();
            self->control.async([weak, done, seq, pending] {
                if (auto s = weak.lock()) s->cuts.micDone(seq, std::move(*done), pending);
            });
        });
    }

    void segmentCut() { cutBoth(); }

    // The cut of a pause at `atMs`, and the pause in the manifest. "paused" goes out here, so
    // that it comes before the cut's segments, which are listed on this queue too.
    void pauseCut(double atMs) {
        paused = true;
        cutBoth(nullptr, true);
        if (manifest->pauseFrom(atMs)) cuts.onDisk();
        emit("paused");
    }

    void resumed(double atMs) {
        paused = false;
        // The stall rule and the cadence count from here.
        segmentStart = atMs;
        micStartMs = atMs;
        if (manifest->pauseTo(atMs)) cuts.onDisk();
        emit("resumed");
    }

    bool unfinished() const { return call->pendingCount() + (mic ? mic->pendingCount() : 0) > 0; }

    // Segments of earlier cuts whose encode failed (a full disk): what the disk refused of
    // their samples goes to their spools first, so that a recovery has it, then they are
    // encoded again.
    void retryUnfinished() {
        call->spoolPending();
        if (mic) mic->spoolPending();
        const FinishResult callDone = call->finish(Take{}, false);
        const FinishResult micDone = mic ? mic->finish(Take{}, true) : FinishResult{};
        cuts.retried(callDone, micDone, mic ? mic->pendingCount() : 0);
    }

    // Everything that holds the directory or the audio server goes before "stopped" is said, so
    // that a parent acting on it (a recovery, a check of the files) finds the directory closed
    // and unlocked.
    void release() {
        micCapture.reset();
        callTap.reset();
        echoRemoval.reset();
        mic.reset();
        call.reset();
        manifest.reset();
        lock.reset();
        directory.reset();
    }

    // What a stop that could not complete leaves: the spools for `recover`, and what is lost.
    void reportIncompleteStop() {
        std::vector<std::string> left;
        uint64_t lost = 0;
        for (StreamWriter* writer : {call.get(), mic.get()}) {
            if (!writer) continue;
            lost += writer->spoolPending();
            for (const std::string& name : writer->pendingSpools())
                left.push_back(name);
        }
        for (const std::string& name : cuts.unlistedSpools())
            left.push_back(name);
        std::string message = "the recording could not be completed (the disk refused it)";
        if (!left.empty()) {
            message += "; left for tern-recorder recover " + displayText(dir.string()) + ":";
            for (const std::string& name : left)
                message += " " + displayText(name);
        } else {
            message +=
                "; run tern-recorder recover " + displayText(dir.string()) + " once it has room";
        }
        if (lost > 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(lost) / OUT_RATE);
            message +=
                std::string("; ") + seconds + " s of audio held in memory could not be written";
        }
        emitError("stop_incomplete", message);
    }

    // The sequencer's sink: the manifest, the events and the spools.
    bool list(const Listing& l) override {
        (l.segment.stream == "call" ? listedCall : listedMic) += 1;
        return manifest->add(segmentEntry(l.segment, l.quiet, l.blocked, l.retaps));
    }
    void announce(const Listing& l) override {
        emit("segment", segmentEntry(l.segment, l.quiet, l.blocked, l.retaps));
    }
    void release(const FinishedSegment& segment) override { removeSpool(segment); }
};

Recorder::Recorder(std::filesystem::path dir, double segmentSeconds, std::string tapMode,
                   AppList apps, std::optional<double> offsetMs,
                   std::optional<double> offsetMeasuredAtMs, bool echoCancel, bool live,
                   std::vector<std::string> ignored, AudioPlatform& platform,
                   TimerScheduler& timers, std::function<double()> clock, MicChoice mic)
    : control_(std::make_unique<SerialQueue>("tern-recorder.control")),
      callEncoder_(std::make_unique<SerialQueue>("tern-recorder.enc-call",
                                                 SerialQueue::Priority::background)),
      micEncoder_(std::make_unique<SerialQueue>("tern-recorder.enc-mic",
                                                SerialQueue::Priority::background)),
      state_(std::make_shared<State>(std::move(dir), segmentSeconds, std::move(tapMode),
                                     std::move(apps), echoCancel, live, std::move(mic), platform,
                                     clock ? std::move(clock) : std::function<double()>(monoMs),
                                     *control_, *callEncoder_, *micEncoder_)),
      timers_(timers) {
    State& s = *state_;
    s.segmentStart = s.clock();
    s.audioPermission = platform.permissions.systemAudioPermission();

    // A recording of a call is private: what we create is the owner's alone, whatever the
    // umask. Opened once: a rename of its path, or a link put in its place, cannot redirect a
    // write.
    s.directory = createPrivateDirectories(s.dir);
    refuseUsedDirectory(*s.directory);

    s.lock = std::make_unique<DirectoryLock>(s.directory);
    if (!s.lock->held()) {
        throw std::runtime_error("the directory " + s.dir.string() + " is in use");
    }
    // Without a server there is neither microphone nor call: say so, not "no input device", and
    // before a file is written.
    if (!audioServerAnswers(platform.hal)) {
        throw std::runtime_error("no audio server could be reached");
    }
    // A source asked for by name is there at the start, or the start says which is missing:
    // recording another microphone than the one asked for would pass unnoticed.
    if (!s.micChoice.source.empty()) {
        const auto sources = platform.input.inputSources();
        if (std::none_of(sources.begin(), sources.end(), [&](const InputSourceInfo& i) {
                return i.source.uid == s.micChoice.source;
            })) {
            throw std::runtime_error("no microphone source " + displayText(s.micChoice.source));
        }
    }

    if (s.echoCancel) s.echoRemoval = std::make_unique<EchoRemoval>();
    // One bit budget guard for the recording: a fallback holds for both streams from then on.
    auto guard = std::make_shared<BitBudgetGuard>();
    auto liveAudio = [&s](const char* stream) {
        return s.live ? std::make_unique<LiveAudio>(stream) : nullptr;
    };
    // The call's samples are final once spooled (no gain): its segments are encoded while they
    // record, so that a cut leaves it at most seconds to encode; with echo removal on its
    // encoder's queue from its spool of samples, which the removal reads, and without it as its
    // spool is written out (see below). Without echo removal so are the microphone's, but for the
    // gain its cut sets from the whole segment: it is encoded ahead while the levels so far leave
    // the gain at 1, and the file is used only when the segment's gain is 1 (loud enough speech, or
    // none). A long microphone segment encoded whole at its cut is encoded in halves, one on the
    // call's encoder queue, which has only the call's last seconds to encode then. The microphone's
    // spool holds 16-bit small floats: their error rides on each sample, so its gain cannot
    // lift it into hearing, at half the bytes. Both writers live on the control queue: the
    // meter and the supervision read them there without a hop to a thread of their own.
    if (s.micChoice.record) {
        s.mic = std::make_unique<StreamWriter>(
            "mic", s.directory, systemTimerScheduler(), guard, liveAudio("mic"),
            s.echoCancel ? EncodeAhead{nullptr, false, &s.callEncoder}
                         : EncodeAhead{&s.micEncoder, true, &s.callEncoder},
            SpoolForm::Half16, &s.control);
    }
    // Without echo removal nothing reads the call's samples at the cut: its spool holds the
    // frames of its file, encoded on the control queue at each write-out (about 1.3 ms of a
    // processor's time per half second), and the samples no frame holds yet, not a second copy
    // of every sample.
    EncodeAhead callAhead{&s.callEncoder};
    callAhead.encodedSpool = !s.echoCancel;
    s.call = std::make_unique<StreamWriter>("call", s.directory, systemTimerScheduler(), guard,
                                            liveAudio("call"), callAhead, SpoolForm::Float32,
                                            &s.control);

    Json tap{{"mode", s.tapMode}, {"permission", s.audioPermission}};
    if (s.tapMode != "none") {
        s.watchServer();
        std::optional<std::string> problem;
        s.callTap = s.makeTap(problem);
        s.describeTap(tap, problem);
    }

    double startMono = s.clock();
    double startWall = wallMs();
    try {
        // The first manifest proves the directory writable before anything is reported started.
        s.manifest = std::make_unique<Manifest>(s.directory, startMono, startWall, offsetMs,
                                                offsetMeasuredAtMs, tap, s.echoCancel);
        if (s.mic) {
            s.micCapture = MicCapture::start(platform, s.mic.get(), s.wantedMic(),
                                             s.micChoice.source.empty() ? "call_app" : "requested");
        }
        s.micStartMs = s.clock();
    } catch (...) {
        if (s.callTap) s.callTap->stop();
        // The directory holds no recording after all, so a later start may use it: the writers
        // put what they hold into their spools as they go, and then the spools go too.
        s.callTap.reset();
        s.call.reset();
        s.mic.reset();
        for (const char* stream : {"call", "mic"})
            removeAt(*s.directory, spoolFileName(stream, 0));
        if (s.manifest) s.manifest->remove();
        throw;
    }

    // The clock mapping goes out with the answer: a parent cannot read our mono clock, and
    // needs it to turn `deviceStartMs` and `atMs` into wall time while the recording runs.
    Json started{{"dir", s.dir.string()},
                 {"tap", std::move(tap)},
                 {"mic", s.micCapture ? s.micCapture->source().json() : Json(nullptr)},
                 {"startMonoMs", s.manifest->root()["startMonoMs"]},
                 {"startWallMs", s.manifest->root()["startWallMs"]}};
    if (s.echoCancel) started["echoCancel"] = true;
    if (s.live) started["live"] = true;
    if (!ignored.empty()) started["ignored"] = std::move(ignored);
    emit("started", std::move(started));
    scheduleTimers();
}

Recorder::~Recorder() = default;

const std::filesystem::path& Recorder::dir() const {
    return state_->dir;
}
double Recorder::segmentSeconds() const {
    return state_->segmentSeconds;
}
const std::unique_ptr<StreamWriter>& Recorder::mic() const {
    return state_->mic;
}
const std::unique_ptr<StreamWriter>& Recorder::call() const {
    return state_->call;
}

void Recorder::scheduleTimers() {
    std::weak_ptr<State> weak = state_;
    segmentTimer_ = segmentTimer();
    // Only a start in mode "mic_holder" that found no holder watches for one, until the first tap.
    // The notice comes on the audio server's thread, which it leaves at once; the watch is made
    // on the control queue, which owns it, so that no notice finds it half made.
    if (state_->tapMode == "mic_holder" && !state_->callTap) {
        SerialQueue* control = control_.get();
        control_->sync([&] {
            state_->holderWatch =
                std::make_unique<HolderWatch>(state_->platform.hal, [weak, control] {
                    control->async([weak] {
                        if (auto s = weak.lock()) s->watchForHolder();
                    });
                });
        });
    }
    // The meter and the supervision share one cadence on the timers' grid, which the writers'
    // reads for the meter keep their own flush timers from needing: one wake-up of the control
    // queue a period for all of them. The first level comes half a period on at
    // the earliest, so it has samples to measure.
    const double periodMs = LEVEL_EVERY_SECONDS * 1000.0;
    TimerScheduler* timers = &timers_;
    state_->nextSecondMs = timers_.nowMs() + 1000.0;  // before any tick can read it
    tickTimer_ = std::make_unique<RepeatingTimer>(
        *control_, periodMs, RepeatingTimer::OnGrid{periodMs / 2},
        [weak, timers] {
            if (auto s = weak.lock()) s->tick(timers->nowMs());
        },
        timers_);
}

std::unique_ptr<RepeatingTimer> Recorder::segmentTimer() {
    std::weak_ptr<State> weak = state_;
    return std::make_unique<RepeatingTimer>(
        *control_, state_->segmentSeconds * 1000.0,
        [weak] {
            if (auto s = weak.lock()) s->segmentCut();
        },
        false, timers_);
}

bool Recorder::pause() {
    assert(!control_->isCurrent());
    if (stopCalled_ || paused_) return false;
    State& s = *state_;
    // The pause holds from now, whatever the control queue and the encoders are busy with.
    const double atMs = s.clock();
    if (s.mic) s.mic->pause(atMs);
    s.call->pause(atMs);
    awaitCapturedUpTo(atMs);
    paused_ = true;
    if (segmentTimer_) segmentTimer_->cancel();
    segmentTimer_.reset();
    control_->sync([&s, atMs] { s.pauseCut(atMs); });
    return true;
}

bool Recorder::resume() {
    assert(!control_->isCurrent());
    if (stopCalled_ || !paused_) return false;
    State& s = *state_;
    const double atMs = s.clock();
    if (s.mic) s.mic->resume(atMs);
    s.call->resume(atMs);
    paused_ = false;
    control_->sync([&s, atMs] { s.resumed(atMs); });
    segmentTimer_ = segmentTimer();
    return true;
}

void Recorder::cutNow() {
    assert(!control_->isCurrent());
    control_->sync([this] { state_->cutBoth(); });
    waitListed();
}

void Recorder::cutNow(std::function<void()> listed) {
    std::weak_ptr<State> weak = state_;
    control_->async([weak, listed = std::move(listed)]() mutable {
        auto s = weak.lock();
        if (s && !s->stopped) {
            s->cutBoth(std::move(listed));
        } else if (listed) {
            // The stop's final cut has taken these samples already.
            listed();
        }
    });
}

void Recorder::drain() {
    assert(!control_->isCurrent());
    control_->sync([] {});
    waitListed();
}

void Recorder::awaitCapturedUpTo(double atMs) {
    // A pause or a stop cuts where it arrives: a microphone hands over its samples in blocks of
    // about 85 ms and the graph a cycle after they were heard, so what was captured before the
    // moment is still on its way then. A stream that was not flowing is not waited for.
    constexpr double kWaitMs = 250.0;
    constexpr double kFlowingMs = 500.0;
    constexpr double kReachedMs = 2.0;
    State& s = *state_;
    const double deadline = monoMs() + kWaitMs;
    for (StreamWriter* writer : {s.mic.get(), s.call.get()}) {
        if (writer == nullptr) continue;
        for (;;) {
            const std::optional<double> behind = writer->sinceLastMs(atMs);
            if (!behind || *behind <= kReachedMs || *behind > kFlowingMs) break;
            if (monoMs() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void Recorder::waitListed() {
    // The encoders hand their results to the control queue before they go idle, so once both
    // are idle one more round of the control queue has listed them.
    callEncoder_->sync([] {});
    micEncoder_->sync([] {});
    control_->sync([] {});
}

void Recorder::stop(const std::string& reason) {
    if (stopCalled_) return;
    stopCalled_ = true;
    State& s = *state_;
    // The stop's moment is now, whatever the control queue and the encoders are busy with.
    const double stopMs = s.clock();
    if (s.mic) s.mic->seal(stopMs);
    s.call->seal(stopMs);
    awaitCapturedUpTo(stopMs);
    // Timers first, so that no handler starts once the teardown is queued.
    for (auto* timer : {&segmentTimer_, &tickTimer_}) {
        if (*timer) (*timer)->cancel();
    }
    control_->sync([&s] {
        s.stopped = true;
        s.holderWatch.reset();
        if (s.micCapture) s.micCapture->stop();
        if (s.callTap) s.callTap->stop();
        s.cutBoth();
    });
    waitListed();
    // A disk that refused the final cut may have room again soon: the samples still in memory
    // go to their spools, and the encodes and the manifest are tried again, for a bounded time.
    const double deadline = monoMs() + STOP_RETRY_MS;
    bool complete = false;
    for (;;) {
        control_->sync([&s, &complete] {
            if (s.unfinished()) s.retryUnfinished();
            if (s.unfinished()) return;
            Json counts{{"mic", s.listedMic}, {"call", s.listedCall}};
            if (s.manifest->finish(std::move(counts), wallMs())) {
                s.cuts.onDisk();
                complete = true;
            }
        });
        if (complete || monoMs() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_RETRY_EVERY_MS));
    }
    Json counts{{"mic", s.listedMic}, {"call", s.listedCall}};
    Json payload{{"counts", counts}, {"reason", reason}, {"dir", s.dir.string()}};
    if (!complete) {
        // The manifest stays without its stop time, so `recover` finishes the recording once
        // the disk has room; "stopped" must not claim a complete one.
        control_->sync([&s] { s.reportIncompleteStop(); });
        payload["complete"] = false;
    }
    control_->sync([&s] { s.release(); });
    emit("stopped", std::move(payload));
}

}  // namespace tern
