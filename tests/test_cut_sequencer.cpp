// The cut sequencer on plain records: results that come back in any order are listed in cut
// order, call before microphone, each microphone segment paired with its own cut's call, and
// each spool released only once it is listed on disk and no echo removal reads it.
#include "recording/cut_sequencer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tern {
namespace {

constexpr float kSpeech = 0.1f;    // a call level above CALL_SPEECH_RMS
constexpr float kHushed = 0.001f;  // a microphone level below QUIET_MIC_RMS

// Builds a finished segment whose period equals its index. Driver numbers cuts from 0 as well, so
// "mic" 1 belongs to the second cut whichever call delivers it. The spool is only a name, such as
// ".call-0.spool".
FinishedSegment segment(const std::string& stream, int64_t index, float level = kSpeech) {
    FinishedSegment seg;
    seg.stream = stream;
    seg.index = index;
    seg.period = index;
    seg.level = level;
    // The log's sink never touches the file: any directory names it.
    static const DirectoryRef dir = Directory::open(std::filesystem::temp_directory_path());
    seg.spool = FileAt{dir, "." + stream + "-" + std::to_string(index) + ".spool"};
    return seg;
}

FinishResult result(std::vector<FinishedSegment> segments) {
    FinishResult done;
    done.segments = std::move(segments);
    return done;
}

std::string nameOf(const FinishedSegment& seg) {
    return seg.stream + "-" + std::to_string(seg.index);
}

// Writes down what the sequencer drives, in order.
class Log : public CutSink {
  public:
    bool onDisk = true;  // what a manifest write gives
    std::vector<std::string> lines;

    // Each flag is written only when set, so a plain "list mic-0" in an expected log also asserts
    // that the segment was not quiet, not blocked and carried no retaps. The return value tells
    // the sequencer whether the line reached the disk; false must hold the spool back.
    bool list(const Listing& l) override {
        std::string line = "list " + nameOf(l.segment);
        if (l.quiet) line += " quiet";
        if (l.blocked) line += " blocked";
        if (l.retaps > 0) line += " retaps=" + std::to_string(l.retaps);
        lines.push_back(line);
        return onDisk;
    }
    void announce(const Listing&) override {}
    void release(const FinishedSegment& seg) override { lines.push_back("release " + nameOf(seg)); }
};

// Submits cuts and keeps the log for one case. The log is declared first because the sequencer is
// built with a reference to it.
struct Driver {
    Log log;
    CutSequencer cuts{log};

