// The control protocol end to end: the built binary over pipes, with no audio server reachable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/command_dispatch.h"
#include "tests/recorder_process.h"
#include "tests/scratch_dir.h"

namespace tern {
namespace {

using nlohmann::json;
using testing::RecorderProcess;
using testing::runRecorder;
using testing::Transcript;

// An empty runtime directory: the recorder finds no audio server, so its answers are fixed.
std::vector<std::string> noServerEnv() {
    static std::string dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("tern-noserver-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d.string();
    }();
    // TERN_AUDIO is cleared: a runner that sets it must not put these tests on generated audio.
    return {"TERN_AUDIO=", "XDG_RUNTIME_DIR=" + dir, "PIPEWIRE_RUNTIME_DIR=" + dir,
            "PIPEWIRE_REMOTE=tern-none", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/no-bus"};
}

const std::string kReady = R"({"event":"ready","systemAudio":"unknown","version":1})";

// Output without the "ready" line.
std::vector<std::string> answers(const Transcript& t) {
    std::vector<std::string> out;
    for (const auto& line : t.lines) {
        if (line != kReady) out.push_back(line);
    }
    return out;
}

size_t readyCount(const Transcript& t) {
    return static_cast<size_t>(std::count(t.lines.begin(), t.lines.end(), kReady));
}

struct ProtocolCase {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
};

class ProtocolTable : public ::testing::TestWithParam<ProtocolCase> {};

// Each refusal's exact wording and each command's exact answer, one line in, lines out; the
// input goes in at once, without waiting for "ready", which still comes first.
TEST_P(ProtocolTable, AnswersExactly) {
    const auto& c = GetParam();
    auto t = runRecorder(c.input, {}, noServerEnv());
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(readyCount(t), 1u);
    ASSERT_FALSE(t.lines.empty());
    EXPECT_EQ(t.lines.front(), kReady);
    EXPECT_EQ(answers(t), c.expected);
}

const std::string kNotJson =
    R"({"code":"bad_command","event":"error","message":"not a JSON command"})";
const std::string kNotRecording =
    R"({"counts":{"call":0,"mic":0},"event":"stopped","reason":"not_recording"})";
const std::string kNeedsDir =
    R"({"code":"bad_command","event":"error","message":"start needs dir"})";

INSTANTIATE_TEST_SUITE_P(
    Commands, ProtocolTable,
    ::testing::Values(
        ProtocolCase{"EmptyObject", "{}\n", {kNotJson}}, ProtocolCase{"Array", "[]\n", {kNotJson}},
        ProtocolCase{"BareString", "\"start\"\n", {kNotJson}},
        ProtocolCase{"BareNumber", "42\n", {kNotJson}},
        ProtocolCase{"CmdNotText", "{\"cmd\":5}\n", {kNotJson}},
        ProtocolCase{"NotJson", "hello\n", {kNotJson}},
        ProtocolCase{"TrailingGarbage", "{\"cmd\":\"stop\"} x\n", {kNotJson}},
        ProtocolCase{"NotUtf8", "{\"cmd\":\"\xff\xfe\"}\n", {kNotJson}},
        ProtocolCase{
            "Capitalised",
            "{\"cmd\":\"START\"}\n",
            {R"({"code":"bad_command","event":"error","message":"unknown command START"})"}},
        ProtocolCase{"EmptyWord",
                     "{\"cmd\":\"\"}\n",
                     {R"({"code":"bad_command","event":"error","message":"unknown command "})"}},
        ProtocolCase{"UnknownWithSlashAndUnicode",
                     "{\"cmd\":\"a/b\xc3\xa9\"}\n",
                     {"{\"code\":\"bad_command\",\"event\":\"error\",\"message\":\"unknown "
                      "command a\\/b\xc3\xa9\"}"}},
        ProtocolCase{"StartWithoutDir", "{\"cmd\":\"start\"}\n", {kNeedsDir}},
        ProtocolCase{"StartEmptyDir", "{\"cmd\":\"start\",\"dir\":\"\"}\n", {kNeedsDir}},
        ProtocolCase{"StartDirNotText", "{\"cmd\":\"start\",\"dir\":7}\n", {kNeedsDir}},
        ProtocolCase{
            "PauseAndResumeWithoutRecording",
            "{\"cmd\":\"pause\"}\n{\"cmd\":\"resume\"}\n",
            {R"({"code":"not_recording","event":"error","message":"nothing to pause: no recording is in progress"})",
             R"({"code":"not_recording","event":"error","message":"nothing to resume: no recording is in progress"})"}},
        ProtocolCase{"StopTwice",
                     "{\"cmd\":\"stop\"}\n{\"cmd\":\"stop\"}\n",
                     {kNotRecording, kNotRecording}},
        ProtocolCase{"Permissions",
                     "{\"cmd\":\"permissions\"}\n",
                     {R"({"event":"permissions","mic":"granted","systemAudio":"unknown"})"}},
        ProtocolCase{"WatchAnswersNothing",
                     "{\"cmd\":\"watch\",\"on\":false}\n{\"cmd\":\"stop\"}\n",
                     {kNotRecording}},
        ProtocolCase{"BlankLinesIgnored",
                     "\n   \n\t \t\n\xc2\xa0\xe2\x80\x83\n{\"cmd\":\"stop\"}\n",
                     {kNotRecording}},
        ProtocolCase{
            "CrLf",
            "{\"cmd\":\"stop\"}\r\n\r\n{\"cmd\":\"bogus\"}\r\n",
            {kNotRecording,
             R"({"code":"bad_command","event":"error","message":"unknown command bogus"})"}},
        ProtocolCase{"LastLineWithoutLf",
                     "{\"cmd\":\"stop\"}\n{\"cmd\":\"stop\"}",
                     {kNotRecording, kNotRecording}},
        ProtocolCase{"CarriageReturnIsNotBlank", "\r\r\n \r \n", {kNotJson, kNotJson}},
        ProtocolCase{
            "QuitWritesNothingAndStopsReading", "{\"cmd\":\"quit\"}\n{\"cmd\":\"stop\"}\n", {}},
        ProtocolCase{"EndOfInputWithoutRecordingIsSilent", "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

// "ready" carries the system-audio status and the protocol version, exactly once.
TEST(Protocol, ReadyIsTheFirstLineWhenNothingIsAsked) {
    RecorderProcess p({}, noServerEnv());
    EXPECT_EQ(p.readLine(), kReady);
    p.closeInput();
    EXPECT_EQ(p.readLine(2.0), std::nullopt);
    EXPECT_EQ(p.waitExit(), 0);
}

// The microphone request answers later, from another thread, with "mic" alone.
TEST(Protocol, RequestMicAnswersWithMicOnly) {
    RecorderProcess p({}, noServerEnv());
    p.send(json{{"cmd", "request_mic"}});
    auto e = p.waitFor("permissions");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (json{{"event", "permissions"}, {"mic", "granted"}}));
}

// The system-audio request answers one second later even when the tap cannot be made.
TEST(Protocol, RequestSystemAudioAnswersAfterOneSecond) {
    RecorderProcess p({}, noServerEnv());
    ASSERT_TRUE(p.waitFor("ready"));
    auto sent = std::chrono::steady_clock::now();
    p.send(json{{"cmd", "request_system_audio"}});
    auto error = p.readEvent();
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["event"], "error");
    EXPECT_EQ((*error)["message"], "system audio tap");
    auto done = p.waitFor("system_audio_requested", 5.0);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (json{{"event", "system_audio_requested"}}));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
}

// Without an audio server a start must say so (not "no input device"), on standard error too,
// and leave no file behind.
TEST(Protocol, StartWithoutAudioServerSaysSoAndWritesNothing) {
    auto dir = std::filesystem::temp_directory_path() / ("tern-proto-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    auto t = runRecorder(json{{"cmd", "start"}, {"dir", (dir / "a/b").string()}}.dump() + "\n", {},
                         noServerEnv());
    ASSERT_EQ(answers(t).size(), 1u);
    auto e = json::parse(answers(t)[0]);
    EXPECT_EQ(e["code"], "start_failed");
    EXPECT_EQ(e["message"], "no audio server could be reached");
    EXPECT_EQ(t.stderrText, "tern-recorder: start_failed: no audio server could be reached\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "a/b"));
    std::filesystem::remove_all(dir);
}

// A ".." taken lexically before the directories exist: "file/../rec" made a stray "rec" beside
// a file that the kernel never lets the path pass through.
TEST(Protocol, StartTakesTheDirAsGiven) {
    testing::ScratchDir scratch;
    std::ofstream(scratch.path() / "file") << "x";
    const auto dir = scratch.path() / "file" / ".." / "rec";
    auto t =
        runRecorder(json{{"cmd", "start"}, {"dir", dir.string()}}.dump() + "\n", {}, noServerEnv());
    ASSERT_EQ(answers(t).size(), 1u);
    EXPECT_EQ(json::parse(answers(t)[0])["code"], "start_failed");
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "rec"));
}

// A path with NUL would be cut short by the system call and record somewhere else.
TEST(Protocol, StartRefusesADirWithNul) {
    auto t = runRecorder("{\"cmd\":\"start\",\"dir\":\"/tmp/a\\u0000b\"}\n", {}, noServerEnv());
    ASSERT_EQ(answers(t).size(), 1u);
    EXPECT_EQ(json::parse(answers(t)[0])["code"], "start_failed");
}

// Payload bytes: compact, sorted, slashes escaped, UTF-8 kept, one LF and nothing else.
TEST(Protocol, LineBytesAreExact) {
    RecorderProcess p({}, noServerEnv());
    p.send(std::string(R"({"cmd":"x/\u00e9\u2603"})"));
    p.closeInput();
    std::string all;
    for (auto& l : p.readAll())
        all += l + "\n";
    EXPECT_NE(all.find("{\"code\":\"bad_command\",\"event\":\"error\",\"message\":\"unknown "
                       "command x\\/\xc3\xa9\xe2\x98\x83\"}\n"),
              std::string::npos);
    EXPECT_EQ(all.find('\r'), std::string::npos);
    EXPECT_EQ(p.waitExit(), 0);
}

// A line over the cap answered more than once, read byte by byte for minutes, or taking the
// line after it along.
TEST(Protocol, OverlongLineGetsOneErrorAndTheNextLineIsRead) {
    auto t = runRecorder(std::string(16 << 20, '{') + "\n{\"cmd\":\"stop\"}\n", {}, noServerEnv());
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(
        answers(t),
        (std::vector<std::string>{
            R"({"code":"bad_command","event":"error","message":"command line longer than 1048576 bytes"})",
            kNotRecording}));
}

// No input line, however malformed, may end the process or stop it answering.
TEST(Protocol, SurvivesHostileInput) {
    std::mt19937 rng(12345);
    std::vector<std::string> seeds = {R"({"cmd":"start","dir":""})",
                                      R"({"cmd":"watch","on":3})",
                                      R"({"cmd":"stop"})",
                                      R"({"cmd":"permissions"})",
                                      R"({"cmd":["a"],"x":{"y":[1,2,{"z":null}]}})",
                                      R"({"cmd":"start","segmentSeconds":1e999,"apps":[5]})"};
    std::string input;
    size_t lines = 0;
    auto add = [&](std::string line) {
        // Newlines inside would split lines; "quit" would end the run early.
        std::replace(line.begin(), line.end(), '\n', ' ');
        if (line.find("quit") != std::string::npos) return;
        if (line.find("start") != std::string::npos && line.find("dir") != std::string::npos)
            return;  // keeps the run from creating directories where random bytes say
        input += line + "\n";
        ++lines;
    };
    for (int i = 0; i < 2000; ++i) {
        std::string line = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits && !line.empty(); ++e) {
            size_t pos = rng() % line.size();
            switch (rng() % 3) {
                case 0:
                    line[pos] = static_cast<char>(rng() % 256);
                    break;
                case 1:
                    line.erase(pos, 1);
                    break;
                default:
                    line.insert(pos, 1, static_cast<char>(rng() % 256));
                    break;
            }
        }
        add(line);
    }
    for (int i = 0; i < 200; ++i) {
        std::string line(1 + rng() % 300, ' ');
        for (auto& c : line)
            c = static_cast<char>(rng() % 256);
        add(line);
    }
    add(std::string(200000, '[') + std::string(200000, ']'));
    add("{\"cmd\":" + std::string(100000, '{'));
    add(R"({"cmd":"stop","n":1e999999})");
    add(R"({"cmd":"stop","n":-123456789012345678901234567890})");
    add(std::string(3 << 20, 'a'));
    add("{\"cmd\":\"" + std::string(1 << 20, 'b') + "\"}");
    input += "{\"cmd\":\"stop\"}\n";

