// Export of a real recording (a call with clicks, a pause between them) by the built binary:
// each click must sit in the exported file exactly where its segment's listed start and its
// place in the segment file put it, and the pause must be silence.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "tests/audio_test_util.h"
#include "tests/click.h"
#include "tests/recorder_process.h"
#include "tests/system/pw_session.h"
#include "tests/system/recording_fixture.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::RecorderProcess;
using testing::RecordingSystemTest;

class ExportSystemTest : public RecordingSystemTest {
  public:
    using RecordingSystemTest::readFor;
};

// Asks the call application for a click half a second from now and waits until it played.
void clickSoon(testing::ToneCall& app, RecorderProcess& rec) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t at = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + 500000000;
    app.send("click " + std::to_string(at));
    EXPECT_TRUE(app.waitFor("click"));
    ExportSystemTest::readFor(rec, 1.0);
}

// Catches an export whose placement differs from the segments' own (a decoder's padding kept,
// a segment placed by its arrival instead of its listed start, a rate converter's delay), or
// that fills a pause with anything but silence; also that ffmpeg reads both formats.
TEST_F(ExportSystemTest, ClicksSitWhereTheirSegmentsPutThem) {
    testing::ToneCall app;
    ASSERT_TRUE(app.waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 5).is_null());
    readFor(rec, 1.0);
    clickSoon(app, rec);
    rec.send(Json{{"cmd", "pause"}});
    ASSERT_TRUE(rec.waitFor("paused"));
    readFor(rec, 1.5);
    rec.send(Json{{"cmd", "resume"}});
    ASSERT_TRUE(rec.waitFor("resumed"));
    readFor(rec, 0.5);
    clickSoon(app, rec);
    rec.send(Json{{"cmd", "stop"}});
    ASSERT_FALSE(rec.untilStopped().empty());

    const Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    double zero = std::numeric_limits<double>::infinity();
    std::vector<Json> calls;
    for (const auto& s : doc["segments"]) {
        zero = std::min(zero, s["deviceStartMs"].get<double>());
        if (s["stream"] == "call") calls.push_back(s);
    }
    ASSERT_EQ(calls.size(), 2u) << doc.dump();
    const double pauseFrom = doc["pauses"][0]["fromMs"].get<double>();
    const double pauseTo = doc["pauses"][0]["toMs"].get<double>();

    // Each click's place on the time line at 24 kHz, from its segment file.
    std::vector<int64_t> clicks;
    for (const Json& s : calls) {
        const auto audio = readAudioFile(s["file"].get<std::string>()).channel0;
        const int64_t inFile = testing::findClick(audio, 24000.0, 0, int64_t(audio.size()));
        ASSERT_GE(inFile, 0);
        clicks.push_back(int64_t(s["deviceStartMs"].get<double>() - zero) * 24 + inFile);
    }

    for (const auto& [name, rate] : {std::pair<std::string, int>{"both.wav", 24000},
                                     std::pair<std::string, int>{"both.flac", 16000}}) {
        SCOPED_TRACE(name);
        const fs::path out = dir_ / name;
        int status = -1;
        const std::string said =
            testing::shell(std::string(TERN_RECORDER_BIN) + " export " + dir_.string() + " " +
                               out.string() + " --rate " + std::to_string(rate) + " 2>&1",
                           &status);
        ASSERT_EQ(status, 0) << said;
        EXPECT_NE(said.find("\"event\":\"exported\""), std::string::npos) << said;
        int readRate = 0;
        const auto channels = testing::ffmpegDecodeChannels(out, &readRate);
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(readRate, rate);
        for (const int64_t at24 : clicks) {
            // At 16 kHz a click between two samples may land on either.
            const int64_t want = at24 * rate / 24000;
            const int64_t found =
                testing::findClick(channels[0], rate, want - rate / 50, want + rate / 50);
            EXPECT_LE(std::abs(found - want), rate == 24000 ? 0 : 1) << at24;
        }
        // The pause, inside its bounds by the segments' rounding and the converter's ringing.
        const auto from = int64_t((pauseFrom - zero + 5.0) * rate / 1000.0);
        const auto to = int64_t((pauseTo - zero - 5.0) * rate / 1000.0);
        ASSERT_LT(from, to);
        for (const auto& channel : channels) {
            ASSERT_GE(int64_t(channel.size()), to);
            EXPECT_TRUE(std::all_of(channel.begin() + from, channel.begin() + to,
                                    [](float s) { return s == 0.0f; }));
        }
    }
}

}  // namespace
}  // namespace tern
