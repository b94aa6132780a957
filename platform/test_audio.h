// The test backend's control side: what a parent's test does to the generated audio world (the
// call application, the microphones, the outputs, the audio server), as plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tern {

enum class TestActionKind {
    AppQuit,        // the call application ends: its streams go
    AppStart,       // it starts again, as a new process
    AppRestart,     // both at once
    AppMove,        // it plays to the output `name`
    AppPause,       // `on`: it plays nothing (its streams stay)
    AppStall,       // `on`: it still plays, but no buffer of it reaches anyone
    AppSilent,      // `on`: it plays exact zeros
    AppCapture,     // it captures from the source `name` (empty: the default source)
    Helper,         // `on`: a helper process of the application plays the call instead of it
    MicPlug,        // the source `name` appears
    MicUnplug,      // the source `name` goes
    MicChannels,    // the source `name` changes to `channels` channels
    MicDefault,     // the source `name` becomes the default
    MicMute,        // `on`: the source `name` delivers exact zeros
    MicStall,       // `on`: the source `name` delivers nothing
    ServerRestart,  // the audio server restarts: every stream and tap goes with it
    ServerDown,     // `on`: the audio server is away; off: it is back (a restart)
    Permissions,    // sets `micPermission` and `systemAudioPermission` (when not empty)
    TapFail,        // every later tap fails at `step` (empty: none fails)
    Click,          // one full-scale sample in the call (`name` "call") or microphone ("mic")
};

struct TestAction {
    TestActionKind kind = TestActionKind::AppQuit;
    std::string name;
    bool on = true;
    uint32_t channels = 0;
    std::string micPermission;
    std::string systemAudioPermission;
    std::string step;  // "create", "format", "aggregate", "start" or empty
};

struct TestActionResult {
    std::string error;           // empty when the action was done; else why it was refused
    std::optional<double> atMs;  // a click: the mono time of the clicked sample
};

class TestAudioControl {
  public:
    virtual ~TestAudioControl() = default;
    // Any thread. The world has changed when this returns; what follows from it (a restart of
    // the microphone, a re-made tap) comes as it would from a real server.
    virtual TestActionResult apply(const TestAction& action) = 0;
};

}  // namespace tern