    auto t = runRecorder(input, {}, noServerEnv());
    ASSERT_EQ(t.status, 0);
    ASSERT_FALSE(t.lines.empty());
    for (const auto& line : t.lines) {
        auto e = json::parse(line, nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << line.substr(0, 200);
        ASSERT_TRUE(e.contains("event"));
    }
    EXPECT_EQ(t.lines.back(), kNotRecording);
    EXPECT_GT(t.lines.size(), lines / 2);
}

// ------------------------------------------------------------------ start argument rules

struct StartCase {
    const char* name;
    json command;
    double segmentSeconds;
    std::string tap;
    AppList apps;
    std::vector<std::string> ignored = {};
};

class StartArguments : public ::testing::TestWithParam<StartCase> {};

// Each default, clamp and type rule of the optional "start" arguments, and the arguments that
// "started" names as ignored (a typo the parent is never told about, or a clamp taken for one).
TEST_P(StartArguments, ReadsDefaultsAndClamps) {
    const auto& c = GetParam();
    auto args = readStartOptions(c.command, "/rec");
    EXPECT_EQ(args.segmentSeconds, c.segmentSeconds);
    EXPECT_EQ(args.tapMode, c.tap);
    EXPECT_EQ(args.apps, c.apps);
    EXPECT_EQ(args.ignored, c.ignored);
}

const std::string k200(200, 'x');
const std::string k201(201, 'x');
using Names = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Rules, StartArguments,
    ::testing::Values(
        StartCase{"Default", json::object(), 300, "mic_holder", std::nullopt},
        StartCase{"One", {{"segmentSeconds", 1}}, 5, "mic_holder", std::nullopt},
        StartCase{"Huge", {{"segmentSeconds", 100000}}, 3600, "mic_holder", std::nullopt},
        StartCase{"FourPointFive", {{"segmentSeconds", 4.5}}, 5, "mic_holder", std::nullopt},
        StartCase{"SixtyPointFive", {{"segmentSeconds", 60.5}}, 60.5, "mic_holder", std::nullopt},
        StartCase{"Text",
                  {{"segmentSeconds", "60"}},
                  300,
                  "mic_holder",
                  std::nullopt,
                  Names{"segmentSeconds"}},
        StartCase{"Boolean",
                  {{"segmentSeconds", true}},
                  300,
                  "mic_holder",
                  std::nullopt,
                  Names{"segmentSeconds"}},
        StartCase{"Negative", {{"segmentSeconds", -7}}, 5, "mic_holder", std::nullopt},
        StartCase{"TapAll", {{"tap", "all"}}, 300, "all", std::nullopt},
        StartCase{"TapNone", {{"tap", "none"}}, 300, "none", std::nullopt},
        StartCase{"TapCaps", {{"tap", "ALL"}}, 300, "mic_holder", std::nullopt, Names{"tap"}},
        StartCase{"TapTypo", {{"tap", "al"}}, 300, "mic_holder", std::nullopt, Names{"tap"}},
        StartCase{"TapNumber", {{"tap", 3}}, 300, "mic_holder", std::nullopt, Names{"tap"}},
        StartCase{"NullsAreIgnoredToo",
                  {{"offsetMs", nullptr}, {"echoCancel", nullptr}, {"tap", nullptr}},
                  300,
                  "mic_holder",
                  std::nullopt,
                  Names{"tap", "offsetMs", "echoCancel"}},
        StartCase{
            "EveryOptionalOneWrong",
            {{"segmentSeconds", "10"},
             {"tap", "al"},
             {"offsetMs", "5"},
             {"offsetMeasuredAtMs", json::array()},
             {"echoCancel", "yes"},
             {"live", 1},
             {"apps", {"a"}}},
            300,
            "mic_holder",
            std::vector<std::string>{"a"},
            Names{"segmentSeconds", "tap", "offsetMs", "offsetMeasuredAtMs", "echoCancel", "live"}},
        StartCase{"UnknownKeysAreNotArguments",
                  {{"segmentsSeconds", 10}},
                  300,
                  "mic_holder",
                  std::nullopt},
        StartCase{"AppsKeptInOrder",
                  {{"apps", {"b.c", "a"}}},
                  300,
                  "mic_holder",
                  std::vector<std::string>{"b.c", "a"}},
        StartCase{"Apps200Stays",
                  {{"apps", {k200, k201, ""}}},
                  300,
                  "mic_holder",
                  std::vector<std::string>{k200}}),
    [](const auto& p) { return std::string(p.param.name); });

struct BadAppsCase {
    const char* name;
    json apps;
    const char* message;
};

class StartRefusesApps : public ::testing::TestWithParam<BadAppsCase> {};

const char* const kNotTexts = "\"apps\" must be a list of texts";
const char* const kNoIdentifier = "\"apps\" holds no identifier of 1 to 200 characters";

// A malformed filter read as "no filter" records every microphone holder: the start is refused
// with the argument named, before any directory is made, and the command loop goes on.
TEST_P(StartRefusesApps, AsABadCommandAndRecordsNothing) {
    const auto& c = GetParam();
    EXPECT_THROW(
        {
            try {
                readStartOptions({{"apps", c.apps}}, "/r");
            } catch (const BadStartArgument& e) {
                EXPECT_STREQ(e.what(), c.message);
                throw;
            }
        },
        BadStartArgument);

    const auto dir = std::filesystem::temp_directory_path() /
                     ("tern-apps-" + std::to_string(getpid()) + "-" + c.name);
    auto t = runRecorder(json{{"cmd", "start"}, {"dir", dir.string()}, {"apps", c.apps}}.dump() +
                             "\n{\"cmd\":\"stop\"}\n",
                         {}, noServerEnv());
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(answers(t),
              (std::vector<std::string>{
                  json{{"event", "error"}, {"code", "bad_command"}, {"message", c.message}}.dump(),
                  kNotRecording}));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, StartRefusesApps,
    ::testing::Values(BadAppsCase{"Text", "com.example.Call", kNotTexts},
                      BadAppsCase{"Number", 5, kNotTexts}, BadAppsCase{"Null", nullptr, kNotTexts},
                      BadAppsCase{"Object", {{"a", 1}}, kNotTexts},
                      BadAppsCase{"ListOfNumber", json::array({5}), kNotTexts},
                      BadAppsCase{"TextAndNumber", json::array({"com.example.Call", 7}), kNotTexts},
                      BadAppsCase{"EmptyList", json::array(), kNoIdentifier},
                      BadAppsCase{"EmptyAnd201", json::array({"", k201}), kNoIdentifier}),
    [](const auto& p) { return std::string(p.param.name); });

// Offsets pass unchanged, and a non-number counts as absent.
TEST(StartArgumentsOffsets, PassThroughOrAbsent) {
    auto given =
        readStartOptions({{"offsetMs", -12.75}, {"offsetMeasuredAtMs", 123456789.5}}, "/r");
    EXPECT_EQ(given.offsetMs, -12.75);
    EXPECT_EQ(given.offsetMeasuredAtMs, 123456789.5);
    auto wrong = readStartOptions({{"offsetMs", "5"}, {"offsetMeasuredAtMs", nullptr}}, "/r");
    EXPECT_EQ(wrong.offsetMs, std::nullopt);
    EXPECT_EQ(wrong.offsetMeasuredAtMs, std::nullopt);
    EXPECT_EQ(wrong.ignored, (std::vector<std::string>{"offsetMs", "offsetMeasuredAtMs"}));
}

// Echo cancellation and live audio only on an explicit true: anything else leaves the recording
// as it is without them.
TEST(StartArgumentsFlags, OnlyTrueTurnsThemOn) {
    EXPECT_TRUE(readStartOptions({{"echoCancel", true}}, "/r").echoCancel);
    EXPECT_TRUE(readStartOptions({{"live", true}}, "/r").live);
    for (const json& other : {json(false), json("true"), json(1), json(nullptr)}) {
        EXPECT_FALSE(readStartOptions({{"echoCancel", other}}, "/r").echoCancel) << other;
        EXPECT_FALSE(readStartOptions({{"live", other}}, "/r").live) << other;
    }
    EXPECT_FALSE(readStartOptions(json::object(), "/r").echoCancel);
    EXPECT_FALSE(readStartOptions(json::object(), "/r").live);
}

// "mic": a source by name, the call alone, or a refusal for every form that could be misread
// as the default, which would record the room the parent meant to leave out.
TEST(StartArgumentsMic, ANameFalseOrARefusal) {
    EXPECT_TRUE(readStartOptions(json::object(), "/r").mic.record);
    EXPECT_TRUE(readStartOptions({{"mic", true}}, "/r").mic.record);
    EXPECT_FALSE(readStartOptions({{"mic", false}}, "/r").mic.record);
    const auto named = readStartOptions({{"mic", "alsa_input.usb"}}, "/r").mic;
    EXPECT_TRUE(named.record);
    EXPECT_EQ(named.source, "alsa_input.usb");
    for (const json& bad : {json(""), json(0), json(nullptr), json::array({"a"}), json::object()}) {
        EXPECT_THROW(readStartOptions({{"mic", bad}}, "/r"), BadStartArgument) << bad;
    }
    EXPECT_THROW(readStartOptions({{"mic", false}, {"echoCancel", true}}, "/r"), BadStartArgument);
}

// "apps" lengths count user-perceived characters, not bytes or code points.
TEST(StartArgumentsApps, CountsGraphemeClusters) {
    EXPECT_EQ(graphemeCount(""), 0u);
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount("e\xcc\x81"), 1u);                         // e + combining acute
    EXPECT_EQ(graphemeCount("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"), 1u);  // thumbs up + skin tone
    std::string combined;
    for (int i = 0; i < 200; ++i)
        combined += "e\xcc\x81";  // 400 code points, 200 characters
    auto args = readStartOptions({{"apps", {combined}}}, "/r");
    ASSERT_TRUE(args.apps);
    EXPECT_EQ(args.apps->at(0), combined);
}

