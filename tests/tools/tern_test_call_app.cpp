// A stand-in call application for the system tests: it records from the default source (or the
// one --capture-target names), plays a sine, and obeys commands on stdin (pause, resume,
// move <sink>, capture <source>, second <freq>, click <ns>, talk, level <L>, quit). "level <L>"
// sets the sine's level from the next buffer on, while the streams keep running.
// "click <ns>" adds a click (tests/click.h) to every stream it plays, starting at the given
// CLOCK_MONOTONIC time as the audio graph's clock reads it, so that two programs told the same
// time click in the same sample of the graph.
// --speech plays the speech-like far end of tests/speech_echo.h in place of the sine;
// --echo-of-speech DELAY_MS,LOSS_DB adds to the sine what a microphone hears of that far end in a
// room, DELAY_MS late and LOSS_DB down. Both follow the graph's clock, so an instance of each plays
// a far end and its echo. --talks makes the sine a local speaker: silent until the "talk"
// command, then on the schedule of tests/speech_echo.h.
// --play-file PATH plays a file of raw 32-bit float mono samples at 48 kHz in place of the sine,
// in a loop: real speech for a far end, or with --talks a local speaker who starts at "talk".
// --latency 480/48000 asks the graph for that cycle on both streams, as a call application does.
//
//   tern_test_call_app --app-id ID [--freq HZ] [--level L] [--channels N] [--target NODE]
//                      [--capture-target NODE] [--no-record] [--no-play] [--no-autoconnect]
//                      [--node-name NAME] [--app-name NAME]
//                      [--no-stdin] [--speech] [--speech-gain G]
//                      [--echo-of-speech DELAY_MS,LOSS_DB] [--talks]
//                      [--play-file PATH] [--latency FRAMES/RATE]
//
// An empty ID sets no application id, so the program file's name is all there is to know it by.
// The application's name for people is the ID unless --app-name gives one.
// It prints "ready play=<node id> record=<node id>" once its streams are connected and one line
// per command done, so that tests wait on output instead of sleeping.
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pipewire/pw_handles.h"
#include "tests/click.h"
#include "tests/speech_echo.h"

