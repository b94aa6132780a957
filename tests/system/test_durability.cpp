// What a recording keeps when its surroundings turn against it, on a private PipeWire session: a
// directory renamed and replaced while it records, a disk that is full at the stop, descriptor
// and address-space limits, a closed standard input, and the signals nobody asked for.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder_process.h"
#include "tests/system/recording_fixture.h"

// The recorder under test is built as this test is; with the address sanitizer, it cannot start
// under a small address-space limit.
#if defined(__SANITIZE_ADDRESS__)
#define TERN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TERN_TEST_ASAN 1
#endif
#endif
namespace tern {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::RecorderProcess;

Json readJson(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str(), nullptr, false);
}

bool isEmptyDir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

// Milliseconds of audio a stream's listed segments hold.
int64_t listedMs(const Json& manifest, const std::string& stream) {
    int64_t total = 0;
    for (const Json& s : manifest["segments"]) {
        if (s["stream"] == stream) total += s["durationMs"].get<int64_t>();
    }
    return total;
}

// Waits for `count` level events: a quarter second each, on the recorder's own cadence.
bool recordFor(RecorderProcess& rec, int count) {
    for (int i = 0; i < count; ++i) {
        if (!rec.waitFor("level", 5.0)) return false;
    }
    return true;
}

// A recording of everything played, in segments long enough that no cut comes by itself.
Json start(const fs::path& dir, double segmentSeconds = 300.0) {
    return Json{{"cmd", "start"},
                {"dir", dir.string()},
                {"segmentSeconds", segmentSeconds},
                {"tap", "all"}};
}

class DurabilitySystemTest : public testing::RecordingSystemTest {
  protected:
    const fs::path& scratch() const { return dir_; }
};

// Segments and a complete-looking manifest written through a link swapped in for the renamed
// directory (outside the recording), or the recording split in two by a new directory at its
// old path: everything must go on landing in the directory that was opened.
TEST_F(DurabilitySystemTest, RenamedAndReplacedDirectoryKeepsTheRecording) {
    const fs::path dir = scratch() / "rec";
    const fs::path moved = scratch() / "moved";
    const fs::path elsewhere = scratch() / "elsewhere";
    fs::create_directories(elsewhere);
    RecorderProcess rec;
    ASSERT_TRUE(rec.waitFor("ready"));
    rec.send(start(dir, 5.0));
    ASSERT_TRUE(rec.waitFor("started"));
    ASSERT_TRUE(recordFor(rec, 4));
    fs::rename(dir, moved);
    fs::create_directory_symlink(elsewhere, dir);
    ASSERT_TRUE(rec.waitFor("segment", 10.0));
    fs::remove(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(recordFor(rec, 8));
    rec.send(Json{{"cmd", "stop"}});
    const auto events = rec.untilStopped();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "stopped");
    EXPECT_FALSE(events.back().contains("complete"));

    EXPECT_TRUE(isEmptyDir(elsewhere));
    EXPECT_TRUE(isEmptyDir(dir));
    const Json manifest = readJson(moved / "manifest.json");
    ASSERT_TRUE(manifest.is_object());
    EXPECT_TRUE(manifest.contains("stoppedWallMs"));
    EXPECT_EQ(manifest["counts"]["mic"], 2);
    EXPECT_EQ(manifest["counts"]["call"], 2);
    for (const char* name : {"call-0000.m4a", "call-0001.m4a", "mic-0000.m4a", "mic-0001.m4a"})
        EXPECT_TRUE(fs::is_regular_file(moved / name)) << name;
    // Nothing lost across the swaps: about 7 s per stream.
    EXPECT_GT(listedMs(manifest, "mic"), 6000);
    EXPECT_GT(listedMs(manifest, "call"), 6000);
}

