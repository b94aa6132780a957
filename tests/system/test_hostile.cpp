// The recorder against hostile surroundings on a private PipeWire session: a program name that
// is not UTF-8, links and FIFOs planted in the recording directory, a careless umask, an
// unwritable directory, a file-size limit, a parent that stops reading, a non-blocking stdout,
// and many quick recordings in one process.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder_process.h"
#include "tests/scratch_dir.h"
#include "tests/system/pw_session.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::RecorderProcess;
using Clock = std::chrono::steady_clock;

const std::string kFffd = "\xef\xbf\xbd";

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

size_t entriesIn(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

class HostileSystemTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { session_ = std::make_unique<testing::PipeWireSession>(); }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(fs::exists(testing::callAppPath())) << "build tern_test_call_app first";
        ASSERT_TRUE(session_->ok()) << "the private session did not start:\n" << session_->error();
    }

    static Json start(const fs::path& dir, double segmentSeconds = 5.0) {
        return Json{{"cmd", "start"}, {"dir", dir.string()}, {"segmentSeconds", segmentSeconds}};
    }

    static inline std::unique_ptr<testing::PipeWireSession> session_;
    testing::ScratchDir scratch_;
};

// A holder whose program name is not UTF-8 silencing the watch, "started" and every manifest
// write of the recording.
TEST_F(HostileSystemTest, ProgramNameThatIsNotUtf8) {
    // PipeWire names a client without an application id after its program file.
    const fs::path program = scratch_.path() /
                             "tern\xff\xfe"
                             "call";
    fs::copy_file(testing::callAppPath(), program);
    testing::CallApp app({"--app-id", ""}, program.string());
    ASSERT_TRUE(app.waitReady());
    const std::string bundle = "tern" + kFffd + kFffd + "call";

    RecorderProcess rec;
    ASSERT_TRUE(rec.waitFor("ready"));
    rec.send(Json{{"cmd", "watch"}});
    auto holders = rec.waitFor("mic_holders");
    ASSERT_TRUE(holders);
    ASSERT_EQ((*holders)["holders"].size(), 1u) << holders->dump();
    EXPECT_EQ((*holders)["holders"][0]["bundle"], bundle);

    const fs::path dir = scratch_.path() / "rec";
    rec.send(start(dir));
    auto started = rec.waitFor("started");
    ASSERT_TRUE(started);
    ASSERT_TRUE((*started)["tap"].contains("tapped")) << started->dump();
    EXPECT_EQ((*started)["tap"]["tapped"][0]["bundle"], bundle);
    ASSERT_TRUE(rec.waitFor("segment", 10));
    // Some audio after the cut, so that the stop's cut has a segment for each stream.
    ASSERT_TRUE(rec.waitFor("level") && rec.waitFor("level"));
    rec.send(Json{{"cmd", "stop"}});
    auto events = rec.untilStopped();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "stopped");

    Json doc = Json::parse(readText(dir / "manifest.json"));
    EXPECT_EQ(doc["tap"]["tapped"][0]["bundle"], bundle);
    EXPECT_TRUE(doc.contains("stoppedWallMs"));
    EXPECT_EQ(doc["segments"].size(), 4u);  // one cut on the cadence, one at the stop
}

