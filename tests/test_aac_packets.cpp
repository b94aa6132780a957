// Segment files written from frames kept elsewhere: the same bytes as the file writer makes from
// the samples, and frames decoded back to the samples they hold.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "platform/audio_file.h"
#include "platform/private_file.h"
#include "stream/segment_encoder.h"

namespace tern {
namespace {

using testing::ScratchDir;

std::vector<float> voiceLike(size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        out[i] = static_cast<float>(envelope * (0.2 * std::sin(2 * M_PI * 220 * t) +
                                                0.05 * std::sin(2 * M_PI * 1870 * t + 0.3)));
    }
    return out;
}

std::vector<AacPacket> packetsOf(const std::vector<float>& samples, const AacFileSettings& s) {
    std::vector<AacPacket> packets;
    auto encoder = openAacPacketEncoder(s);
    const AacPacketSink keep = [&](std::span<const uint8_t> data, int64_t pts) {
        packets.push_back(AacPacket{std::vector<uint8_t>(data.begin(), data.end()), pts});
    };
    // In uneven pieces, as a spool's flushes hand them over.
    for (size_t at = 0; at < samples.size(); at += 777) {
        const size_t n = std::min<size_t>(777, samples.size() - at);
        encoder->write(std::span<const float>(samples).subspan(at, n), keep);
    }
    encoder->finish(keep);
    return packets;
}

struct IdentityCase {
    const char* name;
    AacEncoder encoder;
    size_t samples;
};

class AacPackets : public ::testing::TestWithParam<IdentityCase> {};

// Catches a file written from kept frames that differs in any byte from the one the writer makes
// from the samples (its digest, then, is not the one a live cut lists): the frames' order,
// times, the last frame's length, the container's own fields.
TEST_P(AacPackets, FileFromFramesIsTheWritersByteForByte) {
    const IdentityCase& c = GetParam();
    ScratchDir dir;
    const DirectoryRef d = Directory::open(dir.path());
    const AacFileSettings settings = segmentFileSettings(c.encoder);
    const std::vector<float> samples = voiceLike(c.samples);
    {
        auto writer = openAacFileForWriting(FileAt{d, "a.m4a"}, settings);
        writer->write(samples);
        writer->close();
    }
    const std::vector<AacPacket> packets = packetsOf(samples, settings);
    size_t next = 0;
    const uint64_t payload =
        writeAacFileFromPackets(FileAt{d, "b.m4a"}, settings, samples.size(), [&](AacPacket& p) {
            if (next == packets.size()) return false;
            p = packets[next++];
            return true;
        });
    EXPECT_GT(payload, 0u);
    EXPECT_EQ(readFileBytes(dir.path() / "a.m4a"), readFileBytes(dir.path() / "b.m4a"));
}

INSTANTIATE_TEST_SUITE_P(
    AacPackets, AacPackets,
    ::testing::Values(IdentityCase{"SteadyUneven", AacEncoder::NativeSteady, 24000 * 5 + 333},
                      IdentityCase{"SteadyWholeFrames", AacEncoder::NativeSteady, 1024 * 40},
                      IdentityCase{"SteadyShort", AacEncoder::NativeSteady, 100},
                      IdentityCase{"FastUneven", AacEncoder::NativeFast, 24000 * 3 + 5}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches frames decoded off by the encoder's look-ahead, or frames that do not stand for their
// own samples once decoded: what a recovery takes from the frames of a killed spool before its
// raw tail.
TEST(AacPacketDecoder, FirstFramesDecodeToTheirSamples) {
    const AacFileSettings settings = segmentFileSettings(AacEncoder::NativeSteady);
    const std::vector<float> samples = voiceLike(24000 * 2);
    const std::vector<AacPacket> packets = packetsOf(samples, settings);
    const size_t kept = 20;
    auto decoder = openAacPacketDecoder(settings);
    std::vector<float> decoded;
    for (size_t i = 0; i < kept; ++i)
        decoder->decode(packets[i].data, decoded);
    // Each frame completes its own 1024 samples: the look-ahead is the only delay.
    ASSERT_EQ(static_cast<int64_t>(decoded.size()), packets[kept - 1].pts + 1024);
    for (size_t from = 0; from < decoded.size(); from += 1024) {
        double error = 0.0;
        double power = 0.0;
        for (size_t i = from; i < from + 1024; ++i) {
            error += std::pow(decoded[i] - samples[i], 2);
            power += std::pow(samples[i], 2);
        }
        EXPECT_GT(10 * std::log10(power / error), 40.0) << from;
    }
}

}  // namespace
}  // namespace tern