namespace {

using tern::pw::ContextDeleter;
using tern::pw::CoreDeleter;
using LoopDeleter = tern::pw::MainLoopDeleter;
using tern::pw::ProxyPtr;
using tern::pw::StreamDeleter;
struct Options {
    std::string appId = "org.tern.testcall";
    std::optional<std::string> appName;
    double freq = 440.0;
    double level = 0.25;
    uint32_t channels = 2;
    std::string target;
    std::string captureTarget;
    std::string nodeName;
    bool record = true;
    bool play = true;
    bool autoconnect = true;
    bool commands = true;  // read commands from stdin; end of input quits
    bool speech = false;
    double speechGain = 1.0;    // --speech-gain: the far end's speech scaled (a quiet talker)
    bool talks = false;         // the sine follows the local speaker's schedule from "talk" on
    double echoDelayMs = -1.0;  // below 0: no echo of the far end
    double echoLossDb = 0.0;
    std::vector<float> file;  // --play-file's samples; read before the streams start
    std::string latency;      // --latency: node.latency of both streams ("480/48000"), or none
};

struct App;

struct Tone {
    App* app = nullptr;
    std::unique_ptr<pw_stream, StreamDeleter> stream;
    pw_stream* raw = nullptr;  // for the process callback, which may run while `stream` resets
    spa_hook listener{};
    double freq = 440.0;
    double phase = 0.0;
    uint32_t rate = 48000;
    bool announced = false;
    std::atomic<int64_t> clickAtNs{0};
    // "talk" asks for the local speaker's schedule to start; the data thread then keeps the
    // graph frame it started at in `talkFrom`.
    std::atomic<bool> talkAsked{false};
    int64_t talkFrom =
        -1;  // data thread  // 0: none; set on the main loop, read on the data thread
    // Graph sample of the next frame played: counted on from buffer to buffer, and set from the
    // graph's clock at the first buffer and after a skip, so that the far end and its echo never
    // jump where the clock only jitters. Data thread.
    int64_t graphFrame = 0;
    bool graphSynced = false;
    std::optional<tern::testing::RoomEcho> echo;  // data thread
    // The next sample of --play-file, counted per frame played rather than on the graph's
    // clock, so that every sample of the file is played once per loop. Data thread.
    size_t filePos = 0;
};

struct App {
    Options opt;
    std::atomic<double> level{0.0};  // the sine's; set on the main loop, read on the data threads
    std::unique_ptr<pw_main_loop, LoopDeleter> loop;
    std::unique_ptr<pw_context, ContextDeleter> context;
    std::unique_ptr<pw_core, CoreDeleter> core;
    ProxyPtr registry;  // with its listener
    ProxyPtr metadata;
    std::vector<std::unique_ptr<Tone>> tones;
    std::unique_ptr<pw_stream, StreamDeleter> recorder;
    pw_stream* recorderRaw = nullptr;
    spa_hook recorderListener{};
    bool recorderStreaming = false;
    bool readyPrinted = false;
    std::string pendingMove;
    std::string pendingCapture;
    spa_source* stdinSource = nullptr;
    std::string input;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void maybeReady(App& app) {
    if (app.readyPrinted) return;
    if (app.opt.play && (app.tones.empty() || !app.tones[0]->announced)) return;
    if (app.opt.record && !app.recorderStreaming) return;
    app.readyPrinted = true;
    uint32_t play = app.opt.play ? pw_stream_get_node_id(app.tones[0]->stream.get()) : 0;
    uint32_t rec = app.opt.record ? pw_stream_get_node_id(app.recorder.get()) : 0;
    say("ready play=" + std::to_string(play) + " record=" + std::to_string(rec) +
        " pid=" + std::to_string(getpid()));
}

void onToneProcess(void* data) {
    auto* tone = static_cast<Tone*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(tone->raw);
    if (b == nullptr) return;
    spa_buffer* buf = b->buffer;
    auto* dst = static_cast<float*>(buf->datas[0].data);
    if (dst == nullptr) {
        pw_stream_queue_buffer(tone->raw, b);
        return;
    }
    const uint32_t channels = tone->app->opt.channels;
    const uint32_t stride = sizeof(float) * channels;
    uint32_t frames = buf->datas[0].maxsize / stride;
    if (b->requested != 0) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    const Options& opt = tone->app->opt;
    const double step = 2.0 * std::numbers::pi * tone->freq / tone->rate;
    const double level = opt.speech ? 0.0 : tone->app->level.load(std::memory_order_relaxed);
    if (tone->talkAsked.exchange(false, std::memory_order_relaxed)) tone->talkFrom = -2;
    // The click's sample for this buffer's first frame, which the graph plays at `now`.
    int64_t clickK = INT64_MIN / 2;
    pw_time t{};
    const bool timed = pw_stream_get_time_n(tone->raw, &t, sizeof(t)) == 0 && t.now > 0;
    const int64_t clickAt = tone->clickAtNs.load(std::memory_order_relaxed);
    if (clickAt != 0 && timed) {
        clickK = int64_t(std::llround(double(t.now - clickAt) * tone->rate / 1e9));
    }
    if (timed) {
        const auto now = int64_t(std::llround(double(t.now) / 1e9 * tone->rate));
        if (!tone->graphSynced || std::abs(now - tone->graphFrame) > int64_t(tone->rate / 1000)) {
            tone->graphFrame = now;
            tone->graphSynced = true;
        }
    }
    if (tone->talkFrom == -2) tone->talkFrom = tone->graphFrame;
    const auto rate = int64_t(tone->rate);
    for (uint32_t i = 0; i < frames; ++i) {
        const int64_t n = tone->graphFrame + int64_t(i);
        double far = opt.speech ? opt.speechGain * tern::testing::speechSample(n, rate) : 0.0;
        if (tone->echo) far += tone->echo->next(n);
        // With --talks the sine is the local speaker: silent until "talk", then on schedule.
        const bool talks = !opt.talks || (tone->talkFrom >= 0 &&
                                          tern::testing::localTalking(n - tone->talkFrom, rate));
        float played = 0.0f;
        if (!opt.file.empty()) {
            if (!opt.talks || tone->talkFrom >= 0) {
                played = opt.file[tone->filePos];
                tone->filePos = (tone->filePos + 1) % opt.file.size();
            }
        } else if (talks) {
            played = float(level * std::sin(tone->phase));
        }
        const float v = played + float(far) +
                        float(0.8 * tern::testing::clickSample(clickK + int64_t(i), tone->rate));
        tone->phase += step;
        if (tone->phase > 2.0 * std::numbers::pi) tone->phase -= 2.0 * std::numbers::pi;
        for (uint32_t c = 0; c < channels; ++c)
            dst[i * channels + c] = v;
    }
    tone->graphFrame += frames;
    buf->datas[0].chunk->offset = 0;
    buf->datas[0].chunk->stride = int32_t(stride);
    buf->datas[0].chunk->size = frames * stride;
    pw_stream_queue_buffer(tone->raw, b);
}

void onToneState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* tone = static_cast<Tone*>(data);
    if (state == PW_STREAM_STATE_ERROR) say(std::string("error ") + (error ? error : ""));
    // An unlinked stream stays paused until someone links it by hand.
    const bool connected = state == PW_STREAM_STATE_STREAMING ||
                           (state == PW_STREAM_STATE_PAUSED && !tone->app->opt.autoconnect);
    if (connected && !tone->announced) {
        tone->announced = true;
        if (tone != tone->app->tones.front().get()) {
            say("second play=" + std::to_string(pw_stream_get_node_id(tone->stream.get())));
        }
        maybeReady(*tone->app);
    }
}

const pw_stream_events kToneEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onToneState;
    e.process = onToneProcess;
    return e;
}();

