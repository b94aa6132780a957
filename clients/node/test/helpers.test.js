// The client's helpers on made-up data: samples decoded in little-endian order, live chunks
// placed on one time line, WAV headers, segments laid out with holes, digests checked.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  AudioChunk,
  LiveTrack,
  Recorder,
  RecorderError,
  RecorderExitedError,
  decodePcm,
  timeline,
  verifyDigests,
  wavFile,
} from '../src/index.js';
import { scratch } from './support.js';

// Catches samples read in the host's order or as unsigned, and a chunk without its wall time.
test('audio events become Int16Array chunks with their times', () => {
  const pcm = Buffer.from([0x01, 0x00, 0xff, 0x7f, 0x00, 0x80, 0xff, 0xff]).toString('base64');
  assert.deepEqual([...decodePcm(pcm)], [1, 32767, -32768, -1]);
  const started = { startMonoMs: 1000, startWallMs: 1767000000000 };
  const chunk = AudioChunk.fromEvent({ event: 'audio', atMs: 1500, pcm, stream: 'call', droppedMs: 20 }, started);
  assert.equal(chunk.wallMs, 1767000000500);
  assert.equal(chunk.endMs, 1500 + 4 / 24);
  assert.equal(chunk.droppedMs, 20);
  assert.equal(AudioChunk.fromEvent({ event: 'audio', atMs: 0, pcm: '', stream: 'mic' }).wallMs, null);
});

// Catches chunks appended one after another instead of at their times (a hole closed up).
test('a live track places each chunk at its time, with silence between', () => {
  const track = new LiveTrack(1000);
  const chunk = (atMs, n, v) => new AudioChunk({ stream: 'mic', atMs, samples: new Int16Array(n).fill(v) });
  track.add(chunk(1000, 24, 1)); // 0-1 ms
  track.add(chunk(1002, 24, 2)); // 2-3 ms, after a 1 ms hole
  track.add(chunk(999, 48, 3)); // begins before the zero: its first millisecond is cut off
  const samples = track.samples();
  assert.equal(samples.length, 72);
  assert.deepEqual([samples[0], samples[23], samples[24], samples[47], samples[48], samples[71]], [3, 3, 0, 0, 2, 2]);
});

test('a WAV file of two channels', () => {
  const wav = wavFile([Int16Array.from([1, 2, 3]), Int16Array.from([-1])]);
  assert.equal(wav.length, 44 + 3 * 2 * 2);
  assert.equal(wav.toString('ascii', 8, 16), 'WAVEfmt ');
  assert.deepEqual([wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt32LE(40)], [2, 24000, 12]);
  assert.deepEqual([wav.readInt16LE(44), wav.readInt16LE(46), wav.readInt16LE(50)], [1, -1, 0]);
});

// Catches a layout that starts at the manifest's start instead of the earliest segment, loses
// the wall mapping, or misses a hole between two segments of a stream.
test('segments on one time line, with holes and wall times', () => {
  const seg = (stream, index, deviceStartMs, durationMs) => ({ stream, index, deviceStartMs, durationMs });
  const line = timeline({
    startMonoMs: 10000,
    startWallMs: 1767000000000,
    segments: [seg('call', 0, 10100, 5000), seg('mic', 0, 10050, 5050), seg('call', 1, 15103, 3000), seg('mic', 1, 17000, 1000)],
    pauses: [{ fromMs: 15100, toMs: 17000 }],
  });
  assert.equal(line.zeroMs, 10050);
  assert.equal(line.endMs, 18103);
  assert.deepEqual(line.segments.map((s) => [s.stream, s.startSample, s.sampleCount]), [
    ['mic', 0, 121200],
    ['call', 1200, 120000],
    ['call', 121272, 72000],
    ['mic', 166800, 24000],
  ]);
  // 3 ms between the call's segments is the cut's jitter, not a hole.
  assert.deepEqual(line.holes, [{ stream: 'mic', fromMs: 15100, toMs: 17000, durationMs: 1900 }]);
  assert.equal(line.segments[0].wallStartMs, 1767000000050);
  assert.equal(line.toWall(10000), 1767000000000);
  assert.equal(line.pauses[0].wallFromMs, 1767000005100);
  assert.equal(line.sampleAt(10051), 24);
});

