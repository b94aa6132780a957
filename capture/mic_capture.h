// The microphone feeding the "mic" writer; restarts itself when the input configuration changes.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/audio_platform.h"

namespace tern {

class StreamWriter;

// A failure to start the microphone; what() is the description the caller reports
// ("no input device" when there is no usable input).
class MicError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class MicCapture {
  public:
    // A running capture; throws MicError when it cannot start.
    static std::shared_ptr<MicCapture> start(AudioPlatform& platform,
                                             std::shared_ptr<StreamWriter> writer);
    ~MicCapture();

    // Ends the capture for good; a stopped capture never restarts. Any thread.
    void stop();

    struct Impl;

  private:
    explicit MicCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tern