void onRecordProcess(void* data) {
    auto* app = static_cast<App*>(data);
    // The samples are not needed: holding the input open is what makes us a microphone user.
    if (pw_buffer* b = pw_stream_dequeue_buffer(app->recorderRaw)) {
        pw_stream_queue_buffer(app->recorderRaw, b);
    }
}

void onRecordState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* app = static_cast<App*>(data);
    if (state == PW_STREAM_STATE_ERROR) say(std::string("error ") + (error ? error : ""));
    if (state == PW_STREAM_STATE_STREAMING) {
        app->recorderStreaming = true;
        maybeReady(*app);
    }
}

const pw_stream_events kRecordEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onRecordState;
    e.process = onRecordProcess;
    return e;
}();

const char* positionName(uint32_t i) {
    static const char* names[] = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
    return i < 8 ? names[i] : "AUX0";
}

pw_properties* streamProps(App& app, const char* category, const char* mediaClass) {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             category, PW_KEY_MEDIA_ROLE, "Communication", nullptr);
    // Without an id the application is known by its program file's name alone.
    if (!app.opt.appId.empty()) {
        pw_properties_set(props, PW_KEY_APP_ID, app.opt.appId.c_str());
        pw_properties_set(props, PW_KEY_APP_NAME, app.opt.appName.value_or(app.opt.appId).c_str());
    }
    (void)mediaClass;
    if (!app.opt.autoconnect) pw_properties_set(props, PW_KEY_NODE_AUTOCONNECT, "false");
    // A call application asks the graph for a short cycle; the graph runs at the smallest ask.
    if (!app.opt.latency.empty())
        pw_properties_set(props, PW_KEY_NODE_LATENCY, app.opt.latency.c_str());
    return props;
}

bool addTone(App& app, double freq) {
    auto tone = std::make_unique<Tone>();
    tone->app = &app;
    tone->freq = freq;
    if (app.opt.echoDelayMs >= 0.0)
        tone->echo.emplace(tone->rate, app.opt.echoDelayMs, app.opt.echoLossDb);
    pw_properties* props = streamProps(app, "Playback", "Stream/Output/Audio");
    if (!app.opt.target.empty())
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, app.opt.target.c_str());
    if (!app.opt.nodeName.empty()) {
        std::string name = app.opt.nodeName;
        if (!app.tones.empty()) name += "-" + std::to_string(app.tones.size());
        pw_properties_set(props, PW_KEY_NODE_NAME, name.c_str());
    }
    std::string audioPos;
    for (uint32_t i = 0; i < app.opt.channels; ++i) {
        audioPos += (i ? "," : "") + std::string(positionName(i));
    }
    tone->stream.reset(pw_stream_new(app.core.get(), "tern-test-call playback", props));
    if (!tone->stream) return false;
    tone->raw = tone->stream.get();
    pw_stream_add_listener(tone->stream.get(), &tone->listener, &kToneEvents, tone.get());

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = tone->rate;
    info.channels = app.opt.channels;
    static const uint32_t positions[] = {
        SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
        SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR};
    if (app.opt.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        for (uint32_t i = 0; i < app.opt.channels && i < 8; ++i)
            info.position[i] = positions[i];
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS |
                                 (app.opt.autoconnect ? PW_STREAM_FLAG_AUTOCONNECT : 0));
    if (pw_stream_connect(tone->stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) <
        0) {
        return false;
    }
    app.tones.push_back(std::move(tone));
    return true;
}

