// The sample gate: which samples of a span the seal, a pause, its cut and a resume let in.
#include "stream/sample_gate.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tern {
namespace {

// A span of 240 samples (10 ms at 24 kHz) from 990 to 1000 ms.
constexpr size_t kCount = 240;
constexpr double kEndMs = 1000.0;

struct GateCase {
    const char* name;
    std::optional<double> seal;
    std::optional<double> pause;
    bool shut;
    std::optional<double> reopen;  // after the pause and the shut
    size_t head;
    size_t tail;
};

class SampleGateEdges : public ::testing::TestWithParam<GateCase> {};

// Catches an off-by-one at either edge (a sample that ends on the seal is in; one that starts
// before the reopening is out), a resume that lifts the seal, and a shut gate letting late
// samples in.
TEST_P(SampleGateEdges, CutsTheSpanWhereTheGateCloses) {
    const GateCase& c = GetParam();
    SampleGate gate;
    if (c.seal) gate.seal(*c.seal);
    if (c.pause) gate.pause(*c.pause);
    if (c.shut) gate.shut();
    if (c.reopen) gate.reopen(*c.reopen);
    const SampleGate::Outside out = gate.outside(kCount, kEndMs);
    EXPECT_EQ(out.head, c.head);
    EXPECT_EQ(out.tail, c.tail);

    std::vector<float> samples(kCount, 0.5f);
    double atMs = kEndMs;
    const std::span<const float> kept = gate.inGate(samples, atMs);
    EXPECT_EQ(kept.size(), kCount - c.head - c.tail);
    if (!kept.empty()) {
        EXPECT_EQ(kept.data(), samples.data() + c.head);
        EXPECT_DOUBLE_EQ(atMs, kEndMs - 1000.0 * static_cast<double>(c.tail) / 24000.0);
    }
    EXPECT_EQ(gate.shutsOut(kEndMs - 10.0, kEndMs), kept.empty());
}

INSTANTIATE_TEST_SUITE_P(
    SampleGate, SampleGateEdges,
    ::testing::Values(GateCase{"Open", {}, {}, false, {}, 0, 0},
                      GateCase{"SealAtTheEnd", 1000.0, {}, false, {}, 0, 0},
                      GateCase{"SealInside", 995.0, {}, false, {}, 0, 120},
                      GateCase{"SealBefore", 980.0, {}, false, {}, 0, kCount},
                      GateCase{"PauseInside", {}, 992.0, false, {}, 0, 192},
                      GateCase{"ShutByItsCut", {}, 992.0, true, {}, 48, 192},
                      GateCase{"ReopenedInside", {}, 992.0, true, 996.0, 144, 0},
                      GateCase{"ReopenedBefore", {}, 992.0, true, 900.0, 0, 0},
                      GateCase{"ReopenedSealStillHolds", 995.0, 992.0, true, 990.0, 0, 120}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches a second seal that moves the stop later and lets samples back in.
TEST(SampleGate, ASealOnlyMovesEarlier) {
    SampleGate gate;
    gate.seal(995.0);
    gate.seal(998.0);
    EXPECT_EQ(gate.outside(kCount, kEndMs).tail, 120u);
    gate.seal(992.0);
    EXPECT_EQ(gate.outside(kCount, kEndMs).tail, 192u);
    EXPECT_TRUE(gate.shutsOut(992.0, 1000.0));
    EXPECT_FALSE(gate.shutsOut(991.0, 1000.0));
}

}  // namespace
}  // namespace tern
