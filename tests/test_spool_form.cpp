// The spools' sample forms: the 16-bit small float's error bound and its round trip, and a
// spool of either form (the 32-bit one as earlier recorders wrote it, byte for byte) read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/constants.h"
#include "scratch_dir.h"
#include "stream/spool.h"
#include "stream/spool_sample.h"

namespace tern {
namespace {

using testing::ScratchDir;

// Catches a code that reads back as another code's value (a rounding or carry slip) and a
// negative zero that takes the mark of a non-finite sample.
TEST(SpoolHalf, EveryCodeReadsBackAsItself) {
    for (uint32_t code = 0; code <= 0xffff; ++code) {
        if (code == SPOOL_HALF_NOT_FINITE) continue;
        ASSERT_EQ(toSpoolHalf(fromSpoolHalf(static_cast<uint16_t>(code))), code) << code;
    }
    EXPECT_EQ(toSpoolHalf(-0.0f), 0u);
    EXPECT_EQ(fromSpoolHalf(SPOOL_HALF_NOT_FINITE), 0.0f);
}

// Catches an error larger than the bound the microphone's gain is figured against: 2^-12 of the
// sample, or 2^-26 below 2^-14; and samples past the range that are not held to it.
TEST(SpoolHalf, ErrorStaysWithinItsBound) {
    for (double db = -200.0; db <= 6.0; db += 0.01) {
        for (float sign : {1.0f, -1.0f}) {
            const float x = sign * static_cast<float>(std::pow(10.0, db / 20.0));
            const float y = throughSpoolHalf(x);
            if (std::fabs(x) >= SPOOL_HALF_MAX) {
                ASSERT_EQ(y, sign * SPOOL_HALF_MAX) << x;
                continue;
            }
            const float bound = std::max(std::fabs(x) * 0x1p-12f, 0x1p-26f);
            ASSERT_LE(std::fabs(y - x), bound) << x;
        }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf})
        EXPECT_EQ(toSpoolHalf(bad), SPOOL_HALF_NOT_FINITE);
    // The form keeps a non-finite sample so that its reader counts it.
    std::vector<float> block{0.5f, nan, 0.1f};
    roundToSpoolHalf(block);
    EXPECT_TRUE(std::isnan(block[1]));
    EXPECT_EQ(block[2], throughSpoolHalf(0.1f));
}

// Each form's bytes as they are on disk: the header, then the samples.
std::vector<unsigned char> spoolBytes(char version, const std::string& stream, int64_t index,
                                      double startMs, const std::vector<unsigned char>& body) {
    std::vector<unsigned char> out(SPOOL_HEADER_BYTES, 0);
    std::memcpy(out.data(), "TERNSPL", 7);
    out[7] = static_cast<unsigned char>(version);
    const int64_t period = 2;
    const double gapMs = 0.0;
    const uint32_t flags = 1;  // blocked
    std::memcpy(out.data() + 8, &index, 8);
    std::memcpy(out.data() + 16, &period, 8);
    std::memcpy(out.data() + 24, &startMs, 8);
    std::memcpy(out.data() + 32, &gapMs, 8);
    std::memcpy(out.data() + 40, &flags, 4);
    std::memcpy(out.data() + 48, stream.data(), stream.size());
    for (unsigned char b : body)
        out.push_back(b);
    return out;
}

template <typename T>
std::vector<unsigned char> bytesOf(const std::vector<T>& values) {
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

void writeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> readAll(const FileAt& file, uint64_t count, uint64_t* replaced = nullptr) {
    SpoolReader reader(file, count);
    std::vector<float> out(count + 3);
    size_t at = 0;
    while (size_t n = reader.read(std::span<float>(out).subspan(at)))
        at += n;
    out.resize(at);
    if (replaced) *replaced = reader.replaced();
    return out;
}

// Catches a reader that no longer reads the 32-bit spools earlier recorders left (written here
// byte for byte as they wrote them), or misreads the 16-bit ones: their count, header, samples,
// the mark of a non-finite sample, a partial sample at the end, and an encoded spool's header
// naming an encoder this recorder does not have.
TEST(SpoolForms, ReadBothFormsFromTheirBytes) {
    ScratchDir dir;
    const DirectoryRef d = Directory::open(dir.path());
    const std::vector<float> values{0.25f, -0.5f, 0.001f, std::numeric_limits<float>::quiet_NaN()};

    writeFile(dir.path() / ".mic-0003.spool", spoolBytes('1', "mic", 3, 1234.5, bytesOf(values)));
    const FileAt old{d, ".mic-0003.spool"};
    auto info = readSpoolInfo(old);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->header.form, SpoolForm::Float32);
    EXPECT_EQ(info->count, 4u);
    EXPECT_EQ(info->header.period, 2);
    EXPECT_EQ(info->header.startMs, 1234.5);
    EXPECT_TRUE(info->header.blocked);
    uint64_t replaced = 0;
    EXPECT_EQ(readAll(old, 4, &replaced), (std::vector<float>{0.25f, -0.5f, 0.001f, 0.0f}));
    EXPECT_EQ(replaced, 1u);

    std::vector<uint16_t> codes;
    for (float v : values)
        codes.push_back(toSpoolHalf(v));
    writeFile(dir.path() / ".mic-0004.spool", spoolBytes('2', "mic", 4, 99.0, bytesOf(codes)));
    const FileAt half{d, ".mic-0004.spool"};
    info = readSpoolInfo(half);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->header.form, SpoolForm::Half16);
    EXPECT_EQ(info->count, 4u);
    EXPECT_EQ(readAll(half, 4, &replaced),
              (std::vector<float>{0.25f, -0.5f, throughSpoolHalf(0.001f), 0.0f}));
    EXPECT_EQ(replaced, 1u);

