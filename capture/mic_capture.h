// The microphone feeding the "mic" writer; restarts itself when the input configuration changes
// or when the recording wants another source.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/events.h"
#include "platform/audio_platform.h"

namespace tern {

class StreamWriter;

// A failure to start the microphone; what() is the description the caller reports
// ("no input device" when there is no usable input).
class MicError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The source the capture reads, as "started" and "mic_source" name it: its UID and description
// (valid UTF-8), and the reason it is read: the capture's own for the source that was asked for
// ("call_app", or "requested" when the parent named it), "default" when it is the default
// source because none was asked for or the one asked for does not exist.
struct MicSource {
    std::string source;
    std::string description;
    std::string reason;
    bool operator==(const MicSource&) const = default;
    Json json() const;
};

// Which microphone a recording reads: by default the call application's source (see
// callMicSource) or the default source; the source the parent named; or none at all.
struct MicChoice {
    bool record = true;  // false: the call alone, no microphone
    std::string source;  // a node name the parent asked for; empty: the default rule
};

class MicCapture {
  public:
    // A running capture on the source whose UID is `wanted` while it exists, else on the default
    // source; `wantedReason` is the reason reported while it reads the wanted one. Throws
    // MicError when it cannot start. `writer` is borrowed and must outlive the capture (stopping
    // it ends every use); null: every buffer is dropped.
    static std::shared_ptr<MicCapture> start(AudioPlatform& platform, StreamWriter* writer,
                                             const std::string& wanted = {},
                                             std::string wantedReason = "call_app");
    ~MicCapture();

    // Reads the source whose UID is `wanted` from now on (empty: the default source): restarts
    // on it when that is another source than the one read, and emits "mic_source" whenever the
    // source read or its reason changes (here or at a later restart). Not from the input's
    // notification thread.
    void follow(const std::string& wanted);

    // Stops and starts the capture again on the input it reads (a source that went quiet).
    void restart();
    // What the capture reads now.
    MicSource source() const;

    // Ends the capture for good; a stopped capture never restarts. Any thread.
    void stop();

    struct Impl;

  private:
    explicit MicCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tern
