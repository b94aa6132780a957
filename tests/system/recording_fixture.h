// The fixture of the recording system tests: one private PipeWire session per suite, a scratch
// directory per test, and the built recorder started on it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/recorder_process.h"
#include "tests/system/pw_session.h"

namespace tern::testing {

inline const std::filesystem::path kCallAppFile =
    std::filesystem::path(TERN_BINARY_DIR) / "tests" / "tern_test_call_app";
inline constexpr const char* kCallBundle = "org.tern.testcall";

// The call: the test call application holding the virtual microphone and playing a tone.
class ToneCall : public CallApp {
  public:
    explicit ToneCall(double freq = 440.0)
        : CallApp({"--app-id", kCallBundle, "--freq", std::to_string(freq), "--level", "0.25"}) {}
    bool waitFor(const std::string& prefix) { return waitLine(prefix).has_value(); }
};

class RecordingSystemTest : public ::testing::Test {
  protected:
    using Json = nlohmann::json;
    using Clock = std::chrono::steady_clock;

    static void SetUpTestSuite() {
        if (std::filesystem::exists(kCallAppFile)) session_ = std::make_unique<PipeWireSession>();
    }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kCallAppFile)) << "build tern_test_call_app first";
        ASSERT_TRUE(session_ && session_->ok()) << "the private session did not start:\n"
                                                << (session_ ? session_->error() : "");
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tern-sysrec-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    Json startCommand(double segmentSeconds) { return startCommand(segmentSeconds, dir_); }
    static Json startCommand(double segmentSeconds, const std::filesystem::path& dir) {
        return Json{{"cmd", "start"}, {"dir", dir.string()}, {"segmentSeconds", segmentSeconds}};
    }

    // A recorder that has answered "started" for a recording of `dir_`; its "started" event.
    // `options` go into the start command as they are (a "dir" of its own among them).
    Json startRecording(RecorderProcess& rec, double segmentSeconds,
                        const Json& options = Json::object()) {
        EXPECT_TRUE(rec.waitFor("ready"));
        Json command = startCommand(segmentSeconds);
        command.update(options);
        rec.send(command);
        auto started = rec.waitFor("started");
        EXPECT_TRUE(started);
        return started ? *started : Json();
    }

    // Reads (and drops) the recorder's events for a while.
    static void readFor(RecorderProcess& rec, double seconds) {
        const auto t0 = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds)
            rec.readEvent(0.05);
    }

    static inline std::unique_ptr<PipeWireSession> session_;
    std::filesystem::path dir_;
};

}  // namespace tern::testing
