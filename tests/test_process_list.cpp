// The "list" mode's rows: every identifier the HAL knows, text that always serialises, and "no
// audio server" told apart from "no process".
#include "app/process_list.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_audio_platform.h"

namespace tern {
namespace {

using testing::FakeAudioHal;
using testing::FakeProcess;

// A row leaves out an identifier, or reports a missing pid as -1 instead of null.
TEST(ProcessList, ReportsEveryIdentifierAndTheFlags) {
    FakeAudioHal hal;
    FakeProcess browser = FakeAudioHal::process(11, 4242, "chrome", true, true);
    browser.texts = {{kTernProcessPropertyAppName, "Chromium"},
                     {kTernProcessPropertyBinary, "chrome"}};
    FakeProcess sandboxed = FakeAudioHal::process(12, 0, "org.example.Call", false, true);
    sandboxed.pid.reset();
    sandboxed.texts = {{kTernProcessPropertyPortalAppId, "org.example.Call"},
                       {kTernProcessPropertyAppId, "call"},
                       {kTernProcessPropertyBinary, "call-bin"}};
    hal.setProcesses({browser, sandboxed});

    auto rows = processList(hal);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], Json::parse(R"({"pid":4242,"bundle":"chrome","appName":"Chromium",
        "binary":"chrome","portalAppId":null,"appId":null,"holdsMic":true,"playing":true})"));
    EXPECT_EQ((*rows)[1], Json::parse(R"({"pid":null,"bundle":"org.example.Call","appName":null,
        "binary":"call-bin","portalAppId":"org.example.Call","appId":"call","holdsMic":false,
        "playing":true})"));
}

// A process name that is not UTF-8 made its whole line vanish (the event was dropped).
TEST(ProcessList, NamesThatAreNotUtf8StillGoOut) {
    FakeAudioHal hal;
    FakeProcess odd = FakeAudioHal::process(11, 7, "bad\xff", false, true);
    odd.texts = {{kTernProcessPropertyAppName, "Caf\xc3\xa9 \xc3"}};
    hal.setProcesses({odd});

    auto rows = processList(hal);
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0]["bundle"], "bad\xEF\xBF\xBD");
    EXPECT_EQ((*rows)[0]["appName"], "Caf\xc3\xa9 \xEF\xBF\xBD");
    EXPECT_TRUE(Json::accept(eventLine("process", (*rows)[0])));
}

// Without a server the list must not look like an empty graph.
TEST(ProcessList, NoServerIsNotAnEmptyList) {
    FakeAudioHal hal;
    auto empty = processList(hal);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    hal.failProcessListSize(true);
    EXPECT_FALSE(processList(hal));
}

}  // namespace
}  // namespace tern
