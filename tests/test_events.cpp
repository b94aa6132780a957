// The event line format.
#include "base/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tern {
namespace {

struct LineCase {
    const char* name;
    std::string event;
    Json payload;
    std::string expected;
};

class EventLine : public ::testing::TestWithParam<LineCase> {};

// Unsorted nested keys, unescaped slashes, escaped UTF-8, a payload's own "event" winning, or a
// non-finite number written as null instead of dropping the event.
TEST_P(EventLine, FormatsExactly) {
    const auto& c = GetParam();
    EXPECT_EQ(eventLine(c.event, c.payload), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Format, EventLine,
    ::testing::Values(
        LineCase{"Empty", "system_audio_requested", Json::object(),
                 R"({"event":"system_audio_requested"})"},
        LineCase{"SortedAtEveryDepth", "stopped",
                 Json{{"reason", "x"}, {"counts", Json{{"mic", 0}, {"call", 0}}}},
                 R"({"counts":{"call":0,"mic":0},"event":"stopped","reason":"x"})"},
        LineCase{"PayloadEventReplaced", "ready", Json{{"event", "other"}}, R"({"event":"ready"})"},
        LineCase{"SlashesEscaped", "started", Json{{"dir", "/tmp/x"}},
                 R"({"dir":"\/tmp\/x","event":"started"})"},
        LineCase{"Utf8Kept", "e", Json{{"t", "\xc3\xa9\xe2\x98\x83"}},
                 "{\"event\":\"e\",\"t\":\"\xc3\xa9\xe2\x98\x83\"}"},
        LineCase{"ControlEscaped", "e", Json{{"t", "a\"b\\c\n"}},
                 R"({"event":"e","t":"a\"b\\c\n"})"},
        LineCase{"NumbersAndNull", "level", Json{{"call", nullptr}, {"mic", -120.0}, {"n", 3}},
                 R"({"call":null,"event":"level","mic":-120.0,"n":3})"},
        LineCase{"NaNAsNull", "level", Json{{"mic", std::nan("")}},
                 R"({"event":"level","mic":null})"},
        LineCase{"InfinityInListAsNull", "x",
                 Json{{"a", Json::array({1.0, std::numeric_limits<double>::infinity()})}},
                 R"({"a":[1.0,null],"event":"x"})"},
        // Only the bad bytes are replaced; the rest of the text and the event stay.
        LineCase{"InvalidUtf8Replaced", "x",
                 Json{{"t", "ab\xff/c"}, {"list", Json::array({"\xc3"})}},
                 "{\"event\":\"x\",\"list\":[\"\xef\xbf\xbd\"],\"t\":\"ab\xef\xbf\xbd\\/c\"}"},
        LineCase{"InvalidUtf8KeyReplaced", "x", Json{{"k\xfe", 1}},
                 "{\"event\":\"x\",\"k\xef\xbf\xbd\":1}"}),
    [](const auto& p) { return std::string(p.param.name); });

// An event with an unserialisable value must still reach the output, whole, one per call.
TEST(Emit, WritesWholeLinesAndReplacesUnserialisable) {
    std::vector<std::string> lines;
    setEventSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    emit("mic_holders", Json{{"holders", Json::array({Json{{"bundle", "\xff"}}})}});
    emitError("bad_command", "not a JSON command");
    setEventSinkForTesting(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"event\":\"mic_holders\",\"holders\":[{\"bundle\":\"\xef\xbf\xbd\"}]}");
    EXPECT_EQ(lines[1], R"({"code":"bad_command","event":"error","message":"not a JSON command"})");
}

// The pretty form used for files keeps sorted keys and never fails on a value.
TEST(JsonText, IndentedSortedAndAlwaysWritten) {
    auto text = jsonText(Json{{"b", 1}, {"a", Json{{"d", 2}, {"c", 3}}}}, 2);
    EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
    EXPECT_LT(text.find("\"c\""), text.find("\"d\""));
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_EQ(jsonText(Json{{"x", std::numeric_limits<double>::infinity()}, {"y", "\x80"}}),
              "{\"x\":null,\"y\":\"\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace tern
