// The system's current input (normally the microphone) as one engine: which input it reads, its
// format, a tap that hands over fixed-size buffers, start and stop, and the configuration-change
// notice.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/pcm.h"

namespace tern {

// Runs on the server's real-time data thread with a buffer that is valid only during the call:
// it must not block, allocate on a contended lock, or emit. `firstFrameMs` is when the buffer's
// first frame passed through the audio graph, read from the graph's clock and put on the monoMs
// clock; NaN when the server does not say.
using InputTapBlock = std::function<void(const PcmBuffer& buffer, double firstFrameMs)>;

// An input as the audio server names it. Both texts are valid UTF-8 (the server's bytes are not
// trusted); `uid` is empty when there is no input.
struct InputSource {
    std::string uid;
    std::string description;  // for people; the UID when the server gives none
    bool operator==(const InputSource&) const = default;
};

// A source there is, as "tern-recorder list" shows it.
struct InputSourceInfo {
    InputSource source;
    bool isDefault = false;
    uint32_t channels = 0;    // 0 when the server does not say
    double sampleRate = 0.0;  // its own rate, else the graph's; 0 when unknown
};

class InputService {
  public:
    virtual ~InputService() = default;

    // Which input the next inputFormat and start read: the one whose UID is `uid` while it
    // exists, otherwise (and for an empty `uid`) the default input. A running capture is not
    // moved, and no observer is told: the caller restarts when currentInput() has changed. Once
    // chosen, the input appearing or going away is a configuration change like the default's.
    virtual void selectInput(const std::string& uid) = 0;
    // The input the next start reads under the selection; an empty uid when there is none.
    virtual InputSource currentInput() = 0;
    // Every input there is now, in the server's order; empty without a server.
    virtual std::vector<InputSourceInfo> inputSources() = 0;

    // The input's format now; channels 0 (or a rate that is not positive) when there is none.
    virtual PcmFormat inputFormat() = 0;
    // Replaces any earlier tap. Buffers hold `bufferFrames` frames in `format`.
    virtual void installTap(uint32_t bufferFrames, const PcmFormat& format,
                            InputTapBlock block) = 0;
    // Starts delivering to the tap; false with a description in `error` on failure.
    virtual bool start(std::string& error) = 0;
    // Once stop returns, the tap block is not running and does not run until the next start.
    virtual void stop() = 0;
    virtual void removeTap() = 0;

    using ObserverToken = uint64_t;
    // `changed` runs on a notification thread of the service (never the data thread, never the
    // caller's) whenever the input's configuration changes: another input to read (a new default
    // while it is the one read, the selected input appearing or going), the input gone, its
    // format changed, the server away and back.
    virtual ObserverToken addConfigurationObserver(std::function<void()> changed) = 0;
    // After this returns, the observer is not running and never runs again.
    virtual void removeConfigurationObserver(ObserverToken token) = 0;
};

}  // namespace tern