// The command-line modes: help and version answer on the terminal without entering command mode
// (which would wait on stdin), "list" says plainly that no audio server answers, and a command
// line a parent made up for itself still runs command mode.
TEST(CommandLine, ModesAnswerAndOtherArgumentsRunCommandMode) {
    auto help = runRecorder("", {"--help"}, noServerEnv());
    EXPECT_EQ(help.status, 0);
    ASSERT_FALSE(help.lines.empty());
    EXPECT_EQ(help.lines[0], "Usage: tern-recorder [MODE]");
    std::string text;
    for (const auto& line : help.lines)
        text += line + "\n";
    for (const char* mode :
         {"selftest DIR", "recover DIR", "export DIR OUT", "list", "--version", "protocol.md"}) {
        EXPECT_NE(text.find(mode), std::string::npos) << mode;
    }

    auto version = runRecorder("", {"--version"}, noServerEnv());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.lines,
              std::vector<std::string>{"tern-recorder " TERN_VERSION " (protocol 1)"});

    auto list = runRecorder("", {"list"}, noServerEnv());
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.lines, std::vector<std::string>{R"({"code":"no_audio_server","event":"error",)"
                                                   R"("message":"no audio server answers"})"});
    EXPECT_EQ(list.stderrText, "tern-recorder: no_audio_server: no audio server answers\n");

    for (std::vector<std::string> args : {std::vector<std::string>{"--help", "--verbose"},
                                          {"--parent-token", "--version"},
                                          {"--parent-token", "selftest"},
                                          {"list", "all"},
                                          {"-h"}}) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        auto t = runRecorder("{\"cmd\":\"stop\"}\n", args, noServerEnv());
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(readyCount(t), 1u);
        EXPECT_EQ(answers(t),
                  std::vector<std::string>{R"({"counts":{"call":0,"mic":0},)"
                                           R"("event":"stopped","reason":"not_recording"})"});
    }
}

