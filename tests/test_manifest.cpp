// manifest.json: its members, rounding, key order, and a file that is always whole.
#include "recording/manifest.h"
#include "tests/scratch_dir.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace tern {
namespace {

namespace fs = std::filesystem;

using TempDir = testing::ScratchDir;

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Json readJson(const fs::path& p) {
    return Json::parse(readText(p));
}

// Every object in the text lists its members in ascending order.
void expectSortedKeys(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                EXPECT_LT(previous, key);
            }
            previous = key;
            first = false;
            expectSortedKeys(member);
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            expectSortedKeys(item);
    }
}

Json tapNone() {
    return Json{{"mode", "none"}, {"permission", "granted"}};
}

// Start times stored unrounded or rounded half-to-even (12.5 must give 13, -0.5 gives -1).
TEST(Manifest, RoundsStartAndStopTimesHalfAwayFromZero) {
    struct Case {
        double in;
        double out;
    };
    for (Case c : {Case{12.5, 13}, Case{12.4, 12}, Case{13.5, 14}, Case{-0.5, -1},
                   Case{1.7e12 + 0.5, 1.7e12 + 1}}) {
        TempDir dir;
        Manifest m(dir.path(), c.in, c.in, std::nullopt, std::nullopt, tapNone());
        m.finish(Json{{"mic", 0}, {"call", 0}}, c.in);
        Json doc = readJson(dir.path() / "manifest.json");
        EXPECT_EQ(doc["startMonoMs"].get<double>(), c.out) << c.in;
        EXPECT_EQ(doc["startWallMs"].get<double>(), c.out) << c.in;
        EXPECT_EQ(doc["stoppedWallMs"].get<double>(), c.out) << c.in;
    }
}

// Members missing or extra at start and stop, offsets rounded, or unsorted keys in the file.
TEST(Manifest, WritesTheDocumentAtStartAfterEachSegmentAndAtStop) {
    TempDir dir;
    Json tap{{"mode", "mic_holder"},
             {"permission", "unknown"},
             {"tapped", Json::array({Json{{"pid", 42}, {"bundle", "org.example.call"}}})},
             {"clock", "sink-a"}};
    Manifest m(dir.path(), 100.0, 200.0, 12.345, 6789.125, tap);
    fs::path file = dir.path() / "manifest.json";
    Json doc = readJson(file);
    EXPECT_EQ(doc, (Json{{"version", 1},
                         {"startMonoMs", 100.0},
                         {"startWallMs", 200.0},
                         {"tap", tap},
                         {"offsetMs", 12.345},
                         {"offsetMeasuredAtMs", 6789.125},
                         {"segments", Json::array()}}));

    Json call{{"stream", "call"}, {"index", 0}, {"file", "/x/call-0000.m4a"}};
    Json mic{{"stream", "mic"}, {"index", 0}, {"file", "/x/mic-0000.m4a"}};
    m.add(call);
    m.add(mic);
    EXPECT_EQ(readJson(file)["segments"], Json::array({call, mic}));

    m.finish(Json{{"mic", 1}, {"call", 1}}, 300.0);
    std::string text = readText(file);
    doc = Json::parse(text);
    EXPECT_EQ(doc["counts"], (Json{{"mic", 1}, {"call", 1}}));
    EXPECT_EQ(doc["stoppedWallMs"], 300.0);
    EXPECT_EQ(doc["tap"], tap);
    EXPECT_EQ(doc["segments"].size(), 2u);
    EXPECT_FALSE(m.root().contains("segments"));
    // Pretty-printed: one member per line.
    EXPECT_NE(text.find("\n  \"counts\""), std::string::npos);
    expectSortedKeys(nlohmann::ordered_json::parse(text));
    EXPECT_FALSE(fs::exists(dir.path() / "manifest.json.tmp"));
}

// A start without offsets writing them anyway (as null or 0), or an empty recording missing
// its empty segment list.
TEST(Manifest, LeavesOutOffsetsThatWereNotGiven) {
    TempDir dir;
    Manifest m(dir.path(), 1.0, 2.0, std::nullopt, std::nullopt, tapNone());
    m.finish(Json{{"mic", 0}, {"call", 0}}, 3.0);
    Json doc = readJson(dir.path() / "manifest.json");
    EXPECT_FALSE(doc.contains("offsetMs"));
    EXPECT_FALSE(doc.contains("offsetMeasuredAtMs"));
    EXPECT_EQ(doc["segments"], Json::array());
    EXPECT_EQ(doc["tap"], tapNone());
}