// Audio or the manifest written through links planted in the directory (their targets
// overwritten), or a FIFO at a segment's name hanging the cut so that "stop" is never answered.
TEST_F(HostileSystemTest, PlantedLinksAndFifo) {
    testing::CallApp app({"--app-id", "org.tern.testcall"});
    ASSERT_TRUE(app.waitReady());
    const fs::path dir = scratch_.path() / "rec";
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    for (const char* name : {"audio", "manifest"})
        std::ofstream(elsewhere / name) << "untouched";

    RecorderProcess rec;
    ASSERT_TRUE(rec.waitFor("ready"));
    rec.send(start(dir));
    ASSERT_TRUE(rec.waitFor("started"));
    // Planted while the recording runs (a directory that holds them is refused at the start).
    fs::create_symlink(elsewhere / "audio", dir / "call-0000.m4a");
    fs::create_symlink(elsewhere / "manifest", dir / "manifest.json.tmp");
    ASSERT_EQ(mkfifo((dir / "mic-0000.m4a").c_str(), 0600), 0);
    // The first cut fails on the planted names, without hanging on the FIFO.
    auto failed = rec.waitFor("error", 10);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["code"], "encode_failed");
    // Some audio after the cut, so that the stop's cut has a segment for each stream.
    ASSERT_TRUE(rec.waitFor("level") && rec.waitFor("level"));
    rec.send(Json{{"cmd", "stop"}});
    auto events = rec.untilStopped(20);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "stopped");

    EXPECT_EQ(readText(elsewhere / "audio"), "untouched");
    EXPECT_EQ(readText(elsewhere / "manifest"), "untouched");
    EXPECT_TRUE(fs::is_symlink(dir / "call-0000.m4a"));
    EXPECT_TRUE(fs::is_fifo(dir / "mic-0000.m4a"));
    // Only the segments at the planted names fail; the ones after them are listed.
    Json doc = Json::parse(readText(dir / "manifest.json"));
    std::set<std::string> files;
    for (const auto& s : doc["segments"])
        files.insert(fs::path(s["file"].get<std::string>()).filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"call-0001.m4a", "mic-0001.m4a"}));
}

// A recording readable by every user: directories and files made with the umask's bits.
TEST_F(HostileSystemTest, PrivateModesUnderUmaskZero) {
    testing::CallApp app({"--app-id", "org.tern.testcall"});
    ASSERT_TRUE(app.waitReady());
    const fs::path dir = scratch_.path() / "new" / "rec";
    const mode_t old = umask(0);  // the child inherits it
    RecorderProcess rec;
    umask(old);
    ASSERT_TRUE(rec.waitFor("ready"));
    rec.send(start(dir));
    ASSERT_TRUE(rec.waitFor("started"));
    ASSERT_TRUE(rec.waitFor("segment", 10));
    // Some audio after the cut, so that the stop's cut has a segment for each stream.
    ASSERT_TRUE(rec.waitFor("level") && rec.waitFor("level"));
    rec.send(Json{{"cmd", "stop"}});
    ASSERT_EQ(rec.untilStopped().back()["event"], "stopped");

    const auto ownerOnly = fs::perms::owner_all;
    const auto ownerRw = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(scratch_.path() / "new").permissions(), ownerOnly);
    EXPECT_EQ(fs::status(dir).permissions(), ownerOnly);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        if (entry.is_regular_file()) {
            EXPECT_EQ(entry.status().permissions(), ownerRw);
            ++files;
        }
    }
    EXPECT_GE(files, 5u);  // the manifest and two segments per stream
}

// "started" for a directory that cannot be written, whose every cut then fails.
TEST_F(HostileSystemTest, UnwritableDirectoryFailsTheStart) {
    const fs::path dir = scratch_.path() / "locked";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    // The superuser writes anywhere; without the override it is held to the owner's bits.
    std::vector<std::string> argv = {TERN_RECORDER_BIN};
    if (geteuid() == 0) {
        const std::vector<std::string> drop = {"setpriv", "--bounding-set",
                                               "-dac_override,-dac_read_search", "--"};
        testing::ChildProcess probe([&] {
            auto a = drop;
            a.push_back("true");
            return a;
        }());
        if (probe.waitExit(10.0) != 0) GTEST_SKIP() << "setpriv cannot drop the override here";
        argv.insert(argv.begin(), drop.begin(), drop.end());
    }
    testing::ChildProcess proc(argv);
    auto line = proc.readLine(10.0);
    ASSERT_TRUE(line && Json::parse(*line)["event"] == "ready") << line.value_or("");
    proc.send(start(dir).dump());
    auto answer = proc.readLine(10.0);
    ASSERT_TRUE(answer);
    Json event = Json::parse(*answer);
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["code"], "start_failed");
    EXPECT_NE(event["message"].get<std::string>().find("ermission denied"), std::string::npos)
        << event.dump();
    EXPECT_EQ(entriesIn(dir), 0u);
    proc.closeInput();
    EXPECT_EQ(proc.waitExit(10.0), 0);
}