    // Returns the sequencer's own id, which the scripts hand back to callDone and micDone. The
    // period is a separate count, and "cut N" in the log shows the period.
    int64_t submit(std::optional<float> callLevel = kSpeech, bool echo = false,
                   int64_t retaps = 0) {
        const int64_t period = next++;
        CutSequencer::Cut cut;
        cut.period = period;
        cut.callLevel = callLevel;
        cut.echoReadsCall = echo;
        cut.retaps = retaps;
        cut.listed = [this, period] { log.lines.push_back("cut " + std::to_string(period)); };
        return cuts.submit(std::move(cut));
    }
    int64_t next = 0;
};

// The log must equal expected line for line, so an extra or early event fails a case just as a
// missing one does.
struct SequenceCase {
    const char* name;
    std::function<void(Driver&)> script;
    std::vector<std::string> expected;
};

class CutSequencerOrder : public ::testing::TestWithParam<SequenceCase> {};

// Catches a microphone segment listed before its cut's call, cuts listed out of order, a
// microphone paired with another cut's call, a spool removed before a manifest lists it or
// while the echo removal reads it, and a cut's completion reported early.
TEST_P(CutSequencerOrder, ListsInCutOrderAndReleasesOnlyWhatIsSafe) {
    Driver d;
    GetParam().script(d);
    EXPECT_EQ(d.log.lines, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    CutSequencer, CutSequencerOrder,
    ::testing::Values(
        SequenceCase{
            "CallFirst",
            [](Driver& d) {
                const int64_t c = d.submit();
                // A call waits for nothing here: it is listed and released at once. The microphone
                // level 0.001 against the call's 0.1 then makes mic-0 quiet.
                d.cuts.callDone(c, result({segment("call", 0)}));
                d.cuts.micDone(c, result({segment("mic", 0, kHushed)}), 0);
            },
            {"list call-0", "release call-0", "list mic-0 quiet", "release mic-0", "cut 0"}},
        SequenceCase{"MicFirstWaitsForItsCall",
                     [](Driver& d) {
                         const int64_t c = d.submit();
                         // Nothing may be logged yet; the result is kept until callDone for the
                         // same cut, which then sets off all five lines.
                         d.cuts.micDone(c, result({segment("mic", 0)}), 0);
                         d.cuts.callDone(c, result({segment("call", 0)}));
                     },
                     {"list call-0", "release call-0", "list mic-0", "release mic-0", "cut 0"}},
        SequenceCase{"TwoCutsBothMicsFirst",
                     [](Driver& d) {
                         const int64_t a = d.submit();
                         const int64_t b = d.submit();
                         d.cuts.micDone(a, result({segment("mic", 0)}), 0);
                         d.cuts.micDone(b, result({segment("mic", 1)}), 0);
                         // Frees cut 0 alone. mic-1 has also arrived, but it stays held until its
                         // own call comes on the next line.
                         d.cuts.callDone(a, result({segment("call", 0)}));
                         d.cuts.callDone(b, result({segment("call", 1)}));
                     },
                     {"list call-0", "release call-0", "list mic-0", "release mic-0", "cut 0",
                      "list call-1", "release call-1", "list mic-1", "release mic-1", "cut 1"}},
        SequenceCase{"QuietPairsWithItsOwnCut",
                     [](Driver& d) {
                         const int64_t a = d.submit(kSpeech);
                         // Without a call level there is nothing to be quiet against, so mic-1 at
                         // 0.001 is listed plain. Pairing it with cut 0's level 0.1 would wrongly
                         // mark it quiet.
                         const int64_t b = d.submit(std::nullopt);  // no call audio
                         d.cuts.callDone(a, result({segment("call", 0)}));
                         d.cuts.callDone(b, result({}));
                         d.cuts.micDone(a, result({segment("mic", 0, kHushed)}), 0);
                         d.cuts.micDone(b, result({segment("mic", 1, kHushed)}), 0);
                     },
                     {"list call-0", "release call-0", "list mic-0 quiet", "release mic-0", "cut 0",
                      "list mic-1", "release mic-1", "cut 1"}},
        SequenceCase{"EchoRemovalHoldsTheCallSpool",
                     [](Driver& d) {
                         const int64_t c = d.submit(kSpeech, true);
                         d.cuts.callDone(c, result({segment("call", 0)}));
                         d.cuts.micDone(c, result({segment("mic", 0)}), 0);
                     },
                     {"list call-0", "release call-0", "list mic-0", "release mic-0", "cut 0"}},
        SequenceCase{"EchoRemovalHoldsUntilTheMicFinishes",
                     [](Driver& d) {
                         const int64_t a = d.submit(kSpeech, true);
                         const int64_t b = d.submit(kSpeech, true);
                         // Both calls are listed straight away, without waiting for cut 0's
                         // microphone, but neither spool is released. Each micDone then ends the
                         // reading for its own cut, so release call-0 comes just before list mic-0
                         // while call-1 stays held.
                         d.cuts.callDone(a, result({segment("call", 0)}));
                         d.cuts.callDone(b, result({segment("call", 1)}));
                         d.cuts.micDone(a, result({segment("mic", 0)}), 0);
                         d.cuts.micDone(b, result({segment("mic", 1)}), 0);
                     },
                     {"list call-0", "list call-1", "release call-0", "list mic-0", "release mic-0",
                      "cut 0", "release call-1", "list mic-1", "release mic-1", "cut 1"}},
        SequenceCase{
            "ManifestRefusedKeepsEverySpool",
            [](Driver& d) {
                // Every list call now returns false. Listing and completion go on as usual, but no
                // release may appear.
                d.log.onDisk = false;
                const int64_t c = d.submit();
                d.cuts.callDone(c, result({segment("call", 0)}));
                d.cuts.micDone(c, result({segment("mic", 0)}), 0);
                d.log.lines.push_back(std::to_string(d.cuts.unlistedSpools().size()) + " unlisted");
                // Reports that the listed segments are now on disk: both held spools go in listing
                // order, and nothing is listed twice.
                d.cuts.onDisk();
                d.log.lines.push_back(std::to_string(d.cuts.unlistedSpools().size()) + " unlisted");
            },
            {"list call-0", "list mic-0", "cut 0", "2 unlisted", "release call-0", "release mic-0",
             "0 unlisted"}},
        SequenceCase{"CallCarriesItsFlagsMicNone",
                     [](Driver& d) {
                         // The 2 retaps belong to the cut and blocked to the call segment; both
                         // show on the call's line and neither on the microphone's.
                         const int64_t c = d.submit(kSpeech, false, 2);
                         FinishedSegment call = segment("call", 0);
                         call.blocked = true;
                         d.cuts.callDone(c, result({call}));
                         d.cuts.micDone(c, result({segment("mic", 0)}), 0);
                     },
                     {"list call-0 blocked retaps=2", "release call-0", "list mic-0",
                      "release mic-0", "cut 0"}},
        SequenceCase{"RetriedMicKeepsItsPairing",
                     [](Driver& d) {
                         const int64_t a = d.submit(kSpeech);
                         d.cuts.callDone(a, result({segment("call", 0)}));
                         // Cut 0 completes without a microphone segment, so its call level has to
                         // be remembered after "cut 0" for the retry.
                         d.cuts.micDone(a, result({}), 1);  // its encode failed
                         const int64_t b = d.submit(0.0f);
                         d.cuts.callDone(b, result({segment("call", 1, 0.0f)}));
                         // One result carries segments of two periods at the same level 0.001.
                         // mic-0 is judged against period 0's call at 0.1 and is quiet; mic-1
                         // against period 1's 0.0 and is not.
                         d.cuts.micDone(
                             b, result({segment("mic", 0, kHushed), segment("mic", 1, kHushed)}),
                             0);
                     },
                     {"list call-0", "release call-0", "cut 0", "list call-1", "release call-1",
                      "list mic-0 quiet", "release mic-0", "list mic-1", "release mic-1", "cut 1"}},
        SequenceCase{"StopRetriesCallFirst",
                     [](Driver& d) {
                         // No cut was submitted, so no "cut" line follows, and the level that
                         // makes mic-4 quiet comes from the call segment of the same period passed
                         // alongside.
                         d.cuts.retried(result({segment("call", 4)}),
                                        result({segment("mic", 4, kHushed)}), 0);
                     },
                     {"list call-4", "release call-4", "list mic-4 quiet", "release mic-4"}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tern
