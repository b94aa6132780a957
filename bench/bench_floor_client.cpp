// A do-nothing PipeWire client of ours with the recorder's two inputs, the anchor of
// `bench_recording wakeups`: what one graph cycle costs a client that takes a sink's monitor and
// a source and throws the samples away, in two forms.
//
//   bench_floor_client streams SINK SOURCE
// Two capture streams, as the recorder has them: the sink's monitor (planar float, stereo, at the
// graph's rate) and the source (planar float in its own channels); each is its own node, so the
// data thread is woken once per stream per cycle.
//
//   bench_floor_client filter SINK SOURCE
// One filter node with the input ports "call_FL", "call_FR" and "mic_N" (DSP ports: mono float at
// the graph's rate), linked by this client to the sink's monitor ports and the source's capture
// ports: one node, one wake-up per cycle, when both are in one driver's group.
//
// It prints "ready" once its nodes run and exits on SIGINT or SIGTERM.
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/dict.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Streams {
    pw_stream* stream = nullptr;
    spa_hook listener{};
};

void streamProcess(void* data) {
    auto* s = static_cast<Streams*>(data);
    if (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) pw_stream_queue_buffer(s->stream, b);
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = streamProcess;
    return e;
}();

struct Filter {
    pw_filter* filter = nullptr;
    spa_hook listener{};
    std::vector<void*> ports;
};

void filterProcess(void* data, spa_io_position* position) {
    auto* f = static_cast<Filter*>(data);
    const uint32_t frames = position ? position->clock.duration : 0;
    // What a real client would read: each port's buffer for this cycle.
    for (void* port : f->ports)
        (void)pw_filter_get_dsp_buffer(port, frames);
}

const pw_filter_events kFilterEvents = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = filterProcess;
    return e;
}();

pw_main_loop* mainLoop = nullptr;

void quit(void*, int) {
    pw_main_loop_quit(mainLoop);
}

pw_stream* connectStream(pw_core* core, const char* name, const char* target, bool monitor,
                         uint32_t channels, Streams& s) {
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_NODE_NAME, name, PW_KEY_TARGET_OBJECT, target, nullptr);
    if (monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    s.stream = pw_stream_new(core, name, props);
    pw_stream_add_listener(s.stream, &s.listener, &kStreamEvents, &s);
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.channels = channels;
    info.flags = channels == 2 ? 0 : SPA_AUDIO_FLAG_UNPOSITIONED;
    if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(s.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                      PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    return s.stream;
}

// The output ports of a node whose names begin with `prefix`, as pw-link lists them.
std::vector<std::string> outputPorts(const std::string& node, const std::string& prefix) {
    std::vector<std::string> ports;
    FILE* p = ::popen("pw-link -o", "r");
    if (!p) return ports;
    char line[512];
    const std::string want = node + ":" + prefix;
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        if (s.rfind(want, 0) == 0) ports.push_back(s);
    }
    ::pclose(p);
    return ports;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 ||
        (std::strcmp(argv[1], "streams") != 0 && std::strcmp(argv[1], "filter") != 0)) {
        std::fprintf(stderr, "usage: bench_floor_client streams|filter SINK SOURCE\n");
        return 2;
    }
    const bool filterMode = std::strcmp(argv[1], "filter") == 0;
    const std::string sink = argv[2], source = argv[3];
    pw_init(&argc, &argv);
    mainLoop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(mainLoop);
    pw_loop_add_signal(loop, SIGINT, quit, nullptr);
    pw_loop_add_signal(loop, SIGTERM, quit, nullptr);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (!core) {
        std::fprintf(stderr, "bench_floor_client: no audio server\n");
        return 1;
    }

    Streams call, mic;
    Filter filter;
    const std::vector<std::string> micPorts = outputPorts(source, "capture_");
    if (!filterMode) {
        connectStream(core, "tern-floor-call", sink.c_str(), true, 2, call);
        connectStream(core, "tern-floor-mic", source.c_str(), false,
                      uint32_t(micPorts.empty() ? 1 : micPorts.size()), mic);
    } else {
        filter.filter = pw_filter_new(
            core, "tern-floor",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, "tern-floor", nullptr));
        pw_filter_add_listener(filter.filter, &filter.listener, &kFilterEvents, &filter);
        std::vector<std::string> names = {"call_FL", "call_FR"};
        for (size_t i = 0; i < micPorts.size(); ++i)
            names.push_back("mic_" + std::to_string(i));
        for (const std::string& name : names) {
            filter.ports.push_back(pw_filter_add_port(
                filter.filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                  name.c_str(), nullptr),
                nullptr, 0));
        }
        pw_filter_connect(filter.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
    }
    // Let the nodes appear before they are linked.
    for (int i = 0; i < 20; ++i)
        pw_loop_iterate(loop, 50);
    if (filterMode) {
        const std::vector<std::string> monitor = outputPorts(sink, "monitor_");
        for (size_t i = 0; i < monitor.size() && i < 2; ++i) {
            const std::string cmd = "pw-link '" + monitor[i] + "' 'tern-floor:call_" +
                                    (i == 0 ? "FL" : "FR") + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "cannot link %s\n", cmd.c_str());
        }
        for (size_t i = 0; i < micPorts.size(); ++i) {
            const std::string cmd = "pw-link '" + micPorts[i] + "' 'tern-floor:mic_" +
                                    std::to_string(i) + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "cannot link %s\n", cmd.c_str());
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pw_main_loop_run(mainLoop);
    if (call.stream) pw_stream_destroy(call.stream);
    if (mic.stream) pw_stream_destroy(mic.stream);
    if (filter.filter) pw_filter_destroy(filter.filter);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(mainLoop);
    pw_deinit();
    return 0;
}