bool addRecorder(App& app) {
    pw_properties* props = streamProps(app, "Capture", "Stream/Input/Audio");
    if (!app.opt.captureTarget.empty())
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, app.opt.captureTarget.c_str());
    app.recorder.reset(pw_stream_new(app.core.get(), "tern-test-call capture", props));
    if (!app.recorder) return false;
    app.recorderRaw = app.recorder.get();
    pw_stream_add_listener(app.recorder.get(), &app.recorderListener, &kRecordEvents, &app);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_AUTOCONNECT);
    return pw_stream_connect(app.recorder.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) >=
           0;
}

// Moving a stream is a request to the session manager through the "default" metadata.
void requestMove(App& app, const std::string& sink) {
    if (!app.metadata) {
        app.pendingMove = sink;
        return;
    }
    for (auto& tone : app.tones) {
        const uint32_t id = pw_stream_get_node_id(tone->stream.get());
        pw_metadata_set_property(reinterpret_cast<pw_metadata*>(app.metadata.get()), id,
                                 "target.object", "Spa:Id", sink.c_str());
        pw_metadata_set_property(reinterpret_cast<pw_metadata*>(app.metadata.get()), id,
                                 "target.node", nullptr, nullptr);
    }
    say("moved " + sink);
}

// Likewise for the capture stream: the call application switches its microphone.
void requestCapture(App& app, const std::string& source) {
    if (!app.metadata || !app.recorder) {
        app.pendingCapture = source;
        return;
    }
    const uint32_t id = pw_stream_get_node_id(app.recorder.get());
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(app.metadata.get()), id,
                             "target.object", "Spa:Id", source.c_str());
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(app.metadata.get()), id, "target.node",
                             nullptr, nullptr);
    say("capture " + source);
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
    auto* app = static_cast<App*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || app->metadata) return;
    const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    if (name == nullptr || std::strcmp(name, "default") != 0) return;
    app->metadata.reset(static_cast<pw_proxy*>(
        pw_registry_bind(reinterpret_cast<pw_registry*>(app->registry.get()), id,
                         PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
    if (!app->pendingMove.empty()) {
        std::string sink = std::move(app->pendingMove);
        app->pendingMove.clear();
        requestMove(*app, sink);
    }
    if (!app->pendingCapture.empty()) {
        std::string source = std::move(app->pendingCapture);
        app->pendingCapture.clear();
        requestCapture(*app, source);
    }
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onGlobal;
    return e;
}();

void runCommand(App& app, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") {
        pw_main_loop_quit(app.loop.get());
    } else if (cmd == "pause" || cmd == "resume") {
        for (auto& tone : app.tones)
            pw_stream_set_active(tone->stream.get(), cmd == "resume");
        say(cmd == "pause" ? "paused" : "resumed");
    } else if (cmd == "move") {
        std::string sink;
        in >> sink;
        requestMove(app, sink);
    } else if (cmd == "level") {
        double level = 0.0;
        in >> level;
        app.level.store(level, std::memory_order_relaxed);
        say("level " + std::to_string(level));
    } else if (cmd == "capture") {
        std::string source;
        in >> source;
        requestCapture(app, source);
    } else if (cmd == "talk") {
        for (auto& tone : app.tones)
            tone->talkAsked.store(true, std::memory_order_relaxed);
        say("talk");
    } else if (cmd == "click") {
        int64_t at = 0;
        in >> at;
        for (auto& tone : app.tones)
            tone->clickAtNs.store(at, std::memory_order_relaxed);
        say("click " + std::to_string(at));
    } else if (cmd == "second") {
        double freq = 0;
        in >> freq;
        if (!addTone(app, freq > 0 ? freq : 880.0)) say("error second");
    } else if (!cmd.empty()) {
        say("error unknown " + cmd);
    }
}

void onStdin(void* data, int fd, uint32_t mask) {
    auto* app = static_cast<App*>(data);
    char buf[256];
    ssize_t n = (mask & SPA_IO_IN) ? read(fd, buf, sizeof(buf)) : 0;
    if (n <= 0) {
        pw_main_loop_quit(app->loop.get());
        return;
    }
    app->input.append(buf, size_t(n));
    for (size_t nl; (nl = app->input.find('\n')) != std::string::npos;) {
        std::string line = app->input.substr(0, nl);
        app->input.erase(0, nl + 1);
        runCommand(*app, line);
    }
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--app-id") {
            o.appId = next();
        } else if (a == "--app-name") {
            o.appName = next();
        } else if (a == "--freq") {
            o.freq = std::stod(next());
        } else if (a == "--level") {
            o.level = std::stod(next());
        } else if (a == "--channels") {
            o.channels = uint32_t(std::stoul(next()));
        } else if (a == "--target") {
            o.target = next();
        } else if (a == "--capture-target") {
            o.captureTarget = next();
        } else if (a == "--node-name") {
            o.nodeName = next();
        } else if (a == "--no-record") {
            o.record = false;
        } else if (a == "--no-play") {
            o.play = false;
        } else if (a == "--no-stdin") {
            o.commands = false;
        } else if (a == "--no-autoconnect") {
            o.autoconnect = false;
        } else if (a == "--speech") {
            o.speech = true;
        } else if (a == "--speech-gain") {
            o.speechGain = std::atof(next().c_str());
        } else if (a == "--play-file") {
            std::ifstream in(next(), std::ios::binary);
            for (float v; in.read(reinterpret_cast<char*>(&v), sizeof(v));)
                o.file.push_back(std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f);
            if (o.file.empty()) return false;
        } else if (a == "--latency") {
            o.latency = next();
            if (o.latency.find('/') == std::string::npos) return false;
        } else if (a == "--talks") {
            o.talks = true;
        } else if (a == "--echo-of-speech") {
            const std::string v = next();
            const size_t comma = v.find(',');
            if (comma == std::string::npos) return false;
            o.echoDelayMs = std::stod(v.substr(0, comma));
            o.echoLossDb = std::stod(v.substr(comma + 1));
            if (o.echoDelayMs < 0.0) return false;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
    }
    return o.channels >= 1 && o.channels <= 8;
}

}  // namespace