    std::vector<unsigned char> odd = bytesOf(codes);
    odd.push_back(0);
    writeFile(dir.path() / ".mic-0005.spool", spoolBytes('2', "mic", 5, 99.0, odd));
    std::string problem;
    EXPECT_FALSE(readSpoolInfo(FileAt{d, ".mic-0005.spool"}, &problem));
    EXPECT_EQ(problem, "a partial sample at its end");
    writeFile(dir.path() / ".mic-0006.spool", spoolBytes('9', "mic", 6, 99.0, {0, 0}));
    EXPECT_FALSE(readSpoolInfo(FileAt{d, ".mic-0006.spool"}, &problem));
    EXPECT_EQ(problem, "a spool version this recorder does not read");
    std::vector<unsigned char> encoded = spoolBytes('3', "call", 7, 99.0, {});
    encoded[44] = 9;  // no encoder of ours
    writeFile(dir.path() / ".call-0007.spool", encoded);
    EXPECT_FALSE(readSpoolInfo(FileAt{d, ".call-0007.spool"}, &problem));
    EXPECT_EQ(problem, "an encoder this recorder does not know");
}

// Catches a writer that loses the form of a spool it goes on with (16-bit samples appended as
// 32-bit ones would shift every later sample) or rounds what it writes otherwise than the
// segment's levels saw.
TEST(SpoolForms, WriterKeepsTheFormOfTheSpoolItGoesOnWith) {
    ScratchDir dir;
    const FileAt file{Directory::open(dir.path()), ".mic-0000.spool"};
    SpoolHeader header;
    header.stream = "mic";
    header.form = SpoolForm::Half16;
    const std::vector<float> first{0.1f, 0.2f, 0.3f};
    {
        SpoolWriter writer(file, header);
        ASSERT_TRUE(writer.ok());
        EXPECT_EQ(writer.append(first), 3u);
    }
    header.form = SpoolForm::Float32;  // ignored: the file says
    {
        SpoolWriter writer(file, header, 2);
        ASSERT_TRUE(writer.ok());
        EXPECT_EQ(writer.form(), SpoolForm::Half16);
        EXPECT_EQ(writer.append(std::vector<float>{0.7f}), 1u);
    }
    EXPECT_EQ(std::filesystem::file_size(file.path()), SPOOL_HEADER_BYTES + 3 * 2);
    EXPECT_EQ(readAll(file, 3), (std::vector<float>{throughSpoolHalf(0.1f), throughSpoolHalf(0.2f),
                                                    throughSpoolHalf(0.7f)}));
}

}  // namespace
}  // namespace tern