// Catches a changed or missing segment passing, and a manifest that points outside its
// directory being followed there.
test('digests: each segment checked in its own directory', async (t) => {
  const dir = scratch(t);
  const outside = join(dir, 'outside.m4a');
  const rec = join(dir, 'rec');
  mkdirSync(rec);
  const digest = (bytes) => createHash('sha256').update(bytes).digest('base64');
  writeFileSync(join(rec, 'call-0000.m4a'), 'good');
  writeFileSync(join(rec, 'mic-0000.m4a'), 'changed');
  writeFileSync(outside, 'elsewhere');
  const entry = (stream, file, bytes) => ({ stream, index: 0, file, sha256Base64: digest(bytes) });
  writeFileSync(
    join(rec, 'manifest.json'),
    JSON.stringify({
      segments: [
        entry('call', '/moved/away/call-0000.m4a', 'good'),
        entry('mic', join(rec, 'mic-0000.m4a'), 'original'),
        entry('call', '../outside.m4a', 'elsewhere'),
      ],
    }),
  );
  const { ok, complete, segments } = await verifyDigests(rec);
  assert.equal(ok, false);
  assert.equal(complete, false);
  assert.deepEqual(segments.map((s) => s.ok), [true, false, false]);
  assert.equal(segments[2].file, join(rec, 'outside.m4a'));
  assert.match(segments[2].error, /ENOENT/);
});

// Catches a binary that cannot be started leaving spawn() or a command waiting forever, or a
// parent told nothing of why.
test('a recorder that cannot be started rejects spawn and every command, saying why', async () => {
  const missing = '/nonexistent/tern-recorder';
  await assert.rejects(Recorder.spawn({ path: missing }), (e) => e instanceof RecorderExitedError && /ENOENT/.test(e.message));
  const rec = new Recorder({ path: missing });
  const exit = await rec.exited;
  assert.equal(exit.expected, false);
  assert.match(exit.error, /ENOENT/);
  await assert.rejects(rec.stop(), RecorderExitedError);
});

// A stand-in for the recorder's command-line modes: prints the given lines and exits with the
// given status.
function standIn(dir, lines, status) {
  const path = join(dir, 'tern-recorder');
  const body = lines.map((l) => `printf '%s\\n' '${JSON.stringify(l)}'`).join('\n');
  writeFileSync(path, `#!/bin/sh\n${body}\nexit ${status}\n`);
  chmodSync(path, 0o755);
  return path;
}

// Catches a recovery that completed (status 0, "recovered") rejected for an error that did not
// stop it, and a failed one resolved.
test('recover resolves when the recovery completed, with the errors that did not stop it', async (t) => {
  const dir = scratch(t);
  const echo = { event: 'error', code: 'echo_cancel_failed', message: 'mic segment 1: x' };
  const segment = { event: 'segment', stream: 'mic', index: 1 };
  const recovered = { event: 'recovered', dir: '/r', counts: { call: 2, mic: 2 } };
  const done = await Recorder.recover('/r', { path: standIn(dir, [echo, segment, recovered], 0) });
  assert.deepEqual(done, { recovered, segments: [segment], errors: [echo] });

  const failed = { event: 'error', code: 'recover_failed', message: '/r is not a recording: x' };
  await assert.rejects(
    Recorder.recover('/r', { path: standIn(dir, [failed], 1) }),
    (e) => e instanceof RecorderError && e.code === 'recover_failed',
  );
  await assert.rejects(Recorder.recover('/r', { path: standIn(dir, [], 1) }), RecorderExitedError);
});
