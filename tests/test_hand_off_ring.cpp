// The hand-off ring: order across wrap-around, and drops counted and handed over in place.
#include "stream/hand_off_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace tern {
namespace {

struct Drained {
    HandOffChunk chunk;
    std::vector<float> samples;
};

std::vector<Drained> drainAll(HandOffRing& ring) {
    std::vector<Drained> out;
    ring.drain([&](const HandOffChunk& c, std::span<const float> s) {
        out.push_back({c, std::vector<float>(s.begin(), s.end())});
    });
    return out;
}

std::vector<float> ramp(size_t n, float from) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

struct WrapCase {
    const char* name;
    std::vector<size_t> sizes;  // pushed between drains, in turn
    size_t perDrain;            // buffers pushed before each drain
};

class HandOffRingWrap : public ::testing::TestWithParam<WrapCase> {};

// Catches samples reordered, torn or lost where a buffer wraps past the ring's end, and a
// chunk's time or clock flag lost on the way through.
TEST_P(HandOffRingWrap, HandsEveryBufferOverWholeAndInOrder) {
    const WrapCase& c = GetParam();
    HandOffRing ring(16, 4);
    float next = 0.0f;
    double atMs = 0.0;
    for (size_t round = 0; round < 12; ++round) {
        std::vector<std::vector<float>> pushed;
        for (size_t i = 0; i < c.perDrain; ++i) {
            const size_t n = c.sizes[(round * c.perDrain + i) % c.sizes.size()];
            pushed.push_back(ramp(n, next));
            next += static_cast<float>(n);
            atMs += 1.0;
            ASSERT_TRUE(ring.push(pushed.back(), atMs, i % 2 == 0));
        }
        const std::vector<Drained> out = drainAll(ring);
        ASSERT_EQ(out.size(), pushed.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].samples, pushed[i]) << "round " << round << " buffer " << i;
            EXPECT_EQ(out[i].chunk.dropped, 0u);
            EXPECT_EQ(out[i].chunk.clocked, i % 2 == 0);
            EXPECT_EQ(out[i].chunk.atMs, atMs - static_cast<double>(out.size() - 1 - i));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HandOffRing, HandOffRingWrap,
                         ::testing::Values(WrapCase{"OddSizesOneAtATime", {5, 7, 3}, 1},
                                           WrapCase{"FillsTheRingExactly", {16}, 1},
                                           WrapCase{"SeveralPerDrain", {3, 6, 5, 2}, 3},
                                           WrapCase{"EveryChunkRecordUsed", {4}, 4}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches a full ring that blocks, overwrites unread samples, or loses the length, time or
// timing of what it drops: each drop gets a record of its own, in its place between the buffers.
TEST(HandOffRing, ASampleRingFullDropIsRecordedInPlace) {
    HandOffRing ring(8, 8);
    EXPECT_TRUE(ring.push(ramp(6, 0.0f), 10.0, true));
    EXPECT_FALSE(ring.push(ramp(4, 100.0f), 20.0, true));
    EXPECT_TRUE(ring.push(ramp(2, 6.0f), 40.0, false));
    const std::vector<Drained> out = drainAll(ring);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].samples, ramp(6, 0.0f));
    EXPECT_EQ(out[0].chunk.dropped, 0u);
    EXPECT_EQ(out[1].chunk.count, 0u);
    EXPECT_EQ(out[1].chunk.dropped, 4u);
    EXPECT_EQ(out[1].chunk.droppedAtMs, 20.0);
    EXPECT_TRUE(out[1].chunk.droppedClocked);
    EXPECT_EQ(out[2].samples, ramp(2, 6.0f));
    EXPECT_EQ(out[2].chunk.dropped, 0u);
    EXPECT_EQ(out[2].chunk.atMs, 40.0);
    EXPECT_FALSE(out[2].chunk.clocked);
    // Drained, the ring takes a full load again.
    EXPECT_TRUE(ring.push(ramp(8, 0.0f), 50.0, false));
    EXPECT_EQ(drainAll(ring).at(0).samples, ramp(8, 0.0f));
}

// Catches a drop lost when no chunk record is free even though the samples would fit: it waits
// for the next record, where the next buffer carries it, with the last dropped one's time.
TEST(HandOffRing, AChunkRecordFullDropWaitsForTheNextRecord) {
    HandOffRing ring(64, 2);
    EXPECT_TRUE(ring.push(ramp(3, 0.0f), 1.0, false));
    EXPECT_TRUE(ring.push(ramp(3, 3.0f), 2.0, false));
    EXPECT_FALSE(ring.push(ramp(5, 50.0f), 3.0, false));
    EXPECT_EQ(drainAll(ring).size(), 2u);
    EXPECT_TRUE(ring.push(ramp(60, 0.0f), 4.0, false));
    EXPECT_FALSE(ring.push(ramp(10, 0.0f), 5.0, false));
    const std::vector<Drained> out = drainAll(ring);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].chunk.dropped, 5u);
    EXPECT_EQ(out[0].chunk.droppedAtMs, 3.0);
    EXPECT_FALSE(out[0].chunk.droppedClocked);
    EXPECT_EQ(out[0].samples.size(), 60u);
    EXPECT_EQ(out[1].chunk.count, 0u);
    EXPECT_EQ(out[1].chunk.dropped, 10u);
    EXPECT_EQ(out[1].chunk.droppedAtMs, 5.0);
}

// Catches a cursor published before its samples are written (the consumer would read stale
// slots): a producer thread and a draining consumer see every sample that was not dropped, in
// order, and the drops account for the rest. The thread sanitizer runs it too.
TEST(HandOffRing, AProducerThreadAndAConsumerAgreeOnEverySample) {
    HandOffRing ring(256, 16);
    constexpr size_t kBuffers = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        float next = 0.0f;
        for (size_t i = 0; i < kBuffers; ++i) {
            const size_t n = 1 + i % 37;
            ring.push(ramp(n, next), static_cast<double>(i), false);
            next += static_cast<float>(n);
        }
        done.store(true, std::memory_order_release);
    });
    float expected = 0.0f;
    uint64_t dropped = 0;
    bool inOrder = true;
    auto consume = [&](const HandOffChunk& c, std::span<const float> samples) {
        expected += static_cast<float>(c.dropped);
        dropped += c.dropped;
        for (float v : samples) {
            inOrder = inOrder && v == expected;
            expected += 1.0f;
        }
    };
    while (!done.load(std::memory_order_acquire))
        ring.drain(consume);
    producer.join();
    ring.drain(consume);
    EXPECT_TRUE(inOrder);
    // Whatever the last pushes dropped waits for a record that never comes.
    uint64_t total = 0;
    for (size_t i = 0; i < kBuffers; ++i)
        total += 1 + i % 37;
    EXPECT_LE(static_cast<uint64_t>(expected), total);
    EXPECT_GT(static_cast<uint64_t>(expected) - dropped, 0u);
}

}  // namespace
}  // namespace tern
