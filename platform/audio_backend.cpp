// Chooses the process's audio backend from TERN_AUDIO, once.
#include <cstdlib>
#include <cstring>

#include "platform/audio_platform.h"
#include "platform/testaudio/test_backend.h"

namespace tern {

namespace {

// Only the exact word selects generated audio: a recorder whose environment carries anything
// else (a typo included) records the real microphone, as a parent in production expects.
bool testAudioWanted() {
    const char* value = std::getenv("TERN_AUDIO");
    return value != nullptr && std::strcmp(value, "test") == 0;
}

}  // namespace

AudioBackend& processAudioBackend() {
    static AudioBackend backend = []() -> AudioBackend {
        if (!testAudioWanted()) return {systemAudioPlatform(), nullptr};
        // Lives until the process ends, like the PipeWire backend.
        static testaudio::TestAudio audio;
        static AudioPlatform platform{audio, audio, audio, audio};
        return {platform, &audio};
    }();
    return backend;
}

}  // namespace tern
