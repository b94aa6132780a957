// The test world's rules: each action as a change of plain data, and the process rows derived
// from it.
#include "platform/testaudio/test_world.h"

#include <algorithm>

namespace tern::testaudio {

// The application's capture name is left empty, so it follows the default microphone. The pid
// fields keep their initial values: the application runs as 5000001 and the next process started
// gets 5000002.
TestWorld initialWorld() {
    TestWorld w;
    w.sinks = {{"tern-test-speakers", "Test speakers"},
               {"tern-test-headphones", "Test headphones"}};
    w.defaultSink = "tern-test-speakers";
    w.sources = {{"tern-test-mic", "Test microphone", 1},
                 {"tern-test-mic2", "Test headset microphone", 2}};
    w.defaultSource = "tern-test-mic";
    w.appSink = w.defaultSink;
    return w;
}

// The pointer leads into the world's own vector, so it holds only while that world lives and its
// source list is not resized. An unplugged source is still found; callers check `plugged`
// themselves.
const TestSource* findSource(const TestWorld& world, const std::string& name) {
    for (const auto& s : world.sources) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

const TestSink* findSink(const TestWorld& world, const std::string& name) {
    for (const auto& s : world.sinks) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// The id is the base plus the position in the list, so "tern-test-mic2" at index 1 gets
// 0x20001001. Reordering or erasing entries would shift the ids of those behind them; unplugging
// only sets a flag and leaves ids alone.
AudioObjectID sourceId(const TestWorld& world, const std::string& name) {
    for (size_t i = 0; i < world.sources.size(); ++i) {
        if (world.sources[i].name == name) return kSourceBase + AudioObjectID(i);
    }
    return 0;
}

AudioObjectID sinkId(const TestWorld& world, const std::string& name) {
    for (size_t i = 0; i < world.sinks.size(); ++i) {
        if (world.sinks[i].name == name) return kSinkBase + AudioObjectID(i);
    }
    return 0;
}

// The configured name is never overwritten here. With "tern-test-mic" configured but unplugged the
// result is "tern-test-mic2", and plugging the first back in restores it without a further action.
std::string effectiveDefaultSource(const TestWorld& world) {
    if (!world.serverUp) return {};
    const TestSource* configured = findSource(world, world.defaultSource);
    if (configured && configured->plugged) return configured->name;
    for (const auto& s : world.sources) {
        if (s.plugged) return s.name;
    }
    return {};
}

// An empty `wanted` matches no source of the initial world and so falls through to the default, as
// does an unknown or unplugged one.
std::string sourceRead(const TestWorld& world, const std::string& wanted) {
    if (!world.serverUp) return {};
    const TestSource* source = findSource(world, wanted);
    if (source && source->plugged) return source->name;
    return effectiveDefaultSource(world);
}

namespace {

TestActionResult refused(std::string why) {
    return TestActionResult{std::move(why), std::nullopt};
}

// Takes the sink list as well as the source list, since it needs only a `name` in each item.
std::string knownNames(const auto& list) {
    std::string names;
    for (const auto& item : list)
        names += (names.empty() ? "" : ", ") + item.name;
    return names;
}

TestActionResult needsSource(const TestWorld& world, const std::string& name) {
    return refused("unknown source \"" + name + "\" (there are " + knownNames(world.sources) + ")");
}

// Takes a fresh pid, so a restarted application appears under a new process id. Pause and stall
// end with the old process, while the silent flag, the output and the capture choice carry over.
void startApp(TestWorld& w) {
    w.appRunning = true;
    w.appPid = w.nextPid++;
    w.appPaused = false;
    w.appStalled = false;
}

}  // namespace

// `source` is looked up once for all cases and stays null when the name matches none, so the
// microphone cases test it before use. Each case finishes its checks before its first write, which
// is what keeps a refused action from leaving a half-changed world.
TestActionResult applyAction(TestWorld& w, const TestAction& a) {
    TestSource* source = nullptr;
    for (auto& s : w.sources) {
        if (s.name == a.name) source = &s;
    }
    switch (a.kind) {
        case TestActionKind::AppQuit:
            w.appRunning = false;
            break;
        case TestActionKind::AppStart:
            // Starting a running application keeps its pid; only a restart replaces it.
            if (!w.appRunning) startApp(w);
            break;
        case TestActionKind::AppRestart:
            startApp(w);
            break;
        case TestActionKind::AppMove:
            if (!findSink(w, a.name)) {
                return refused("unknown output \"" + a.name + "\" (there are " +
                               knownNames(w.sinks) + ")");
            }
            w.appSink = a.name;
            break;
        case TestActionKind::AppPause:
            w.appPaused = a.on;
            break;
        case TestActionKind::AppStall:
            w.appStalled = a.on;
            break;
        case TestActionKind::AppSilent:
            w.appSilent = a.on;
            break;
        case TestActionKind::AppCapture:
            // An empty name is valid and means the default. An unplugged source is accepted too,
            // and `sourceRead` substitutes for it until it is plugged in.
            if (!a.name.empty() && !source) return needsSource(w, a.name);
            w.appCapture = a.name;
            break;
        case TestActionKind::Helper:
            // A pid is taken only when the helper goes from off to on, so repeating "on" keeps the
            // same process.
            if (a.on && !w.helper) w.helperPid = w.nextPid++;
            w.helper = a.on;
            break;
        case TestActionKind::MicPlug:
        case TestActionKind::MicUnplug:
            if (!source) return needsSource(w, a.name);
            source->plugged = a.kind == TestActionKind::MicPlug;
            break;
        case TestActionKind::MicChannels:
            if (!source) return needsSource(w, a.name);
            if (a.channels < 1 || a.channels > 8) return refused("channels must be 1 to 8");
            source->channels = a.channels;
            break;
        case TestActionKind::MicDefault:
            if (!source) return needsSource(w, a.name);
            w.defaultSource = a.name;
            break;
        case TestActionKind::MicMute:
            if (!source) return needsSource(w, a.name);
            source->muted = a.on;
            break;
        case TestActionKind::MicStall:
            if (!source) return needsSource(w, a.name);
            source->stalled = a.on;
            break;
        case TestActionKind::ServerRestart:
            // Nothing is counted while the server is down; its return counts as the new
            // connection.
            if (w.serverUp) ++w.generation;
            break;
        case TestActionKind::ServerDown:
            // Coming back is a new connection, as after a restart.
            if (w.serverUp == a.on) {
                // `on` means down, so equality with `serverUp` marks a real change and repeats do
                // nothing. From generation 1, going down leaves 1 and coming back makes 2.
                w.serverUp = !a.on;
                if (w.serverUp) ++w.generation;
            }
            break;
        case TestActionKind::Permissions: {
            const auto& mic = a.micPermission;
            const auto& sys = a.systemAudioPermission;
            if (!mic.empty() && mic != "granted" && mic != "denied" && mic != "undetermined") {
                return refused("mic must be granted, denied or undetermined");
            }
            if (!sys.empty() && sys != "granted" && sys != "denied" && sys != "unknown") {
                return refused("systemAudio must be granted, denied or unknown");
            }
            // Both values are validated before either is stored, so one bad value leaves both
            // permissions as they were. An empty one keeps its current setting.
            if (mic.empty() && sys.empty()) return refused("give mic or systemAudio");
            if (!mic.empty()) w.micPermission = mic;
            if (!sys.empty()) w.systemAudioPermission = sys;
            break;
        }
        case TestActionKind::TapFail:
            if (!a.step.empty() && a.step != "create" && a.step != "format" &&
                a.step != "aggregate" && a.step != "start") {
                return refused("step must be create, format, aggregate, start or empty");
            }
            // An empty step clears the failure set earlier.
            w.failingTapStep = a.step;
            break;
        case TestActionKind::Click:
            if (a.name != "call" && a.name != "mic") return refused("stream must be call or mic");
            break;
    }
    return {};
}

// Rows are rebuilt from the world on each call, and a server that is down yields none even while
// the application runs.
std::vector<TestProcessRow> processRows(const TestWorld& w) {
    std::vector<TestProcessRow> rows;
    if (!w.serverUp) return rows;
    auto sinkOf = [&w](const std::string& name) {
        // An unknown name gives an empty list, so the id 0 never appears as a device.
        const AudioObjectID id = sinkId(w, name);
        return id ? std::vector<AudioObjectID>{id} : std::vector<AudioObjectID>{};
    };
    // The application, or its helper, plays the call: to the call's sink, as the world has it.
    auto playsTheCall = [&](TestProcessRow& row) {
        // A stalled player keeps its device and its output flag and loses only `audible`.
        row.devices = sinkOf(w.appSink);
        row.sink = w.appSink;
        row.audible = !w.appStalled;
        row.silent = w.appSilent;
    };
    if (w.appRunning) {
        TestProcessRow app;
        app.pid = w.appPid;
        app.appName = "Test Call";
        app.binary = "tern-test-call";
        app.appId = kCallAppId;
        const std::string read = sourceRead(w, w.appCapture);
        // The capture counts as input even when no source is plugged; then just the device list
        // stays empty.
        app.input = true;
        if (!read.empty()) app.inputDevices = {sourceId(w, read)};
        // With the helper on, the helper plays the call and the application only captures.
        app.output = !w.appPaused && !w.helper;
        if (app.output) playsTheCall(app);
        rows.push_back(std::move(app));
    }
    // The helper does not depend on `appRunning`, so it plays on after the application quits. The
    // pause flag is shared: pausing the application silences the helper's output.
    if (w.helper) {
        TestProcessRow helper;
        helper.pid = w.helperPid;
        helper.appName = "Test Call Helper";
        helper.binary = "tern-test-call-helper";
        helper.appId = kHelperAppId;
        helper.output = !w.appPaused;
        if (helper.output) playsTheCall(helper);
        rows.push_back(std::move(helper));
    }
    for (auto& row : rows)
        row.id = kProcessBase + AudioObjectID(row.pid);
    // Insertion order is not id order: if the helper starts as 5000002 and the application then
    // restarts as 5000003, the helper must come first.
    std::sort(rows.begin(), rows.end(),
              [](const TestProcessRow& a, const TestProcessRow& b) { return a.id < b.id; });
    return rows;
}

}  // namespace tern::testaudio
