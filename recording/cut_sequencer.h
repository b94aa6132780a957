// The order in which a recording's cuts are listed: the two streams of a cut encode on queues
// of their own and finish in any order, and come out here in cut order, each cut's call
// segments before its microphone's, the microphone paired with its cut's call for the quiet
// rule, and each spool released once a manifest that lists its segment is on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stream/finished_segment.h"
#include "stream/take_encoder.h"

namespace tern {

// A microphone segment counts as quiet when the call segment of the same cut carried speech
// and the microphone heard next to nothing; both levels are linear and taken before gain.
bool micQuiet(float callLevel, float micLevel);

// One segment as it is listed.
struct Listing {
    const FinishedSegment& segment;
    bool quiet = false;
    bool blocked = false;
    int64_t retaps = 0;
};

// What the sequencer drives: the manifest, the events, the files.
class CutSink {
  public:
    virtual ~CutSink() = default;
    // Adds the segment to the manifest: true when a manifest that lists it is on disk.
    virtual bool list(const Listing& listing) = 0;
    // Announces the segment, once it is in the manifest.
    virtual void announce(const Listing& listing) = 0;
    // Deletes a listed segment's spool.
    virtual void release(const FinishedSegment& segment) = 0;
};

// Lives on the recording's control queue; every call comes from there.
class CutSequencer {
  public:
    explicit CutSequencer(CutSink& sink) : sink_(sink) {}
    CutSequencer(const CutSequencer&) = delete;
    CutSequencer& operator=(const CutSequencer&) = delete;

    struct Cut {
        int64_t period = 0;
        int64_t retaps = 0;  // tap restarts in the call segment
        // The loud figure of the cut's call take; none when the cut has no call audio.
        std::optional<float> callLevel;
        // The microphone's echo removal reads the cut's call spool, which must stay until then.
        bool echoReadsCall = false;
        std::function<void()> listed;  // once both streams of the cut are listed
    };
    // A cut handed to the encoders; its number, for callDone and micDone.
    int64_t submit(Cut cut);
    // The call encoder's result for cut `seq`: listed at once (the call goes first), then any
    // microphone results of cuts up to it that came first.
    void callDone(int64_t seq, const FinishResult& done);
    // The microphone encoder's result for cut `seq`, with the takes it still holds after it: the
    // cut's call spool is free of the echo removal now; listed once the cut's call is.
    void micDone(int64_t seq, FinishResult done, size_t pending);
    // The stop's retries of earlier failed encodes, once nothing is in flight: the call's
    // segments first.
    void retried(const FinishResult& callDone, const FinishResult& micDone, size_t micPending);

    // A manifest that lists every segment so far is on disk: their spools go, but for a call
    // spool that its cut's echo removal may still read, which goes when that is over.
    void onDisk();
    // The spools of segments listed in no manifest on disk yet.
    std::vector<std::string> unlistedSpools() const;

  private:
    struct InFlight {
        int64_t period = 0;
        int64_t retaps = 0;
        std::function<void()> listed;
    };
    struct MicResult {
        int64_t seq = 0;
        FinishResult done;
        size_t pending = 0;
    };

    void list(const FinishedSegment& segment, bool quiet, bool blocked, int64_t retaps);
    void listMic(MicResult result);
    float callLevelOf(int64_t period) const;

    CutSink& sink_;
    int64_t cutsSent_ = 0;                  // cuts handed to the encoders
    int64_t callListedThrough_ = 0;         // the last cut whose call segments are listed
    std::map<int64_t, InFlight> inFlight_;  // by cut, until its microphone segments are listed
    std::vector<MicResult> micWaiting_;     // finished before their cut's call was listed
    std::map<int64_t, float> callLevels_;   // call segment level by period, until its mic is listed
    std::set<int64_t> echoReading_;         // periods whose call spool the echo removal may read
    std::vector<FinishedSegment> heldForEcho_;  // listed call segments whose spools wait for it
    // Listed segments whose spools wait for a manifest write that succeeds.
    std::vector<FinishedSegment> unlisted_;
};

}  // namespace tern
