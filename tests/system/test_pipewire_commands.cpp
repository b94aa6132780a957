// The built recorder in a private PipeWire session: the permission answers and the system-audio
// request with its temporary global tap.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/system/pw_session.h"

namespace tern {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CallApp;
using testing::PipeWireSession;

std::vector<json> eventsOf(CallApp& recorder) {
    std::vector<json> out;
    for (const auto& line : recorder.lines()) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(j);
    }
    return out;
}

// With a server the recorder may read other clients' playback, so system audio is granted; the
// request builds its temporary global tap without an error and reports one second later.
TEST(PipeWireCommands, RequestSystemAudio) {
    PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    CallApp recorder({}, TERN_RECORDER_BIN);
    auto ready = recorder.waitLine("{\"event\":\"ready\"", 10s);
    ASSERT_TRUE(ready.has_value());
    // A refusal here is a permission regression, never a reason to skip.
    ASSERT_EQ(json::parse(*ready)["systemAudio"], "granted") << *ready;
    recorder.send(R"({"cmd":"permissions"})");
    auto permissions = recorder.waitLine("{\"event\":\"permissions\"");
    ASSERT_TRUE(permissions.has_value());
    EXPECT_EQ(json::parse(*permissions),
              (json{{"event", "permissions"}, {"mic", "granted"}, {"systemAudio", "granted"}}));

    const auto sent = std::chrono::steady_clock::now();
    recorder.send(R"({"cmd":"request_system_audio"})");
    ASSERT_TRUE(recorder.waitLine("{\"event\":\"system_audio_requested\"", 5s).has_value());
    const auto after = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(after, 950ms);
    EXPECT_LT(after, 2500ms);
    for (const auto& e : eventsOf(recorder))
        EXPECT_NE(e["event"], "error") << e.dump();
}

}  // namespace
}  // namespace tern