// A file-size limit killing the recorder with SIGXFSZ at the first cut.
TEST_F(HostileSystemTest, FileSizeLimitIsAnEncodeFailure) {
    testing::CallApp app({"--app-id", "org.tern.testcall"});
    ASSERT_TRUE(app.waitReady());
    const fs::path dir = scratch_.path() / "rec";
    RecorderProcess rec;
    ASSERT_TRUE(rec.waitFor("ready"));
    // Room for the manifest, not for 5 s of audio.
    rlimit limit{4096, 4096};
    ASSERT_EQ(prlimit(rec.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    rec.send(start(dir));
    ASSERT_TRUE(rec.waitFor("started"));
    auto failed = rec.waitFor("error", 10);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["code"], "encode_failed");
    rec.send(Json{{"cmd", "stop"}});
    auto events = rec.untilStopped();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "stopped");
    EXPECT_EQ(rec.waitExit(0.5), std::nullopt);  // alive
}

uint64_t addressSpaceOf(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// A limited address space crashing the start inside the audio server's library, a start that
// failed halfway leaving a process deaf to end of input and signals, or a start that reports
// "started" and then records nothing. Each limit either records both streams or is refused with
// start_failed; either way the process still ends on end of input or SIGTERM.
TEST_F(HostileSystemTest, AddressSpaceLimitRecordsOrRefusesCleanly) {
    struct Case {
        const char* name;
        uint64_t extraMiB;  // above the idle process; 0: the absolute limit below
        uint64_t absoluteMiB;
        bool bySignal;
    };
    const Case cases[] = {{"just above idle", 16, 0, false},
                          {"just above idle, signal", 16, 0, true},
                          {"room for a recording", 160, 0, false},
                          {"260 MB", 0, 260, true},
                          {"300 MB", 0, 300, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch_.path() / ("rec-" + std::to_string(&c - cases));
        RecorderProcess rec;
        ASSERT_TRUE(rec.waitFor("ready"));
        const uint64_t idle = addressSpaceOf(rec.pid());
        const uint64_t cap = c.extraMiB ? idle + (c.extraMiB << 20) : c.absoluteMiB * 1000000;
        if (cap <= idle) {
            // This machine's idle process is larger already; the relative cases still run.
            rec.closeInput();
            EXPECT_EQ(rec.waitExit(10), 0);
            continue;
        }
        rlimit limit{cap, cap};
        ASSERT_EQ(prlimit(rec.pid(), RLIMIT_AS, &limit, nullptr), 0);
        Json command = start(dir);
        command["tap"] = "all";
        rec.send(command);
        std::optional<Json> answer;
        while (auto e = rec.readEvent(15)) {
            if ((*e)["event"] == "started" || (*e)["event"] == "error") {
                answer = e;
                break;
            }
        }
        ASSERT_TRUE(answer) << "no answer to start";
        const bool started = (*answer)["event"] == "started";
        if (!started) {
            EXPECT_EQ((*answer)["code"], "start_failed") << answer->dump();
        }
        if (c.extraMiB >= 160) {
            EXPECT_TRUE(started) << answer->dump();
        }
        if (started) std::this_thread::sleep_for(std::chrono::seconds(2));
        if (c.bySignal) {
            ASSERT_EQ(kill(rec.pid(), SIGTERM), 0);
        } else {
            rec.closeInput();
        }
        if (started) {
            auto events = rec.untilStopped();
            ASSERT_FALSE(events.empty());
            const Json& stopped = events.back();
            ASSERT_EQ(stopped["event"], "stopped");
            EXPECT_GE(stopped["counts"]["mic"].get<int>(), 1);
            EXPECT_GE(stopped["counts"]["call"].get<int>(), 1);
        }
        EXPECT_EQ(rec.waitExit(15), 0);
    }
}

// A parent that stops reading stalling the cuts (the event write held the control queue), or
// events other than "level" lost meanwhile.
TEST_F(HostileSystemTest, ParentThatStopsReading) {
    testing::CallApp app({"--app-id", "org.tern.testcall"});
    ASSERT_TRUE(app.waitReady());
    const fs::path dir = scratch_.path() / "rec";
    RecorderProcess rec({}, {}, testing::OutputPipe{4096, false});
    ASSERT_TRUE(rec.waitFor("ready"));
    rec.send(start(dir));
    ASSERT_TRUE(rec.waitFor("started"));
    const auto t0 = Clock::now();
    // One answer far larger than the pipe: from here on nothing more fits until we read.
    rec.send(Json{{"cmd", std::string(256 * 1024, 'q')}});

    // 30 s without reading: each cut must still land on disk on the 5 s cadence.
    std::vector<double> landed;  // seconds at which mic-000N.m4a appeared
    while (secondsSince(t0) < 30.5) {
        const fs::path next = dir / ("mic-000" + std::to_string(landed.size()) + ".m4a");
        if (fs::exists(next)) landed.push_back(secondsSince(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(landed.size(), 6u);
    for (size_t i = 0; i < landed.size(); ++i)
        EXPECT_NEAR(landed[i], 5.0 * double(i + 1), 1.5) << "segment " << i;

    rec.send(Json{{"cmd", "stop"}});
    auto events = rec.untilStopped();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "stopped");
    int segments = 0;
    int errors = 0;
    for (const auto& e : events) {
        segments += e["event"] == "segment";
        errors += e["event"] == "error";
    }
    EXPECT_EQ(segments, 14);  // six cuts and the final one, two streams each
    EXPECT_EQ(errors, 1);
}

// A non-blocking stdout that gives up halfway through a line on EAGAIN and glues the next event
// onto the half line.
TEST_F(HostileSystemTest, NonBlockingStdoutKeepsLinesWhole) {
    testing::CallApp app({"--app-id", "org.tern.testcall"});
    ASSERT_TRUE(app.waitReady());
    RecorderProcess rec({}, {}, testing::OutputPipe{4096, true});
    ASSERT_TRUE(rec.waitFor("ready"));
    rec.send(start(scratch_.path() / "rec"));
    // Answers many times the pipe's size, interleaved with the recording's own events. They
    // go in from another thread: the recorder reads no faster than its answers are read.
    constexpr int kCommands = 100;
    std::thread writer([&rec] {
        for (int i = 0; i < kCommands; ++i)
            rec.send(Json{{"cmd", std::to_string(i) + std::string(20000, 'w')}});
        rec.send(Json{{"cmd", "stop"}});
    });
    int answers = 0;
    bool stopped = false;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!stopped && Clock::now() < deadline) {
        auto line = rec.readLine(1.0);
        if (!line) continue;
        Json e = Json::parse(*line, nullptr, false);
        EXPECT_FALSE(e.is_discarded()) << line->substr(0, 200);
        if (e["event"] == "error") {
            EXPECT_EQ(e["message"],
                      "unknown command " + std::to_string(answers) + std::string(20000, 'w'));
            ++answers;
        }
        stopped = e["event"] == "stopped";
        // A slow reader: the recorder meets a full pipe again and again.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(answers, kCommands);
}

struct ProcessCounts {
    size_t fds = 0;
    size_t threads = 0;
};

ProcessCounts countsOf(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    return {entriesIn(proc / "fd"), entriesIn(proc / "task")};
}

// Descriptors (eventfds of the audio server's streams) or threads left behind by every quick
// start and stop.
TEST_F(HostileSystemTest, TwoHundredQuickRecordingsLeakNothing) {
    testing::CallApp app({"--app-id", "org.tern.testcall"});
    ASSERT_TRUE(app.waitReady());
    RecorderProcess rec;
    ASSERT_TRUE(rec.waitFor("ready"));
    ProcessCounts first;
    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE(cycle);
        rec.send(start(scratch_.path() / ("rec-" + std::to_string(cycle))));
        auto started = rec.waitFor("started");
        ASSERT_TRUE(started);
        rec.send(Json{{"cmd", "stop"}});
        ASSERT_TRUE(rec.waitFor("stopped"));
        if (cycle == 0) first = countsOf(rec.pid());
    }
    // Closing a stream's descriptors may trail its destruction by a loop turn.
    ProcessCounts last;
    testing::eventually([&] {
        last = countsOf(rec.pid());
        return last.fds <= first.fds && last.threads <= first.threads;
    });
    EXPECT_EQ(last.fds, first.fds);
    EXPECT_LE(last.threads, first.threads);
}

}  // namespace
}  // namespace tern
