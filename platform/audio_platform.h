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

// The process's real backend (PipeWire), connected on first use.
AudioPlatform& systemAudioPlatform();

}  // namespace tern
