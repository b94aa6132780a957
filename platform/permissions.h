// Microphone and system-audio permission as the audio server grants them.
#pragma once

#include <functional>
#include <string>

namespace tern {

class PermissionService {
  public:
    virtual ~PermissionService() = default;
    // "granted", "denied" or "undetermined"; no prompt, no side effect. Any thread.
    virtual std::string micPermission() = 0;
    // "granted", "denied" or "unknown". Any thread.
    virtual std::string systemAudioPermission() = 0;
    // Asks for microphone access and returns at once; `done` runs exactly once, later, on
    // another thread.
    virtual void requestMicAccess(std::function<void(bool granted)> done) = 0;
};

}  // namespace tern
