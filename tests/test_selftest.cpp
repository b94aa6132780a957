// The self-test mode as the parent runs it: the built binary, its event lines and exit status.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_test_util.h"

namespace tern {
namespace {

using nlohmann::json;
using testing::ScratchDir;

struct SelftestRun {
    int status = -1;
    std::vector<json> events;
    std::string err;
};

SelftestRun runSelftest(const std::filesystem::path& dir, const std::filesystem::path& errFile) {
    auto r =
        testing::runCommand(std::string(TERN_RECORDER_BIN) + " selftest " + testing::quoted(dir) +
                            " </dev/null 2>" + testing::quoted(errFile));
    SelftestRun run;
    run.status = r.status;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        run.events.push_back(json::parse(r.out.substr(at, end - at)));
        at = end + 1;
    }
    std::ifstream in(errFile);
    run.err.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

// Catches any step of the chain going wrong on known signals: down-mix and conversion
// (durations, call level), gain (case 0), the speech-dynamics test (case 2), silence (case 1),
// encoding and read-back (digests, decoded levels), gap filling, and the quiet-mic rule.
TEST(Selftest, ReportsTheFiguresThatFollowFromItsSignals) {
    ScratchDir scratch;
    const auto dir = scratch.path() / "nested" / "out";
    SelftestRun run = runSelftest(dir, scratch.path() / "stderr");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << "the recorder speaks only in events";
    ASSERT_EQ(run.events.size(), 1u);
    const json& e = run.events[0];
    EXPECT_EQ(e["event"], "selftest");
    EXPECT_EQ(e["version"], 1);
    EXPECT_NEAR(e["gap"]["gapMs"].get<double>(), 2000, 5);
    EXPECT_NEAR(e["gap"]["durationMs"].get<double>(), 4000, 5);

    const json& rows = e["segments"];
    ASSERT_EQ(rows.size(), 6u);
    struct Expect {
        const char* stream;
        int index;
        double levelDb;
        double gainDb;
        double decodedDb;
        bool micQuiet;
    };
    const Expect expected[] = {
        {"mic", 0, -60, 35, -28, true},  {"call", 0, -20, 0, -20, false},
        {"mic", 1, -120, 0, -120, true}, {"call", 1, -20, 0, -20, false},
        {"mic", 2, -48, 0, -48, false},  {"call", 2, -20, 0, -20, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const json& r = rows[i];
        const Expect& x = expected[i];
        EXPECT_EQ(r["stream"], x.stream);
        EXPECT_EQ(r["index"], x.index);
        EXPECT_NEAR(r["durationMs"].get<double>(), 3000, 10);
        EXPECT_GT(r["bytes"].get<int64_t>(), 0);
        EXPECT_EQ(r["shaMatches"], true);
        EXPECT_NEAR(r["levelDb"].get<double>(), x.levelDb, 0.5);
        EXPECT_NEAR(r["gainDb"].get<double>(), x.gainDb, 0.1);
        EXPECT_NEAR(r["decodedRmsDb"].get<double>(), x.decodedDb, 1.0);
        EXPECT_EQ(r["micQuiet"], x.micQuiet);
        const std::string name = std::string(x.stream) + "-000" + std::to_string(x.index) + ".m4a";
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "gap-0000.m4a"));
}

// Catches a crash, a non-zero status, or missing failure events when nothing can be written.
TEST(Selftest, UnwritableDirectoryGivesSevenFailuresAndAnEmptyReport) {
    ScratchDir scratch;
    // Beneath a regular file nothing can be created, whatever the user's rights.
    const auto blocker = scratch.path() / "file";
    std::ofstream(blocker) << "x";
    SelftestRun run = runSelftest(blocker / "out", scratch.path() / "stderr");
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.events.size(), 8u);
    std::vector<std::string> prefixes;
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(run.events[i]["event"], "error");
        EXPECT_EQ(run.events[i]["code"], "encode_failed");
        const std::string m = run.events[i]["message"];
        prefixes.push_back(m.substr(0, m.find(':')));
    }
    const std::vector<std::string> order = {"call segment 0", "mic segment 0",  "call segment 0",
                                            "mic segment 0",  "call segment 0", "mic segment 0",
                                            "gap segment 0"};
    EXPECT_EQ(prefixes, order);
    const json& report = run.events[7];
    EXPECT_EQ(report["event"], "selftest");
    EXPECT_TRUE(report["segments"].empty());
    EXPECT_EQ(report["gap"]["durationMs"], 0);
    EXPECT_EQ(report["gap"]["gapMs"], -1);
}

}  // namespace
}  // namespace tern
