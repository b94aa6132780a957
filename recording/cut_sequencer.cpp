// Bookkeeping only: the sequencer never touches audio, so its rules are tested on plain records.
#include "recording/cut_sequencer.h"

#include <utility>

#include "base/constants.h"

namespace tern {

bool micQuiet(float callLevel, float micLevel) {
    return callLevel >= CALL_SPEECH_RMS && micLevel < QUIET_MIC_RMS;
}

int64_t CutSequencer::submit(Cut cut) {
    const int64_t seq = ++cutsSent_;
    // The quiet rule pairs each microphone segment with the call of its cut; a cut without
    // call audio has no entry.
    if (cut.callLevel) callLevels_[cut.period] = *cut.callLevel;
    if (cut.echoReadsCall) echoReading_.insert(cut.period);
    inFlight_[seq] = InFlight{cut.period, cut.retaps, std::move(cut.listed)};
    return seq;
}

float CutSequencer::callLevelOf(int64_t period) const {
    // A cut without call audio pairs with silence.
    auto it = callLevels_.find(period);
    return it == callLevels_.end() ? 0.0f : it->second;
}

void CutSequencer::list(const FinishedSegment& segment, bool quiet, bool blocked, int64_t retaps) {
    const Listing listing{segment, quiet, blocked, retaps};
    // A spool goes only once a manifest that lists its segment is on disk; the manifest first,
    // so that a parent reading it on the event finds the entry.
    unlisted_.push_back(segment);
    if (sink_.list(listing)) onDisk();
    sink_.announce(listing);
}

void CutSequencer::callDone(int64_t seq, const FinishResult& done) {
    auto work = inFlight_.find(seq);
    const int64_t retaps = work == inFlight_.end() ? 0 : work->second.retaps;
    for (const FinishedSegment& seg : done.segments)
        list(seg, false, seg.blocked, retaps);
    callListedThrough_ = seq;
    // Microphone segments that finished first follow now, in cut order.
    std::vector<MicResult> ready;
    std::erase_if(micWaiting_, [&](MicResult& m) {
        if (m.seq > seq) return false;
        ready.push_back(std::move(m));
        return true;
    });
    for (MicResult& m : ready)
        listMic(std::move(m));
}

void CutSequencer::micDone(int64_t seq, FinishResult done, size_t pending) {
    auto work = inFlight_.find(seq);
    const int64_t period = work == inFlight_.end() ? 0 : work->second.period;
    // The echo removal of this cut is over: its call spool may go once listed.
    if (echoReading_.erase(period) > 0) {
        std::erase_if(heldForEcho_, [&](const FinishedSegment& seg) {
            if (seg.period != period) return false;
            sink_.release(seg);
            return true;
        });
    }
    MicResult result{seq, std::move(done), pending};
    if (seq > callListedThrough_) {
        micWaiting_.push_back(std::move(result));
    } else {
        listMic(std::move(result));
    }
}

void CutSequencer::listMic(MicResult result) {
    for (const FinishedSegment& seg : result.done.segments)
        list(seg, micQuiet(callLevelOf(seg.period), seg.level), false, 0);
    auto work = inFlight_.find(result.seq);
    const int64_t period = work == inFlight_.end() ? 0 : work->second.period;
    // Once every microphone segment up to this cut is listed, their call levels can go.
    if (result.pending == 0) {
        std::erase_if(callLevels_, [&](const auto& entry) { return entry.first <= period; });
    }
    if (work != inFlight_.end()) {
        auto listed = std::move(work->second.listed);
        inFlight_.erase(work);
        if (listed) listed();
    }
}

void CutSequencer::retried(const FinishResult& callDone, const FinishResult& micDone,
                           size_t micPending) {
    for (const FinishedSegment& seg : callDone.segments) {
        list(seg, false, seg.blocked, 0);
        callLevels_[seg.period] = seg.level;
    }
    for (const FinishedSegment& seg : micDone.segments)
        list(seg, micQuiet(callLevelOf(seg.period), seg.level), false, 0);
    if (micPending == 0) callLevels_.clear();
}

void CutSequencer::onDisk() {
    for (const FinishedSegment& done : unlisted_) {
        if (done.stream == "call" && echoReading_.count(done.period) > 0) {
            heldForEcho_.push_back(done);
        } else {
            sink_.release(done);
        }
    }
    unlisted_.clear();
}

std::vector<std::string> CutSequencer::unlistedSpools() const {
    std::vector<std::string> names;
    for (const FinishedSegment& seg : unlisted_) {
        if (!seg.spool.empty()) names.push_back(seg.spool.name);
    }
    return names;
}

}  // namespace tern
