// Process entry: the command-line modes (help, version, process list, self-test, recovery), or
// command mode with the stdin reader, the sleep watch and the "ready" event.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <string>

#include "app/command_dispatch.h"
#include "app/command_line.h"
#include "app/line_reader.h"
#include "app/process_list.h"
#include "base/constants.h"
#include "base/events.h"
#include "capture/call_tap.h"
#include "platform/audio_hal.h"
#include "platform/audio_platform.h"
#include "platform/dispatch.h"
#include "platform/permissions.h"
#include "platform/sleep_notice.h"
#include "recording/export.h"
#include "recording/recorder.h"
#include "recording/recovery.h"
#include "selftest/selftest.h"
#include "watch/watcher.h"

namespace tern {
namespace {

// The real targets of the commands: recordings, the watch and the audio platform.
class ProcessTargets final : public CommandTargets {
  public:
    ProcessTargets(AudioPlatform& platform, SleepNotice& sleep)
        : platform_(platform), sleep_(sleep), watcher_(platform.hal) {}

    PermissionService& permissions() override { return platform_.permissions; }

    std::unique_ptr<Recording> startRecording(const StartArgs& a) override {
        auto recording = std::make_unique<RecorderRecording>(
            std::make_unique<Recorder>(a.dir, a.segmentSeconds, a.tapMode, a.apps, a.offsetMs,
                                       a.offsetMeasuredAtMs, a.echoCancel, a.live, a.ignored,
                                       platform_, systemTimerScheduler(), nullptr, a.mic),
            sleep_);
        return recording;
    }

    void setWatch(bool on) override { watcher_.set(on); }

    void requestSystemAudio() override {
        std::shared_ptr<CallTap> tap =
            CallTap::create(platform_, nullptr, "all", std::nullopt,
                            [](const std::string& code) { emitError(code, "system audio tap"); });
        runOnGlobalQueueAfter(1000.0, [tap] {
            if (tap) tap->stop();
            emit("system_audio_requested");
        });
    }

    // The parent always sees "ready", even when input ends before it was written.
    [[noreturn]] void exitProcess() override {
        readyWritten.wait();
        flushEvents();
        _exit(0);
    }

    std::latch readyWritten{1};

  private:
    // A recording holds the sleep delay lock for as long as it exists.
    class RecorderRecording final : public Recording {
      public:
        RecorderRecording(std::unique_ptr<Recorder> recorder, SleepNotice& sleep)
            : recorder_(std::move(recorder)), sleep_(sleep) {
            sleep_.holdDelay(true);
        }
        ~RecorderRecording() override { sleep_.holdDelay(false); }
        void cutNow(std::function<void()> listed) override { recorder_->cutNow(std::move(listed)); }
        void stop(const std::string& reason) override { recorder_->stop(reason); }
        bool pause() override { return recorder_->pause(); }
        bool resume() override { return recorder_->resume(); }

      private:
        std::unique_ptr<Recorder> recorder_;
        SleepNotice& sleep_;
    };

