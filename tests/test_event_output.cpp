// The process's edges: the event writer on a pipe nobody reads, the command line reader, and
// text from outside made valid UTF-8.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/line_reader.h"
#include "base/constants.h"
#include "base/events.h"
#include "platform/utf8.h"

namespace tern {
namespace {

struct Pipe {
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    int read = -1;
    int write = -1;
};

std::string readAllFrom(int fd) {
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

// Pushes far more than the pipe holds while nobody reads, then reads it all.
void expectNeverWaits(Pipe& pipe) {
    std::vector<std::string> kept;  // what must arrive, in order
    size_t levelsKept = 0;
    size_t audioKept = 0;
    {
        LineOutput out(pipe.write);
        // Nobody reads yet: every push must return although the pipe is full many times over.
        for (int i = 0; i < 400; ++i) {
            std::string line = "event " + std::to_string(i) + " " +
                               std::string(static_cast<size_t>(i % 7) * 1500, 'x') + "\n";
            ASSERT_TRUE(out.push(line, false));
            kept.push_back(line);
            std::string level = "level " + std::to_string(i) + "\n";
            if (out.push(level, true)) {
                kept.push_back(level);
                ++levelsKept;
            }
            std::string audio = "audio " + std::to_string(i) + std::string(600, 'a') + "\n";
            if (out.push(audio, LineOutput::Kind::Audio)) {
                kept.push_back(audio);
                ++audioKept;
            }
        }
        // Two seconds' worth while stuck, plus what went out before the pipe filled.
        EXPECT_LE(levelsKept, EVENT_DROPPABLE_BACKLOG + 4);
        EXPECT_GE(levelsKept, EVENT_DROPPABLE_BACKLOG);
        EXPECT_LE(audioKept, EVENT_AUDIO_BACKLOG + 4);
        EXPECT_GE(audioKept, EVENT_AUDIO_BACKLOG);

        std::string got;
        std::thread reader([&] { got = readAllFrom(pipe.read); });
        out.flush();
        pipe.closeWrite();
        reader.join();
        std::string expected;
        for (const auto& line : kept)
            expected += line;
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "lines split, lost or reordered";
    }
}

// A push that waits for the reader (the cut stalls), a line written from the caller's thread
// into a blocking pipe without room, a non-blocking pipe splitting a line or gluing the next one
// onto half of it, a lost or reordered event, "level" or "audio" lines piling up without bound
// while nobody reads, or one kind taking the other's room.
TEST(LineOutput, NeverWaitsKeepsOrderAndDropsOnlyLevelsAndAudio) {
    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking pipe" : "blocking pipe");
        Pipe pipe;
        ASSERT_GE(pipe.write, 0);
        ASSERT_GT(fcntl(pipe.write, F_SETPIPE_SZ, 4096), 0);
        if (nonBlocking) {
            ASSERT_EQ(fcntl(pipe.write, F_SETFL, fcntl(pipe.write, F_GETFL) | O_NONBLOCK), 0);
        }
        expectNeverWaits(pipe);
    }
}

// A short line on an idle output that waits for a thread of its own to be woken: it is on the
// pipe when `push` returns.
TEST(LineOutput, IdleOutputWritesAShortLineAtOnce) {
    Pipe pipe;
    LineOutput out(pipe.write);
    ASSERT_TRUE(out.push("level 1\n", true));
    pollfd ready{pipe.read, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 0), 1);
    char got[16] = {};
    EXPECT_EQ(::read(pipe.read, got, sizeof got), 8);
    EXPECT_STREQ(got, "level 1\n");
}

// An "audio" line built apart from `emit` differing from the line `emit` would write: key order,
// the escaped "/" of base64, "droppedMs" only when not 0.
TEST(EventLine, AudioIsTheLineEmitWouldWrite) {
    std::vector<std::string> lines;
    setEventSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    emitAudio("call", 740158.5, 0, "AB/+cd==");
    emitAudio("mic", 12.25, 40, "////");
    setEventSinkForTesting({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        eventLine("audio", Json{{"stream", "call"}, {"atMs", 740158.5}, {"pcm", "AB/+cd=="}}));
    EXPECT_EQ(
        lines[1],
        eventLine("audio",
                  Json{{"stream", "mic"}, {"atMs", 12.25}, {"droppedMs", 40}, {"pcm", "////"}}));
}

// A parent that closed its end: pushes report the loss and flush returns instead of hanging.
TEST(LineOutput, ClosedReaderEndsTheOutputWithoutHanging) {
    signal(SIGPIPE, SIG_IGN);  // as the recorder does
    Pipe pipe;
    pipe.closeRead();
    LineOutput out(pipe.write);
    out.push(std::string(100000, 'x') + "\n", false);
    out.flush();
    EXPECT_FALSE(out.push("late\n", false));
}

struct ReaderCase {
    const char* name;
    std::string input;
    size_t cap;
    std::vector<std::string> lines;  // "<too long>" for a skipped line
};

class LineReading : public ::testing::TestWithParam<ReaderCase> {};

// Lines lost or glued across read blocks, CRLF kept, a last line without LF lost, or a line over
// the cap buffered, answered more than once, or swallowing the line after it.
TEST_P(LineReading, SplitsAndCaps) {
    const auto& c = GetParam();
    Pipe pipe;
    std::thread writer([&] {
        size_t at = 0;
        while (at < c.input.size()) {
            ssize_t n = ::write(pipe.write, c.input.data() + at, c.input.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        pipe.closeWrite();
    });
    LineReader reader(pipe.read, c.cap);
    std::vector<std::string> got;
    while (auto line = reader.next())
        got.push_back(line->tooLong ? "<too long>" : line->text);
    writer.join();
    EXPECT_EQ(got, c.lines);
}

const std::string kBlock(70000, 'a');  // longer than one read block

INSTANTIATE_TEST_SUITE_P(
    Reader, LineReading,
    ::testing::Values(
        ReaderCase{"Simple", "a\nb\r\n\nc", 100, {"a", "b", "", "c"}},
        ReaderCase{
            "AcrossBlocks", kBlock + "\n" + kBlock + "\r\nz\n", 1 << 20, {kBlock, kBlock, "z"}},
        ReaderCase{
            "AtTheCap", "abcd\nabcd\r\nabcde\nok\n", 4, {"abcd", "abcd", "<too long>", "ok"}},
        ReaderCase{"LongLineSkipped",
                   "x\n" + std::string(5 << 20, 'b') + "\n{\"cmd\":\"stop\"}\n",
                   1 << 20,
                   {"x", "<too long>", "{\"cmd\":\"stop\"}"}},
        ReaderCase{"LongLastLine", "ok\n" + std::string(300, 'c'), 100, {"ok", "<too long>"}}),
    [](const auto& p) { return std::string(p.param.name); });

struct Utf8Case {
    const char* name;
    std::string in;
    std::string out;
};

class Utf8Repair : public ::testing::TestWithParam<Utf8Case> {};

// A byte sequence that the JSON writer refuses slipping through, or valid text altered.
TEST_P(Utf8Repair, ReplacesEachBadByte) {
    const auto& c = GetParam();
    EXPECT_EQ(validUtf8(c.in), c.out);
    EXPECT_TRUE(isValidUtf8(validUtf8(c.in)));
    EXPECT_NO_THROW((void)Json(validUtf8(c.in)).dump());
}

const std::string kFffd = "\xef\xbf\xbd";

INSTANTIATE_TEST_SUITE_P(
    Text, Utf8Repair,
    ::testing::Values(Utf8Case{"Ascii", "firefox", "firefox"},
                      Utf8Case{"ValidMultibyte", "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x8e\xa7",
                               "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x8e\xa7"},
                      Utf8Case{"StrayByte", "call\xff.bin", "call" + kFffd + ".bin"},
                      Utf8Case{"Truncated", "ab\xe2\x98", "ab" + kFffd + kFffd},
                      Utf8Case{"Overlong", "\xc0\xaf", kFffd + kFffd},
                      Utf8Case{"Surrogate", "\xed\xa0\x80", kFffd + kFffd + kFffd},
                      Utf8Case{"BeyondUnicode", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      Utf8Case{"Latin1", "Gr\xfc\xdf", "Gr" + kFffd + kFffd}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tern
