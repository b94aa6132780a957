// The platform services the recorder reaches, bundled so that tests can hand in fakes.
#pragma once

namespace tern {

class AudioHal;
class TapService;
class InputService;
class PermissionService;

struct AudioPlatform {
    AudioHal& hal;
    TapService& taps;
    InputService& input;
    PermissionService& permissions;
};

class TestAudioControl;

// The process's real backend (PipeWire), connected on first use.
AudioPlatform& systemAudioPlatform();

// The backend this process runs on, chosen once from the environment: the test backend
// (generated audio, no audio server) when TERN_AUDIO is exactly "test", else PipeWire.
struct AudioBackend {
    AudioPlatform& platform;
    TestAudioControl* test;  // the test backend's control; null on PipeWire
};
AudioBackend& processAudioBackend();

}  // namespace tern
