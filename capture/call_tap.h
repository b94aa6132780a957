// Captures what the call applications play (or everything played) and feeds the "call" writer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/audio_proc.h"
#include "platform/audio_platform.h"

namespace tern {

class StreamWriter;

class CallTap {
  public:
    using ErrorHandler = std::function<void(const std::string& code)>;

    // A running tap, or null after `onError` was called once, synchronously, with one of
    // "no_mic_holder", "tap_create_failed", "tap_format_failed", "aggregate_failed",
    // "tap_start_failed". `writer` is borrowed and must outlive the tap (stopping the tap
    // ends every use); it may be null: the tap then runs and drops every buffer.
    static std::unique_ptr<CallTap> create(AudioPlatform& platform, StreamWriter* writer,
                                           const std::string& mode, const AppList& apps,
                                           const ErrorHandler& onError);
    // Stops the tap if its owner has not (a stopped tap is never restarted).
    ~CallTap();

    // Tears the tap down; any number of calls, any thread.
    void stop();
    // The tapped processes (or, for a global tap, anyone but us) are playing now.
    bool targetPlaying();
    // Every process of those that plays now is muted (or at volume 0) in the mixer, and one does.
    bool targetMuted();
    // The tapped processes play nothing while another process of one of their applications
    // (see `sameApplication`) plays: the call is probably playing where the tap does not listen.
    bool playingElsewhere();

    const std::vector<AudioProc>& tapped() const { return tapped_; }
    bool global() const { return global_; }
    const std::string& clockUID() const { return clockUID_; }

    struct Impl;

  private:
    CallTap(AudioPlatform& platform, std::vector<AudioProc> tapped, bool global,
            std::string clockUID);

    AudioPlatform& platform_;
    std::vector<AudioProc> tapped_;
    bool global_ = false;
    std::string clockUID_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tern