// A small file system of our own that a filler can make full: the recorder's own disk is never
// filled. Skips visibly where mounting is not allowed.
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::mount("tern-test", at_.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Writes until the disk refuses more.
    void fill() {
        std::ofstream out(at_ / "filler", std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (out.write(block.data(), block.size()))
            out.flush();
    }
    void free() { fs::remove(at_ / "filler"); }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// Records `quarters` quarter seconds, fills the disk, records 2 s more and stops, then runs
// `afterStop`: the events until "stopped".
std::vector<Json> recordUntilFullThenStop(RecorderProcess& rec, SmallDisk& disk,
                                          const fs::path& dir, int quarters,
                                          const std::function<void()>& afterStop = {}) {
    if (!rec.waitFor("ready")) return {};
    rec.send(start(dir));
    if (!rec.waitFor("started") || !recordFor(rec, quarters)) return {};
    disk.fill();
    if (!recordFor(rec, 8)) return {};
    rec.send(Json{{"cmd", "stop"}});
    if (afterStop) afterStop();
    return rec.untilStopped();
}

// A disk that filled during the recording and is still full at "stop": a "stopped" that claims
// a complete recording, a manifest completed without its last segments, and the audio held in
// memory dropped; then a disk that frees up while the stop retries, which must complete it.
TEST_F(DurabilitySystemTest, FullDiskAtTheStop) {
    SmallDisk disk(scratch() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    const fs::path dir = scratch() / "disk" / "rec";
    {
        RecorderProcess rec;
        const auto events = recordUntilFullThenStop(rec, disk, dir, 8);
        ASSERT_FALSE(events.empty());
        bool reported = false;
        for (const Json& e : events)
            reported = reported || (e["event"] == "error" && e["code"] == "stop_incomplete");
        EXPECT_TRUE(reported);
        EXPECT_EQ(events.back()["event"], "stopped");
        EXPECT_EQ(events.back()["complete"], false);
        EXPECT_FALSE(readJson(dir / "manifest.json").contains("stoppedWallMs"));
        rec.closeInput();
        EXPECT_EQ(rec.waitExit(10.0), 0);
    }
    disk.free();
    testing::ChildProcess recover({TERN_RECORDER_BIN, "recover", dir.string()});
    EXPECT_EQ(recover.waitExit(30.0), 0);
    const Json recovered = readJson(dir / "manifest.json");
    EXPECT_TRUE(recovered.contains("stoppedWallMs"));
    // What reached the spools before the disk filled, at least.
    EXPECT_GT(listedMs(recovered, "mic"), 1500);
    EXPECT_GT(listedMs(recovered, "call"), 1500);

    const fs::path second = scratch() / "disk" / "rec2";
    RecorderProcess rec;
    const auto events = recordUntilFullThenStop(rec, disk, second, 4, [&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the stop retries meanwhile
        disk.free();
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "stopped");
    EXPECT_FALSE(events.back().contains("complete"));
    const Json manifest = readJson(second / "manifest.json");
    EXPECT_TRUE(manifest.contains("stoppedWallMs"));
    // Every second recorded, the part held in memory included: about 3 s per stream.
    EXPECT_GT(listedMs(manifest, "mic"), 2500);
    EXPECT_GT(listedMs(manifest, "call"), 2500);
}

struct LimitCase {
    const char* name;
    std::vector<std::string> prefix;  // run under this command
    rlimit noFiles;                   // set once the recorder is ready; 0 for none
};

class DurabilityLimits : public DurabilitySystemTest,
                         public ::testing::WithParamInterface<LimitCase> {};

// A microphone that never started while "started" came (its level at -120, no segment, no
// error), and a crash inside the audio server connection: under low limits a start either
// records or fails with its cause; the process never dies of it.
TEST_P(DurabilityLimits, StartRecordsOrFailsWithItsCause) {
#ifdef TERN_TEST_ASAN
    const auto& prefix = GetParam().prefix;
    if (std::find(prefix.begin(), prefix.end(), "prlimit") != prefix.end()) {
        GTEST_SKIP() << "the address sanitizer reserves its shadow memory up front, which no "
                        "small address-space limit leaves room for";
    }
#endif
    std::vector<std::string> argv = GetParam().prefix;
    argv.push_back(TERN_RECORDER_BIN);
    testing::ChildProcess proc(argv);
    auto first = proc.readLine(15.0);
    if (!first) {
        // Too little memory even for the event output: stderr says why, the status is 1.
        EXPECT_EQ(proc.waitExit(10.0), 1);
        return;
    }
    const Json ready = Json::parse(*first, nullptr, false);
    if (ready["event"] != "ready") {
        // Too little memory even to serve: a clear end, not a signal.
        EXPECT_EQ(ready["event"], "error") << *first;
        EXPECT_EQ(proc.waitExit(10.0), 1);
        return;
    }
    if (GetParam().noFiles.rlim_cur > 0) {
        ASSERT_EQ(prlimit(proc.pid(), RLIMIT_NOFILE, &GetParam().noFiles, nullptr), 0);
    }
    proc.send(start(scratch() / "rec", 5.0).dump());
    bool started = false;
    bool micSegment = false;
    for (int i = 0; i < 200; ++i) {
        auto line = proc.readLine(15.0);
        ASSERT_TRUE(line) << "no answer";
        const Json e = Json::parse(*line, nullptr, false);
        if (e["event"] == "error" && e["code"] == "start_failed") {
            EXPECT_FALSE(started);
            EXPECT_GT(e["message"].get<std::string>().size(), 10u) << *line;
            EXPECT_TRUE(isEmptyDir(scratch() / "rec") || !fs::exists(scratch() / "rec"));
            break;
        }
        if (e["event"] == "started") started = true;
        if (e["event"] == "segment" && e["stream"] == "mic") {
            micSegment = true;
            break;
        }
    }
    if (started) {
        EXPECT_TRUE(micSegment) << "started, but the microphone recorded nothing";
    }
    proc.closeInput();
    EXPECT_EQ(proc.waitExit(20.0), 0);
}

INSTANTIATE_TEST_SUITE_P(Durability, DurabilityLimits,
                         ::testing::Values(LimitCase{"Descriptors24", {}, rlimit{24, 24}},
                                           LimitCase{"Descriptors32", {}, rlimit{32, 32}},
                                           LimitCase{"AddressSpace200MB",
                                                     {"prlimit", "--as=200000000", "--"},
                                                     rlimit{0, 0}}),
                         [](const auto& param) { return std::string(param.param.name); });

// A closed standard input whose descriptor an internal one took: the reader never saw the end
// and the process stayed up until signalled.
TEST_F(DurabilitySystemTest, ClosedStandardInputEndsTheProcess) {
    testing::ChildProcess proc({"sh", "-c", "exec \"$0\" <&-", TERN_RECORDER_BIN});
    auto line = proc.readLine(10.0);
    ASSERT_TRUE(line);
    EXPECT_EQ(Json::parse(*line)["event"], "ready");
    EXPECT_EQ(proc.waitExit(10.0), 0);
}

// SIGUSR1, SIGUSR2 and SIGALRM killing a recording, SIGQUIT leaving a core full of call audio
// instead of a proper stop.
TEST_F(DurabilitySystemTest, StraySignalsAreIgnoredAndQuitStops) {
    const fs::path dir = scratch() / "rec";
    RecorderProcess rec;
    ASSERT_TRUE(rec.waitFor("ready"));
    rec.send(start(dir));
    ASSERT_TRUE(rec.waitFor("started"));
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM})
        ASSERT_EQ(::kill(rec.pid(), sig), 0);
    ASSERT_TRUE(recordFor(rec, 4));
    std::ifstream limits("/proc/" + std::to_string(rec.pid()) + "/limits");
    std::string row;
    bool noCore = false;
    while (std::getline(limits, row)) {
        if (row.rfind("Max core file size", 0) == 0) noCore = row.find(" 0 ") != std::string::npos;
    }
    EXPECT_TRUE(noCore) << "core dumps are allowed";
    ASSERT_EQ(::kill(rec.pid(), SIGQUIT), 0);
    const auto events = rec.untilStopped();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "stopped");
    EXPECT_EQ(events.back()["reason"], "signal");
    EXPECT_EQ(rec.waitExit(10.0), 0);
    EXPECT_EQ(readJson(dir / "manifest.json")["counts"]["mic"], 1);
}

}  // namespace
}  // namespace tern