// "selftest", "recover" or "export" without its directory (or output) once ran command mode,
// silently waiting on the terminal: a usage line on standard error and status 2, nothing on
// standard output.
TEST(CommandLine, ModesWithoutTheirDirectoryPrintUsage) {
    for (std::vector<std::string> args : {std::vector<std::string>{"selftest"},
                                          {"recover"},
                                          {"recover", ""},
                                          {"export"},
                                          {"export", "/tmp"},
                                          {"export", "/tmp", ""}}) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
        auto t = runRecorder("{\"cmd\":\"stop\"}\n", args, noServerEnv());
        EXPECT_EQ(t.status, 2);
        EXPECT_TRUE(t.lines.empty());
        const std::string operands = args[0] == "export" ? " DIR OUT" : " DIR";
        EXPECT_EQ(t.stderrText, "Usage: tern-recorder " + args[0] + operands +
                                    " (tern-recorder --help lists every mode)\n");
    }
}

// A recovery of a directory that is not there says that, and not that it may be being recorded.
TEST(CommandLine, RecoverOfAMissingDirectorySaysItDoesNotExist) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tern-missing-" + std::to_string(getpid()));
    auto t = runRecorder("", {"recover", dir.string()}, noServerEnv());
    EXPECT_EQ(t.status, 1);
    const std::string message = dir.string() + " does not exist";
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(json::parse(t.lines[0]),
              (json{{"event", "error"}, {"code", "recover_failed"}, {"message", message}}));
    EXPECT_EQ(t.stderrText, "tern-recorder: recover_failed: " + message + "\n");
}

}  // namespace
}  // namespace tern
