// A live room on the private session: PipeWire's filter-chain convolves what the speaker plays
// with an impulse response into the virtual microphone, so that the echo a recording hears is
// made from what the call really played, stalls and all.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/system/pw_session.h"

namespace tern::testing {

// A mono 32-bit float WAV file.
inline void writeFloatWav(const std::filesystem::path& file, const std::vector<float>& x,
                          uint32_t rate) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = uint32_t(x.size() * sizeof(float));
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(x.data()), std::streamsize(bytes));
}

inline bool pwLink(const std::string& from, const std::string& to) {
    int status = -1;
    shell("pw-link " + from + " " + to + " 2>&1", &status);
    return status == 0;
}

// The room as a PipeWire client of its own: "tern-room-in" takes the speaker's monitor,
// "tern-room-out" plays into the virtual microphone, both linked by hand. The process holds an
// input (the monitor), so a recording that follows microphone holders should name its call.
class LiveRoom {
  public:
    // `impulse` is at the graph's rate; its files are written into `dir`.
    LiveRoom(const std::filesystem::path& dir, const std::vector<float>& impulse,
             uint32_t rate = 48000) {
        writeFloatWav(dir / "room.wav", impulse, rate);
        std::ofstream(dir / "room.conf") << config(dir / "room.wav");
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"pipewire", "-c", (dir / "room.conf").string()},
            std::vector<std::string>{}, OutputPipe{.captureStderr = true});
        const bool up = eventually(
            [] {
                const std::string ports = shell("pw-link -io 2>/dev/null");
                return ports.find("tern-room-in:input_MONO") != std::string::npos &&
                       ports.find("tern-room-out:output_MONO") != std::string::npos;
            },
            std::chrono::seconds(10));
        ok_ = up && pwLink("tern-speaker:monitor_FL", "tern-room-in:input_MONO") &&
              pwLink("tern-room-out:output_MONO", "tern-mic:input_FL") &&
              pwLink("tern-room-out:output_MONO", "tern-mic:input_FR");
    }
    ~LiveRoom() {
        if (process_->pid() > 0) {
            kill(process_->pid(), SIGTERM);
            process_->waitExit(5.0);
        }
    }
    LiveRoom(const LiveRoom&) = delete;
    LiveRoom& operator=(const LiveRoom&) = delete;

    bool ok() const { return ok_; }
    std::string log() const { return process_->stderrText(); }

  private:
    static std::string config(const std::filesystem::path& impulse) {
        return R"(context.properties = { log.level = 2 }
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-filter-chain
      args = {
        node.description = "tern test room"
        media.name = "tern test room"
        filter.graph = {
          nodes = [
            { type = builtin name = room label = convolver
              config = { filename = ")" +
               impulse.string() + R"(" } }
          ]
        }
        audio.channels = 1
        audio.position = [ MONO ]
        capture.props = { node.name = "tern-room-in" node.autoconnect = false }
        playback.props = { node.name = "tern-room-out" node.autoconnect = false }
      }
    }
]
)";
    }

    std::unique_ptr<ChildProcess> process_;
    bool ok_ = false;
};

}  // namespace tern::testing
