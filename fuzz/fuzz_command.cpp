// Fuzzes the command path as the process runs it: the line reader over the raw input, the
// blank-line test and the dispatcher, against targets that record calls instead of recording,
// and the test backend's command and world rules without its graph thread.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/command_dispatch.h"
#include "app/line_reader.h"
#include "base/events.h"
#include "platform/permissions.h"
#include "platform/test_audio.h"
#include "platform/testaudio/test_world.h"

namespace tern {
namespace {

class Permissions final : public PermissionService {
  public:
    std::string micPermission() override { return "granted"; }
    std::string systemAudioPermission() override { return "granted"; }
    void requestMicAccess(std::function<void(bool)> done) override { done(true); }
};

class Recording final : public CommandTargets::Recording {
  public:
    void cutNow(std::function<void()> listed) override {
        if (listed) listed();
    }
    void stop(const std::string&) override {}
    bool pause() override { return !std::exchange(paused_, true); }
    bool resume() override { return std::exchange(paused_, false); }

  private:
    bool paused_ = false;
};

// Every start succeeds without touching the disk, except one that asks for a directory
// named "fail", which exercises the refusal path.
class Targets final : public CommandTargets {
  public:
    PermissionService& permissions() override { return permissions_; }
    std::unique_ptr<Recording> startRecording(const StartArgs& args) override {
        if (args.dir.filename() == "fail") throw std::runtime_error("cannot create directory");
        return std::make_unique<::tern::Recording>();
    }
    void setWatch(bool) override {}
    void requestSystemAudio() override {}
    [[noreturn]] void exitProcess() override { throw Quit(); }

    struct Quit {};

  private:
    Permissions permissions_;
};

// The test world's rules, applied to a world of its own for each input.
class WorldControl final : public TestAudioControl {
  public:
    TestActionResult apply(const TestAction& action) override {
        return testaudio::applyAction(world_, action);
    }

  private:
    testaudio::TestWorld world_ = testaudio::initialWorld();
};

}  // namespace
}  // namespace tern

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tern;
    static const bool quiet = [] {
        setEventSinkForTesting([](const std::string& line) {
            // Every answer must be one line of JSON.
            if (line.find('\n') != std::string::npos || !Json::accept(line)) __builtin_trap();
        });
        return true;
    }();
    (void)quiet;

    // The input reaches the reader through a descriptor, as stdin does; a small cap puts the
    // skipping of long lines within the fuzzer's reach.
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    Targets targets;
    WorldControl world;
    CommandDispatch dispatch(targets, &world);
    LineReader lines(fd, 4096);
    try {
        while (auto line = lines.next()) {
            if (line->tooLong || isBlankLine(line->text)) continue;
            dispatch.handle(line->text);
        }
        dispatch.endOfInput();
    } catch (const Targets::Quit&) {
    }
    close(fd);
    return 0;
}