// A write cut short (a file-size limit here, a full disk in life) replacing the good manifest,
// or the next write not carrying the complete document.
TEST(Manifest, KeepsThePreviousDocumentWhenAWriteFails) {
    TempDir dir;
    Manifest m(dir.path(), 1.0, 2.0, std::nullopt, std::nullopt, tapNone());
    m.add(Json{{"stream", "mic"}, {"index", 0}});
    const auto good = fs::file_size(dir.path() / "manifest.json");
    {
        // The limit fails the longer document's write with EFBIG instead of a signal.
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto previous = signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = good + 8;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        m.add(Json{{"stream", "mic"}, {"index", 1}});
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(readJson(dir.path() / "manifest.json")["segments"].size(), 1u);
    m.add(Json{{"stream", "mic"}, {"index", 2}});
    EXPECT_EQ(readJson(dir.path() / "manifest.json")["segments"].size(), 3u);
    // No temporary file is left behind by the failed write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The manifest written through a link planted at a temporary name (overwriting what the link
// points to), readable by others, or a directory that cannot be written still "started".
TEST(Manifest, WritesOnlyPrivateFilesOfItsOwn) {
    TempDir dir;
    TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir.path() / "manifest.json.tmp");
    const mode_t oldMask = umask(0);
    Manifest m(dir.path(), 1.0, 2.0, std::nullopt, std::nullopt, tapNone());
    m.add(Json{{"stream", "mic"}, {"index", 0}});
    umask(oldMask);
    EXPECT_EQ(readText(victim), "keep");
    EXPECT_EQ(fs::status(dir.path() / "manifest.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readJson(dir.path() / "manifest.json")["segments"].size(), 1u);

    // A FIFO or a link at the final name is never replaced; the first write's failure is the
    // caller's to report.
    TempDir planted;
    ASSERT_EQ(mkfifo((planted.path() / "manifest.json").c_str(), 0600), 0);
    EXPECT_THROW(Manifest(planted.path(), 1.0, 2.0, std::nullopt, std::nullopt, tapNone()),
                 std::exception);
    EXPECT_TRUE(fs::is_fifo(planted.path() / "manifest.json"));
    EXPECT_THROW(
        Manifest(planted.path() / "missing", 1.0, 2.0, std::nullopt, std::nullopt, tapNone()),
        std::exception);
}

// A writer killed in the middle of a rewrite, or read while it rewrites, showing a torn
// manifest.json (what a truncate-and-write in place leaves between its two steps).
TEST(Manifest, ReadersAndKillsNeverSeeATornFile) {
    fs::path tool = fs::path(TERN_RECORDER_BIN).parent_path() / "tests" / "manifest_churn";
    ASSERT_TRUE(fs::exists(tool)) << "build the manifest_churn target first";
    std::mt19937 random(7);
    int reads = 0;
    for (int round = 0; round < 10; ++round) {
        TempDir dir;
        std::string toolPath = tool.string();
        std::string dirPath = dir.path().string();
        char* args[] = {toolPath.data(), dirPath.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, toolPath.c_str(), nullptr, nullptr, args, environ), 0);
        // Killed and reaped however the round ends.
        std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(&pid, [](pid_t* p) {
            ::kill(*p, SIGKILL);
            ::waitpid(*p, nullptr, 0);
        });
        fs::path file = dir.path() / "manifest.json";
        // A loaded machine (a sanitizer build) can take a while to start the writer.
        auto started = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(file) && std::chrono::steady_clock::now() < started) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Read as fast as possible while it writes, for a random while.
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 150)(random));
        while (std::chrono::steady_clock::now() < until) {
            if (!fs::exists(file)) continue;  // before its first rename
            std::string text = readText(file);
            ++reads;
            ASSERT_TRUE(Json::accept(text)) << "read while writing, " << text.size() << " bytes";
        }
        reaper.reset();
        if (!fs::exists(file)) continue;
        std::string text = readText(file);
        EXPECT_TRUE(Json::accept(text)) << "after kill, round " << round;
    }
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace tern
