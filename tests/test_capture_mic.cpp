// Microphone capture against the scripted input: start errors, the restart on configuration
// changes with its events, and stop racing a restart.
#include "capture/mic_capture.h"

#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/events.h"
#include "stream/stream_writer.h"
#include "tests/audio_test_util.h"
#include "tests/fakes/fake_audio_platform.h"

namespace tern {
namespace {

using testing::FakeAudioPlatform;

PcmFormat inputOf(uint32_t channels, double rate = 48000.0) {
    PcmFormat f;
    f.sampleRate = rate;
    f.channels = channels;
    f.interleaved = false;
    f.sampleType = SampleType::Float32;
    return f;
}

class MicCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setEventSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(Json::parse(line));
        });
    }
    void TearDown() override { setEventSinkForTesting(nullptr); }

    std::vector<Json> events() {
        std::lock_guard lock(mutex);
        return lines;
    }

    FakeAudioPlatform f;
    testing::ScratchDir dir;
    std::shared_ptr<StreamWriter> writer = std::make_shared<StreamWriter>("mic", dir.path());
    std::mutex mutex;
    std::vector<Json> lines;
};

// No usable input format is "no input device", and a failed start leaves no tap or observer.
TEST_F(MicCaptureTest, StartFailures) {
    struct Case {
        const char* name;
        PcmFormat format;
        std::string startError;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no channels", inputOf(0), "", "no input device"},
        {"zero rate", inputOf(2, 0.0), "", "no input device"},
        {"NaN rate", inputOf(2, std::nan("")), "", "no input device"},
        {"engine refuses", inputOf(2), "the input is busy", "the input is busy"},
    };
    for (const auto& c : cases) {
        FakeAudioPlatform g;
        g.input.setFormat(c.format);
        g.input.failStart(c.startError);
        try {
            MicCapture::start(g.platform, writer);
            ADD_FAILURE() << c.name << ": started";
        } catch (const MicError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
        }
        EXPECT_EQ(g.input.observerCount(), 0u) << c.name;
        EXPECT_FALSE(g.input.tapInstalled()) << c.name;
        EXPECT_FALSE(g.input.running()) << c.name;
    }
    EXPECT_TRUE(events().empty());
}

// The tap asks for 4096-frame buffers in the input's own format and feeds the writer.
TEST_F(MicCaptureTest, TapsTheInputInItsFormat) {
    f.input.setFormat(inputOf(3));
    auto mic = MicCapture::start(f.platform, writer);
    EXPECT_TRUE(f.input.running());
    EXPECT_EQ(f.input.tapBufferFrames(), 4096u);
    EXPECT_EQ(f.input.tapFormat().channels, 3u);
    PcmBuffer buffer(inputOf(3), 4096);
    buffer.setFrameLength(4096);
    EXPECT_TRUE(f.input.deliver(buffer));
    EXPECT_TRUE(writer->sinceLastMs(0.0).has_value());
    mic->stop();
}

// Every change restarts and reports the channel count, also when it did not change; a change
// that leaves no input reports mic_restart_failed and the next change recovers.
TEST_F(MicCaptureTest, ConfigurationChangesRestart) {
    f.input.setFormat(inputOf(2));
    auto mic = MicCapture::start(f.platform, writer);

    f.input.fireConfigurationChange();
    f.input.setFormat(inputOf(1));
    f.input.fireConfigurationChange();
    f.input.setFormat(inputOf(0));
    f.input.fireConfigurationChange();
    EXPECT_FALSE(f.input.running());
    f.input.setFormat(inputOf(3));
    f.input.fireConfigurationChange();
    EXPECT_TRUE(f.input.running());

    const auto ev = events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0], (Json{{"event", "mic_format_changed"}, {"channels", 2}}));
    EXPECT_EQ(ev[1], (Json{{"event", "mic_format_changed"}, {"channels", 1}}));
    EXPECT_EQ(
        ev[2],
        (Json{{"event", "error"}, {"code", "mic_restart_failed"}, {"message", "no input device"}}));
    EXPECT_EQ(ev[3], (Json{{"event", "mic_format_changed"}, {"channels", 3}}));
    mic->stop();
}

// A change that arrives while or after stop runs must never bring the capture back.
TEST_F(MicCaptureTest, StoppedCaptureNeverRestarts) {
    for (int i = 0; i < 200; ++i) {
        FakeAudioPlatform g;
        auto mic = MicCapture::start(g.platform, writer);
        std::thread changes([&] {
            for (int k = 0; k < 3; ++k)
                g.input.fireConfigurationChange();
        });
        mic->stop();
        changes.join();
        g.input.fireConfigurationChange();
        ASSERT_FALSE(g.input.running()) << "iteration " << i;
        ASSERT_FALSE(g.input.tapInstalled()) << "iteration " << i;
        ASSERT_EQ(g.input.observerCount(), 0u);
    }
}

}  // namespace
}  // namespace tern
