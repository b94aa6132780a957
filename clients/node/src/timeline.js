// A recording on one time line: segments placed by deviceStartMs, holes and pauses between them,
// and wall times from the clock mapping (startWallMs - startMonoMs).

import { SAMPLE_RATE } from './audio.js';

const SAMPLES_PER_MS = SAMPLE_RATE / 1000;

/**
 * Lays out a manifest (or "started" with the "segment" events so far: the same members).
 * Time zero is the earliest deviceStartMs of all segments, as the reference lays recordings out;
 * within a stream, a start more than `holeMs` after the previous segment's end is a hole.
 */
export function timeline(recording, { holeMs = 20 } = {}) {
  const segments = [...(recording.segments ?? [])];
  const wallOffsetMs =
    typeof recording.startWallMs === 'number' && typeof recording.startMonoMs === 'number'
      ? recording.startWallMs - recording.startMonoMs
      : null;
  const zeroMs = segments.length
    ? Math.min(...segments.map((s) => s.deviceStartMs))
    : (recording.startMonoMs ?? 0);
  const toWall = (monoMs) => (wallOffsetMs === null ? null : monoMs + wallOffsetMs);

  const placed = segments
    .map((s) => {
      const startSample = Math.round((s.deviceStartMs - zeroMs) * SAMPLES_PER_MS);
      return {
        ...s,
        offsetMs: s.deviceStartMs - zeroMs,
        endMs: s.deviceStartMs + s.durationMs,
        startSample,
        // Decoded segments may carry padding beyond their length: trim to durationMs.
        sampleCount: Math.round(s.durationMs * SAMPLES_PER_MS),
        wallStartMs: toWall(s.deviceStartMs),
      };
    })
    .sort((a, b) => a.deviceStartMs - b.deviceStartMs || (a.stream < b.stream ? -1 : 1));

  const holes = [];
  for (const stream of ['call', 'mic']) {
    const own = placed.filter((s) => s.stream === stream).sort((a, b) => a.index - b.index);
    for (let i = 1; i < own.length; i += 1) {
      const fromMs = own[i - 1].endMs;
      const toMs = own[i].deviceStartMs;
      if (toMs - fromMs > holeMs) holes.push({ stream, fromMs, toMs, durationMs: toMs - fromMs });
    }
  }
  const endMs = placed.length ? Math.max(...placed.map((s) => s.endMs)) : zeroMs;
  return {
    zeroMs,
    endMs,
    durationMs: endMs - zeroMs,
    wallOffsetMs,
    segments: placed,
    holes,
    pauses: (recording.pauses ?? []).map((p) => ({ ...p, wallFromMs: toWall(p.fromMs) })),
    toWall,
    /** The sample index on this time line (24 kHz) of a mono time. */
    sampleAt: (monoMs) => Math.round((monoMs - zeroMs) * SAMPLES_PER_MS),
  };
}