    AudioPlatform& platform_;
    SleepNotice& sleep_;
    Watcher watcher_;
};

// The signals that end the process the way end of input does: the parent quits, the session
// ends, or someone presses Ctrl-C or Ctrl-\ (which would otherwise leave a core full of audio).
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

// Descriptors 0, 1 and 2 that the parent left closed are opened on /dev/null before anything
// else is opened: an internal descriptor in their place would be read as our input or get our
// events. A closed input then reads as end of input.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free number, which is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// The process holds call audio in memory: no core dump may copy it to the disk, whatever the
// limit it inherited. A limit of 0 also holds for a core handler behind a pipe (it reads the
// limit); the process stays dumpable, so its owner can still inspect it.
void forbidCoreDumps() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

[[noreturn]] void commandMode() {
    // Blocked before any thread exists, so that every thread inherits the mask and the signals
    // reach only the watcher below, which stops the recording in order.
    const sigset_t stopSignals = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Process-wide state lives until _exit; nothing here is ever destroyed.
    static auto sleep = makeSleepNotice();
    static AudioBackend& backend = processAudioBackend();
    static ProcessTargets targets(backend.platform, *sleep);
    static CommandDispatch dispatch(targets, backend.test);
    static SerialQueue commands("tern-recorder.commands");
    static SerialQueue reader("tern-recorder.stdin");
    static SerialQueue signals("tern-recorder.signals");
    // A command that fails beyond its own error handling (memory or threads run out halfway)
    // gets an error, and the reading, end of input and the signals still work after it.
    static const auto runCommand = [](const Task& task) {
        try {
            commands.sync(task);
        } catch (const std::exception& e) {
            try {
                emitError("command_failed",
                          std::string("the command could not be carried out: ") + e.what());
            } catch (const std::exception&) {
                // Not even the error could be built: the process goes on serving.
            }
        }
    };

    signals.async([stopSignals] {
        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        // Further signals stay pending: the final cut is never cut short.
        runCommand([] { dispatch.terminationSignal(); });
        targets.exitProcess();
    });

    reader.async([] {
        // "ready" is the first line the parent reads: no answer may overtake it while the
        // permission it carries is still being read from the audio server.
        targets.readyWritten.wait();
        LineReader lines(STDIN_FILENO);
        while (auto line = lines.next()) {
            // A parent that never reads our answers gets its commands read no faster.
            waitForEventRoom();
            if (line->tooLong) {
                emitError("bad_command", "command line longer than " +
                                             std::to_string(MAX_COMMAND_LINE_BYTES) + " bytes");
                continue;
            }
            if (isBlankLine(line->text)) continue;
            runCommand([&] { dispatch.handle(line->text); });
        }
        runCommand([] { dispatch.endOfInput(); });
        targets.exitProcess();
    });

    Json ready{{"systemAudio", targets.permissions().systemAudioPermission()},
               {"version", PROTOCOL_VERSION}};
    // A parent's test can tell that it records generated audio, not the machine's.
    if (backend.test != nullptr) ready["audio"] = "test";
    emit("ready", std::move(ready));
    targets.readyWritten.count_down();

    // The main thread waits for the sleep notice; the cut is taken at once and the machine may
    // sleep once it is listed, while the command queue stays free for a stop.
    sleep->run([](SleepNotice::Release release) {
        commands.async([release = std::move(release)] { dispatch.beforeSleep(release); });
    });
    for (;;)
        pause();
}

// One "process" event per audio process, then one "source" event per microphone source; without
// an audio server an "error" and status 1.
[[noreturn]] void listMode() {
    AudioPlatform& platform = processAudioBackend().platform;
    auto rows = processList(platform.hal);
    if (!rows) {
        reportFailure("no_audio_server", "no audio server answers");
        flushEvents();
        _exit(1);
    }
    for (auto& row : *rows)
        emit("process", std::move(row));
    for (auto& row : sourceList(platform.input))
        emit("source", std::move(row));
    flushEvents();
    _exit(0);
}

// Recovery, with its failures on standard error too.
[[noreturn]] void recoverMode(const char* dir) {
    echoErrorsToStderr();
    const int status = recoverRecording(dir);
    flushEvents();
    _exit(status);
}

// Export, with its failures on standard error too; a command line it cannot use is an error.
[[noreturn]] void exportMode(int argc, char** argv) {
    echoErrorsToStderr();
    auto options = exportArguments(argc, argv);
    int status = 1;
    if (auto* problem = std::get_if<std::string>(&options)) {
        emitError("export_failed", *problem);
    } else {
        status = exportRecording(std::get<ExportOptions>(options));
    }
    flushEvents();
    _exit(status);
}

// The mode the command line asks for; none of them returns.
[[noreturn]] void runMode(int argc, char** argv) {
    switch (commandLineMode(argc, argv)) {
        case CommandLineMode::Help:
            std::fputs(usageText().c_str(), stdout);
            std::fflush(stdout);
            _exit(0);
        case CommandLineMode::Version:
            std::fputs(versionText(TERN_VERSION).c_str(), stdout);
            std::fflush(stdout);
            _exit(0);
        case CommandLineMode::List:
            listMode();
        case CommandLineMode::Recover:
            recoverMode(argv[2]);
        case CommandLineMode::Export:
            exportMode(argc, argv);
        case CommandLineMode::MissingDir:
            std::fputs(missingDirText(argv[1]).c_str(), stderr);
            _exit(2);
        case CommandLineMode::Selftest: {
            echoErrorsToStderr();
            std::error_code ec;
            auto dir = std::filesystem::absolute(argv[2], ec);
            selftest(ec ? std::filesystem::path(argv[2]) : dir);
        }
        case CommandLineMode::Command:
            break;
    }
    commandMode();
}

}  // namespace
}  // namespace tern

int main(int argc, char** argv) {
    tern::holdStandardDescriptors();
    tern::forbidCoreDumps();
    // Every thread would otherwise reserve an arena of 64 MiB of address space; a dozen threads
    // that allocate little do not need them, and a limited address space must not run out.
    mallopt(M_ARENA_MAX, 2);
    // Threads reserve 8 MiB of stack each by default, the audio server's threads in this process
    // included; none here needs that much, and a limited address space must not run out.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    pthread_attr_t threads;
    if (pthread_attr_init(&threads) == 0) {
        if (pthread_attr_setstacksize(&threads, 2u << 20) == 0) {
            (void)pthread_setattr_default_np(&threads);
        }
        pthread_attr_destroy(&threads);
    }
#endif
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A parent that closes our output must not kill a recording before its final cut.
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit fails the write (EFBIG), which the cut reports, instead of killing us.
    signal(SIGXFSZ, SIG_IGN);
    // Signals a desktop may send by mistake, or that nothing here uses, never end a recording.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
    try {
        tern::runMode(argc, argv);
    } catch (const std::exception& e) {
        // Out of memory, threads or descriptors before the process could serve: a clear end,
        // not an abort.
        try {
            tern::emitError("fatal", std::string("the recorder cannot run: ") + e.what());
            tern::flushEvents();
        } catch (const std::exception&) {
            // The event output could not start either: stderr still tells.
        }
        std::fprintf(stderr, "tern-recorder: cannot run: %s\n", e.what());
        _exit(1);
    }
}
