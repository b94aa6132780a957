// A long file encoded in two halves at once and spliced: it must decode as a one-piece encode
// does, with nothing to hear or measure where the halves meet.
#include "platform/aac_halves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/private_file.h"
#include "scratch_dir.h"
#include "speech_echo.h"
#include "stream/segment_encoder.h"

namespace tern {
namespace {

using testing::ScratchDir;

constexpr int64_t kFrame = 1024;

// Speech-like tones with a little broadband noise, so that every band has something to code.
std::vector<float> speechWithNoise(size_t count) {
    std::vector<float> out(count);
    uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.01f;
        out[i] =
            static_cast<float>(1.5 * testing::speechSample(static_cast<int64_t>(i), 24000)) + noise;
    }
    return out;
}

SampleCursorFactory cursorsOver(const std::vector<float>& samples) {
    return [&samples](uint64_t from) -> SampleCursor {
        auto at = std::make_shared<size_t>(from);
        return [&samples, at](std::span<float> out) {
            const size_t n = std::min(out.size(), samples.size() - *at);
            std::copy_n(samples.begin() + static_cast<ptrdiff_t>(*at), n, out.begin());
            *at += n;
            return n;
        };
    };
}

// The largest error of the decoded samples against the input over [from, to).
double maxError(const std::vector<float>& decoded, const std::vector<float>& input, int64_t from,
                int64_t to) {
    double worst = 0.0;
    for (int64_t j = std::max<int64_t>(from, 0); j < to; ++j)
        worst = std::max(worst, std::abs(double(decoded[j]) - double(input[j])));
    return worst;
}

struct HalvesCase {
    const char* name;
    double seconds;  // places the splice elsewhere in the speech's rhythm
};

class AacHalves : public ::testing::TestWithParam<HalvesCase> {};

// Catches halves spliced a frame off (a repeated or missing frame shifts everything after the
// splice), a second half whose encoder had not caught up with the first (a click: the error at
// the splice above the file's worst elsewhere), a last packet not cut to the real end, and a
// bit budget that the second half's fresh rate control overspends.
TEST_P(AacHalves, DecodesLikeAOnePieceEncodeWithoutAStepAtTheSplice) {
    ScratchDir dir;
    const auto directory = Directory::open(dir.path());
    const std::vector<float> input =
        speechWithNoise(static_cast<size_t>(GetParam().seconds * 24000.0));
    const AacFileSettings settings = segmentFileSettings(AacEncoder::NativeSteady);

    auto whole = openAacFileForWriting(FileAt{directory, "whole.m4a"}, settings);
    whole->write(input);
    whole->close();
    SerialQueue aside("test.aside");
    const uint64_t payload = writeAacFileInHalves(FileAt{directory, "halves.m4a"}, settings,
                                                  input.size(), cursorsOver(input), aside);
    EXPECT_NEAR(double(payload), double(whole->payloadBytes()), 0.02 * whole->payloadBytes());

    const std::vector<float> a = readAudioFile(dir.path() / "whole.m4a").channel0;
    const std::vector<float> b = readAudioFile(dir.path() / "halves.m4a").channel0;
    ASSERT_EQ(b.size(), a.size());
    ASSERT_GE(a.size(), input.size());
    const int64_t splice = static_cast<int64_t>(input.size()) / kFrame / 2 * kFrame;
    // Up to the frame before the splice, the first half is the one-piece encode itself.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + splice - kFrame, b.begin()));

    const double nearSplice = maxError(b, input, splice - 2 * kFrame, splice + 2 * kFrame);
    double elsewhere = 0.0;
    for (int64_t w = 2 * kFrame; w + 4 * kFrame <= int64_t(input.size()) - 2 * kFrame;
         w += 4 * kFrame) {
        if (std::abs(w - splice) > 8 * kFrame)
            elsewhere = std::max(elsewhere, maxError(b, input, w, w + 4 * kFrame));
    }
    EXPECT_LE(nearSplice, elsewhere);
    // And no worse there than the one-piece encode at the same place, within coding noise.
    EXPECT_LE(nearSplice, 1.25 * maxError(a, input, splice - 2 * kFrame, splice + 2 * kFrame));
}

INSTANTIATE_TEST_SUITE_P(Encode, AacHalves,
                         ::testing::Values(HalvesCase{"Twenty", 20.0},
                                           HalvesCase{"MidFrameEnd", 23.7},
                                           HalvesCase{"ThirtyOne", 31.3}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches a failed second half that leaves a file under the name, or returns while the other
// queue still reads the caller's samples.
TEST(AacHalvesFailure, ASecondHalfThatCannotReadLeavesNoFile) {
    ScratchDir dir;
    const std::vector<float> input = speechWithNoise(12 * 24000);
    SerialQueue aside("test.aside");
    const SampleCursorFactory plain = cursorsOver(input);
    const SampleCursorFactory failing = [&plain](uint64_t from) -> SampleCursor {
        if (from > 0) throw std::runtime_error("the spool is gone");
        return plain(from);
    };
    EXPECT_ANY_THROW(writeAacFileInHalves(FileAt{Directory::open(dir.path()), "f.m4a"},
                                          segmentFileSettings(AacEncoder::NativeSteady),
                                          input.size(), failing, aside));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace tern