int main(int argc, char** argv) {
    App app;
    if (!parse(argc, argv, app.opt)) return 2;
    app.level.store(app.opt.level);
    pw_init(&argc, &argv);
    app.loop.reset(pw_main_loop_new(nullptr));
    app.context.reset(pw_context_new(pw_main_loop_get_loop(app.loop.get()), nullptr, 0));
    app.core.reset(pw_context_connect(app.context.get(), nullptr, 0));
    if (!app.core) {
        say("error connect");
        return 1;
    }
    app.registry.reset(
        reinterpret_cast<pw_proxy*>(pw_core_get_registry(app.core.get(), PW_VERSION_REGISTRY, 0)));
    app.registry.listen(&kRegistryEvents, &app);
    if ((app.opt.play && !addTone(app, app.opt.freq)) || (app.opt.record && !addRecorder(app))) {
        say("error stream");
        return 1;
    }
    if (app.opt.commands) {
        app.stdinSource = pw_loop_add_io(pw_main_loop_get_loop(app.loop.get()), STDIN_FILENO,
                                         SPA_IO_IN | SPA_IO_HUP, false, onStdin, &app);
    }
    pw_main_loop_run(app.loop.get());
    say("bye");
    // Streams and proxies go before the core, the core before the context and loop.
    app.tones.clear();
    app.recorder.reset();
    app.metadata.reset();
    app.registry.reset();
    app.core.reset();
    app.context.reset();
    app.loop.reset();
    pw_deinit();
    return 0;
}
