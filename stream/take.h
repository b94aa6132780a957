// A take: the samples of one segment period as a cut hands them out of a writer, with the
// figures its segment record needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/private_file.h"
#include "stream/levels.h"
#include "stream/spool.h"
#include "stream/spool_journal.h"

namespace tern {

// The samples sit in the spool file, followed by any the disk refused, held in memory.
struct Take {
    int64_t index = 0;   // the segment it becomes
    int64_t period = 0;  // the number of takes before it; the same for both streams of a cut
    FileAt spool;        // empty when no spool file holds any of them
    uint64_t spooled = 0;
    std::vector<float> held;
    std::optional<double> start;
    bool blocked = false;
    bool echoCancelled = false;  // the call's echo is out of the samples already
    // The form of a spool made for the samples held (one a spool file names is read from it).
    SpoolForm form = SpoolForm::Float32;
    // An encoded spool (stream/spool_journal.h): `spooled` counts the segment's samples and the
    // spool holds their frames, then, unless `encodedEnded`, the samples after the frames (a kill
    // left it). `heldFrames` are the last frames, which the disk refused.
    bool encoded = false;
    bool encodedEnded = false;
    AacEncoder encodedWith = AacEncoder::NativeSteady;
    std::vector<AacPacket> heldFrames;
    double gapMs = 0.0;
    Levels levels;
    // When the call's echo was taken out: the levels of what the local speaker said (the
    // windows the canceller gave to the echo alone left out of the loud figure) and of the
    // microphone as heard. The gain follows them; without them, `levels`.
    std::optional<SpeakerLevels> speakerLevels;

    uint64_t sampleCount() const { return spooled + held.size(); }
    // Every sample in order (tests and tools; a live cut reads them in chunks).
    std::vector<float> readSamples() const;
};

// A spool left on disk, as a Take ready to finish; none when the file is not a valid spool
// (the reason in `problem`). Samples that are not finite numbers count as silence; how many
// there were goes to `replaced`.
std::optional<Take> takeFromSpool(const FileAt& spool, std::string* problem = nullptr,
                                  uint64_t* replaced = nullptr);

// What an encoded take's spool holds, as the take knows it: a take that ended holds `spooled`
// samples whether or not the disk took its end. Throws std::runtime_error.
SpoolJournalInfo journalOf(const Take& take);

// The spool header that describes a take of `stream`.
SpoolHeader spoolHeaderOf(const std::string& stream, const Take& take);

}  // namespace tern
