// The generated audio world of the test backend as plain data: the outputs, the microphones, the
// call application and its helper, the audio server, the permissions; and the pure rules that
// change it and that derive what the HAL reads see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hal.h"
#include "platform/test_audio.h"

namespace tern::testaudio {

// Object ids of their own ranges, as the PipeWire backend hands out; a process's id is its pid
// above the base, so that a process keeps its id for its life.
inline constexpr AudioObjectID kSinkBase = 0x20000000;
inline constexpr AudioObjectID kSourceBase = 0x20001000;
inline constexpr AudioObjectID kProcessBase = 0x40000000;

// The call application's pids lie above the largest pid the kernel gives (4194304), so that they
// can never be the recorder's or its parent's.
inline constexpr int32_t kFirstTestPid = 5000001;

inline constexpr const char* kCallAppId = "org.tern.TestCall";
inline constexpr const char* kHelperAppId = "org.tern.TestCall.Helper";

struct TestSink {
    std::string name;
    std::string description;
};

struct TestSource {
    std::string name;
    std::string description;
    uint32_t channels = 1;
    bool plugged = true;
    bool muted = false;
    bool stalled = false;
};

struct TestWorld {
    bool serverUp = true;
    uint32_t generation = 1;  // connections to the server so far
    std::string micPermission = "granted";
    std::string systemAudioPermission = "granted";
    std::vector<TestSink> sinks;
    std::string defaultSink;
    std::vector<TestSource> sources;
    std::string defaultSource;  // as configured; another plugged source stands in while it is gone
    std::string failingTapStep;

    bool appRunning = true;
    int32_t appPid = kFirstTestPid;
    bool appPaused = false;
    bool appStalled = false;
    bool appSilent = false;
    std::string appSink;     // the output it plays to
    std::string appCapture;  // the source it asks for; empty: the default
    bool helper = false;
    int32_t helperPid = 0;
    int32_t nextPid = kFirstTestPid + 1;
};

// Two outputs, two microphones (the second with two channels), the call application playing to
// the first output and capturing from the default microphone.
TestWorld initialWorld();

// Changes the world; an action naming nothing the world has is refused with the reason and
// changes nothing. A click is not the world's: it is accepted here and placed by the backend.
TestActionResult applyAction(TestWorld& world, const TestAction& action);

const TestSource* findSource(const TestWorld& world, const std::string& name);
const TestSink* findSink(const TestWorld& world, const std::string& name);
AudioObjectID sourceId(const TestWorld& world, const std::string& name);  // 0 when unknown
AudioObjectID sinkId(const TestWorld& world, const std::string& name);    // 0 when unknown
// The default source as it stands: the configured one while plugged, else the first plugged
// source; empty when none is plugged or the server is away.
std::string effectiveDefaultSource(const TestWorld& world);
// What a capture asking for `wanted` reads: that source while plugged, else the default.
std::string sourceRead(const TestWorld& world, const std::string& wanted);

// A process as the HAL reads see it.
struct TestProcessRow {
    AudioObjectID id = 0;
    int32_t pid = 0;
    std::string appName;
    std::string binary;
    std::optional<std::string> appId;
    bool input = false;
    bool output = false;
    std::vector<AudioObjectID> devices;       // outputs it plays to
    std::vector<AudioObjectID> inputDevices;  // sources its capture is linked to
    std::string bundle() const { return appId ? *appId : binary; }
    // Its playback reaches the graph now (it plays and has not stalled), and as exact zeros.
    bool audible = false;
    bool silent = false;
    std::string sink;  // the output's name; empty when it plays nowhere
};

// The processes of the world in ascending id. The recorder's own streams are none of them: as on
// PipeWire, where they are marked as ours, they never count as a call or a microphone holder.
std::vector<TestProcessRow> processRows(const TestWorld& world);

}  // namespace tern::testaudio
