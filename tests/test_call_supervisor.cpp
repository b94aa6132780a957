// The supervision's decisions over plain facts: every reason to make the call tap again, when
// call audio counts as blocked, and what a quiet microphone gets.
#include "recording/call_supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tern {
namespace {

// A tap on one playing process that delivers sound on its clock.
CallFacts flowing() {
    CallFacts f;
    f.haveTap = true;
    f.wantedPids = {10, 11};
    f.tappedPids = {10, 11};
    f.clockNow = "speaker";
    f.clockTapped = "speaker";
    f.playing = true;
    f.sinceLastMs = 40.0;
    f.sinceSegmentStartMs = 60000.0;
    f.permission = "granted";
    return f;
}

struct RetapCase {
    const char* name;
    std::function<void(CallFacts&)> change;
    std::optional<std::string> reason;
    std::optional<std::string> blocked;
};

class RetapReasons : public ::testing::TestWithParam<RetapCase> {};

// Catches a reason missed, one given where nothing changed, or the order of the reasons changed
// (a restarted server before everything; a moved output before a stall).
TEST_P(RetapReasons, FollowTheFacts) {
    CallFacts f = flowing();
    GetParam().change(f);
    EXPECT_EQ(retapReason(f), GetParam().reason);
    EXPECT_EQ(blockedReason(f), GetParam().blocked);
}

const RetapCase kRetapCases[] = {
    {"Flowing", [](CallFacts&) {}, std::nullopt, std::nullopt},
    {"ServerRestarted", [](CallFacts& f) { f.serverRestarted = true; }, "server_restarted",
     std::nullopt},
    {"ApplicationRestarted",
     [](CallFacts& f) {
         f.wantedPids = {10, 12};
     },
     "holders_changed", std::nullopt},
    {"NoHolderNowKeepsTheTap", [](CallFacts& f) { f.wantedPids = {}; }, std::nullopt, std::nullopt},
    {"OutputMoved",
     [](CallFacts& f) {
         f.clockNow = "headset";
         f.sinceLastMs = 9000.0;
     },
     "output_moved", std::nullopt},
    {"OutputMovedWithoutAHolderKeepsTheTap",
     [](CallFacts& f) {
         f.clockNow = "headset";
         f.wantedPids = {};
     },
     std::nullopt, std::nullopt},
    {"Stalled", [](CallFacts& f) { f.sinceLastMs = 3000.0; }, "stalled", std::nullopt},
    {"StalledSinceTheCutWithoutAudio",
     [](CallFacts& f) {
         f.sinceLastMs.reset();
         f.sinceSegmentStartMs = 3000.0;
     },
     "stalled", std::nullopt},
    {"StallWhilePausedIsNone",
     [](CallFacts& f) {
         f.sinceLastMs = 9000.0;
         f.paused = true;
     },
     std::nullopt, std::nullopt},
    {"NotPlayingIsNoStall",
     [](CallFacts& f) {
         f.sinceLastMs = 9000.0;
         f.playing = false;
     },
     std::nullopt, std::nullopt},
    {"HolderAppeared",
     [](CallFacts& f) {
         f.haveTap = false;
         f.matchingHolder = true;
     },
     "holder_appeared", std::nullopt},
    {"NoTapNoHolder", [](CallFacts& f) { f.haveTap = false; }, std::nullopt, std::nullopt},
    {"ZerosJustShortOfTenSeconds", [](CallFacts& f) { f.zeroedForS = 9.9; }, std::nullopt,
     std::nullopt},
    {"ZerosReTappedOnce", [](CallFacts& f) { f.zeroedForS = 10.0; }, "silent", std::nullopt},
    {"ZerosAfterTheReTapNotYetBlocked",
     [](CallFacts& f) {
         f.zeroedForS = 14.0;
         f.zeroRunAtRetapS = 10.0;
     },
     std::nullopt, std::nullopt},
    {"ZerosAfterTheReTapBlocked",
     [](CallFacts& f) {
         f.zeroedForS = 15.0;
         f.zeroRunAtRetapS = 10.0;
     },
     std::nullopt, "silent"},
    {"ZerosOfAMutedStreamReportedAtOnce",
     [](CallFacts& f) {
         f.zeroedForS = 10.0;
         f.muted = true;
     },
     std::nullopt, "muted"},
    {"ZerosUnderARefusalReportedAtOnce",
     [](CallFacts& f) {
         f.zeroedForS = 10.0;
         f.permission = "denied";
     },
     std::nullopt, "permission"},
    {"SoundUnderARefusalIsNotBlocked", [](CallFacts& f) { f.permission = "denied"; }, std::nullopt,
     std::nullopt},
    {"ZerosOfATargetThatDoesNotPlay",
     [](CallFacts& f) {
         f.zeroedForS = 30.0;
         f.playing = false;
     },
     std::nullopt, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Call, RetapReasons, ::testing::ValuesIn(kRetapCases),
                         [](const auto& c) { return std::string(c.param.name); });

struct MicCase {
    const char* name;
    MicFacts facts;
    MicAction action;
};

class MicActions : public ::testing::TestWithParam<MicCase> {};

// Catches a microphone restarted while it sounds or paused, reported before a restart was tried,
// or reported twice for one silence.
TEST_P(MicActions, FollowTheFacts) {
    EXPECT_EQ(micAction(GetParam().facts), GetParam().action);
}

MicFacts mic(double noAudioMs, double zeroedS, bool restarted, bool reported = false,
             bool paused = false) {
    MicFacts f;
    f.noAudioForMs = noAudioMs;
    f.zeroedForS = zeroedS;
    f.restartedForRun = restarted;
    f.reportedForRun = reported;
    f.paused = paused;
    f.deliveredSinceStart = noAudioMs < 1000.0;
    return f;
}

const MicCase kMicCases[] = {
    {"Sounding", mic(40, 0, false), MicAction::None},
    {"NothingFor2900Ms", mic(2900, 0, false), MicAction::None},
    {"NothingFor3s", mic(3000, 0, false), MicAction::Restart},
    {"NothingAfterTheRestart", mic(3000, 0, true), MicAction::Report},
    {"ReportedOnce", mic(9000, 0, true, true), MicAction::None},
    {"ZerosFor10s", mic(40, 10, false), MicAction::Restart},
    {"ZerosGoOnAfterTheRestart", mic(40, 14, true), MicAction::None},
    {"ZerosGoOnForFiveMore", mic(40, 15, true), MicAction::Report},
    {"PausedIsNeverRestarted", mic(9000, 0, false, false, true), MicAction::None},
};

INSTANTIATE_TEST_SUITE_P(Mic, MicActions, ::testing::ValuesIn(kMicCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Catches a new silence run that is never restarted (sound not forgetting the old run), or a
// restart taken for sound because its own clock started afresh.
TEST(MicSilence, SoundMeansDeliveredSinceTheStart) {
    MicFacts f = mic(500, 0, true);
    EXPECT_TRUE(micSounds(f));
    f.deliveredSinceStart = false;
    EXPECT_FALSE(micSounds(f));
    EXPECT_EQ(micSilence(mic(3000, 0, true)), "no_audio");
    EXPECT_EQ(micSilence(mic(40, 15, true)), "digital_silence");
}

}  // namespace
}  // namespace tern
