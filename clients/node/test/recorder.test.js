// The client against the real recorder on a private PipeWire session: a recording with a pause
// and live audio and its export, the errors that answer commands, a crash and its recovery,
// list and watch.
// Every event the client sees is checked against the protocol's schema.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  LiveTrack,
  Recorder,
  RecorderError,
  RecorderExitedError,
  readManifest,
  timeline,
  verifyDigests,
  wavFile,
} from '../src/index.js';
import {
  haveBinaries,
  next,
  recorderBin,
  repo,
  scratch,
  sleep,
  startCall,
  startSession,
  validator,
} from './support.js';

const options = { path: recorderBin };

// A recorder whose every event is checked against the schema and whose every command is one the
// schema knows; it is ended when the test ends.
async function recorder(t, { strictCommands = true } = {}) {
  const rec = await Recorder.spawn(options);
  rec.on('event', (e) => {
    const errors = validator.validate(e, '#/$defs/Event');
    assert.deepEqual(errors, [], JSON.stringify(e).slice(0, 300));
  });
  const send = rec.send.bind(rec);
  rec.send = (command) => {
    if (strictCommands) {
      assert.deepEqual(validator.validate(command, '#/$defs/Command'), [], JSON.stringify(command));
    }
    return send(command);
  };
  t.after(() => rec.kill('SIGKILL'));
  return rec;
}

describe('the client against the recorder', { skip: !haveBinaries() && 'build tern-recorder and tern_test_call_app first' }, () => {
  let session;
  let call;
  before(async () => {
    session = startSession();
    call = await startCall();
  });
  after(async () => {
    await call?.quit();
    session?.stop();
  });

  // Catches: answers matched to the wrong command, the clock mapping missing from "started",
  // live chunks misplaced on the time line, a pause not showing as a hole, digests not checked.
  test('records with a pause and live audio into a WAV, stops, and verifies', async (t) => {
    const dir = join(scratch(t), 'rec');
    const rec = await recorder(t);
    const chunks = [];
    rec.on('audio', (c) => chunks.push(c));
    const started = await rec.start({ dir, segmentSeconds: 5, live: true });
    assert.equal(started.dir, dir);
    assert.equal(started.live, true);
    assert.ok(Number.isInteger(started.startMonoMs) && Number.isInteger(started.startWallMs));
    assert.ok(Math.abs(started.startWallMs - Date.now()) < 5000);
    assert.deepEqual(started.tap.tapped.map((p) => p.bundle), ['org.tern.testcall']);

    await next(rec, 'audio', (c) => c.stream === 'call' && c.endMs - started.startMonoMs > 1500);
    const paused = await rec.pause();
    assert.equal(paused.event, 'paused');
    await assert.rejects(rec.pause(), (e) => e instanceof RecorderError && e.code === 'already_paused');
    await sleep(800);
    await rec.resume();
    await next(rec, 'audio', (c) => c.stream === 'mic' && c.endMs - started.startMonoMs > 3500);
    const stopped = await rec.stop();
    assert.equal(stopped.reason, 'command');
    assert.deepEqual(stopped.counts, { call: 2, mic: 2 });

    const digests = await verifyDigests(dir);
    assert.ok(digests.ok && digests.complete, JSON.stringify(digests));
    assert.equal(digests.segments.length, 4);

    // The segments on one time line: before and after the pause, with the pause as a hole.
    const manifest = await readManifest(dir);
    assert.equal(manifest.startMonoMs, started.startMonoMs);
    const line = timeline(manifest);
    assert.equal(line.wallOffsetMs, started.startWallMs - started.startMonoMs);
    // The events give the same time line as the manifest.
    const live = rec.timeline().segments.map(({ event, ...s }) => s);
    assert.deepEqual(live, line.segments);
    const pause = manifest.pauses[0];
    for (const stream of ['call', 'mic']) {
      const hole = line.holes.find((h) => h.stream === stream);
      assert.ok(hole, `${stream}: no hole for the pause`);
      assert.ok(hole.fromMs <= pause.fromMs + 30 && hole.toMs >= pause.toMs - 30, JSON.stringify({ hole, pause }));
    }

    // Live audio: every chunk inside a segment, none during the pause, each stream in order.
    for (const stream of ['call', 'mic']) {
      const own = chunks.filter((c) => c.stream === stream);
      const segments = line.segments.filter((s) => s.stream === stream);
      for (const c of own) {
        assert.ok(
          segments.some((s) => c.atMs >= s.deviceStartMs - 1 && c.endMs <= s.endMs + 1),
          `${stream} chunk at ${c.atMs} lies in no segment`,
        );
        assert.equal(c.wallMs, c.atMs + line.wallOffsetMs);
      }
      for (let i = 1; i < own.length; i += 1) assert.ok(own[i].atMs >= own[i - 1].endMs - 1);
    }
    const tracks = ['call', 'mic'].map((stream) => {
      const track = new LiveTrack(line.zeroMs);
      for (const c of chunks.filter((x) => x.stream === stream)) track.add(c);
      return track.samples();
    });
    const wav = join(dir, '..', 'live.wav');
    writeFileSync(wav, wavFile(tracks));
    const bytes = readFileSync(wav);
    assert.equal(bytes.toString('ascii', 0, 4), 'RIFF');
    assert.equal(bytes.readUInt16LE(22), 2);
    const frames = bytes.readUInt32LE(40) / 4;
    assert.ok(Math.abs(frames / 24 - line.durationMs) < 300, `${frames / 24} ms of ${line.durationMs}`);
    // The call's tone is in the live copy, and silence where the pause was.
    const rms = (x) => Math.sqrt(x.reduce((a, v) => a + v * v, 0) / Math.max(1, x.length));
    const at = (ms) => Math.round((ms - line.zeroMs) * 24);
    assert.ok(rms(tracks[0].subarray(at(line.zeroMs + 200), at(line.zeroMs + 1200))) > 1000);
    assert.equal(rms(tracks[0].subarray(at(pause.fromMs + 50), at(pause.toMs - 50))), 0);

    // The recorder's own export: the same time line at 16 kHz, the pause silent.
    const out = join(dir, '..', 'export.wav');
    const exported = await Recorder.export(dir, out, { ...options, rate: 16000 });
    assert.deepEqual(validator.validate(exported, '#/$defs/Event'), []);
    assert.deepEqual(exported.streams, ['call', 'mic']);
    assert.equal(exported.durationMs, line.durationMs);
    const file = readFileSync(out);
    const chunk = (id) => {
      let at = 12;
      while (file.toString('ascii', at, at + 4) !== id) at += 8 + file.readUInt32LE(at + 4);
      return at + 8;
    };
    const fmt = chunk('fmt ');
    assert.equal(file.readUInt16LE(fmt + 2), 2);
    assert.equal(file.readUInt32LE(fmt + 4), 16000);
    const data = chunk('data');
    const pcm = new Int16Array(file.buffer.slice(file.byteOffset + data, file.byteOffset + data + file.readUInt32LE(data - 4)));
    assert.equal(pcm.length / 2, line.durationMs * 16);
    const callAt = (ms) => Math.round((ms - line.zeroMs) * 16) * 2;
    const pausedCall = pcm.subarray(callAt(pause.fromMs + 50), callAt(pause.toMs - 50)).filter((_, i) => i % 2 === 0);
    assert.equal(rms(pausedCall), 0);
    await assert.rejects(
      Recorder.export(dir, join(dir, '..', 'export.mp3'), options),
      (e) => e instanceof RecorderError && e.code === 'export_failed',
    );
  });

  // Catches: an error taken as the answer of another command, commands sent before the previous
  // one is answered, a refused start that leaves the client thinking it records.
  test('errors answer the commands they belong to, in order', async (t) => {
    const base = scratch(t);
    // Some commands here are malformed on purpose.
    const rec = await recorder(t, { strictCommands: false });
    const refused = async (promise, code) =>
      assert.rejects(promise, (e) => e instanceof RecorderError && e.code === code && e.event.message.length > 0);
    // Sent at once; answered one by one in order.
    const answers = await Promise.allSettled([
      rec.permissions(),
      rec.pause(),
      rec.resume(),
      rec.stop(),
      rec.start({ dir: '' }),
      rec.permissions(),
    ]);
    assert.deepEqual(
      answers.map((a) => (a.status === 'fulfilled' ? a.value.event : a.reason.code)),
      ['permissions', 'not_recording', 'not_recording', 'stopped', 'bad_command', 'permissions'],
    );
    assert.equal(answers[3].value.reason, 'not_recording');
    await refused(rec.start({ dir: join(base, 'a'), apps: [] }), 'bad_command');
    writeFileSync(join(base, 'file'), '');
    await refused(rec.start({ dir: join(base, 'file') }), 'start_failed');
    assert.equal(rec.recording, null);

    await rec.start({ dir: join(base, 'b'), segmentSeconds: 5, tap: 'none' });
    await refused(rec.start({ dir: join(base, 'c') }), 'already_recording');
    await refused(rec.resume(), 'not_paused');
    assert.equal(rec.recording.dir, join(base, 'b'));
    const stopped = await rec.stop();
    assert.equal(stopped.dir, join(base, 'b'));
    await assert.rejects(rec.send({ cmd: 'nonsense' }), TypeError);
  });

  // Catches: a crash that leaves a pending command hanging, or a parent that cannot tell a
  // crash from an exit it asked for; the interrupted recording is completed by recover.
  test('a crashed recorder rejects what waits, names the recording, and recover completes it', async (t) => {
    const dir = join(scratch(t), 'rec');
    const rec = await recorder(t);
    await rec.start({ dir, segmentSeconds: 5 });
    await next(rec, 'level');
    await next(rec, 'level');
    const exit = new Promise((res) => rec.once('exit', res));
    process.kill(rec.pid, 'SIGKILL');
    const pending = rec.pause().then(
      () => null,
      (e) => e,
    );
    const info = await exit;
    assert.deepEqual(info, { code: null, signal: 'SIGKILL', expected: false, interrupted: dir });
    const error = await pending;
    // The pause either reached the recorder before the kill and was answered, or was not.
    if (error) assert.ok(error instanceof RecorderExitedError, String(error));
    await assert.rejects(rec.stop(), RecorderExitedError);

    const { recovered, segments } = await Recorder.recover(dir, options);
    assert.equal(recovered.dir, dir);
    assert.ok(recovered.counts.mic >= 1 && segments.length >= 1);
    const digests = await verifyDigests(dir);
    assert.ok(digests.ok && digests.complete);
    await assert.rejects(Recorder.recover(join(dir, 'missing'), options), (e) => e.code === 'recover_failed');
  });

  // Catches: list and watch not giving the call application by its bundle and name, or the
  // microphone sources by the names start's "mic" takes.
  test('list and watch show the call application', async (t) => {
    const { processes, sources } = await Recorder.list(options);
    for (const p of [...processes, ...sources]) assert.deepEqual(validator.validate(p, '#/$defs/Event'), []);
    assert.deepEqual(sources.filter((s) => s.default).map((s) => s.name), ['tern-mic']);
    const callProcess = processes.find((p) => p.pid === call.pid);
    assert.equal(callProcess?.bundle, 'org.tern.testcall');
    assert.equal(callProcess.holdsMic, true);

    const rec = await recorder(t);
    const holders = next(rec, 'mic_holders', (e) => e.holders.some((h) => h.pid === call.pid));
    await rec.watch();
    const holder = (await holders).holders.find((h) => h.pid === call.pid);
    assert.deepEqual(holder, { bundle: 'org.tern.testcall', name: 'org.tern.testcall', output: true, pid: call.pid });
  });

  // Catches: a README example that does not run as printed.
  test('the README example runs', async (t) => {
    const base = scratch(t);
    const readme = readFileSync(join(repo, 'clients', 'node', 'README.md'), 'utf8');
    const code = /```js\n([\s\S]*?)```/.exec(readme)[1]
      .replace("from 'tern-recorder'", `from '${join(repo, 'clients', 'node', 'src', 'index.js')}'`)
      .replaceAll('/tmp/call-1', join(base, 'call-1'))
      .replace('10_000', '2_000');
    writeFileSync(join(base, 'example.mjs'), code);
    const out = execFileSync(process.execPath, [join(base, 'example.mjs')], {
      encoding: 'utf8',
      env: { ...process.env, TERN_RECORDER_BIN: recorderBin },
    });
    assert.match(out, /digests match: true \[\]/);
    const wav = readFileSync(join(base, 'call-1-mic.wav'));
    assert.ok(wav.readUInt32LE(40) / 2 / 24000 > 1.5, `${wav.readUInt32LE(40)} bytes of samples`);
  });

  // Catches: quit that does not stop the recording first, or commands accepted after the exit.
  test('quit stops the recording and ends the process', async (t) => {
    const dir = join(scratch(t), 'rec');
    const rec = await recorder(t);
    await rec.start({ dir, segmentSeconds: 5, tap: 'none' });
    await next(rec, 'level');
    const stopped = next(rec, 'stopped');
    const exit = await rec.quit();
    assert.equal((await stopped).reason, 'quit');
    assert.deepEqual(exit, { code: 0, signal: null, expected: true, interrupted: null });
    await assert.rejects(rec.permissions(), RecorderExitedError);
    assert.ok((await verifyDigests(dir)).ok);
  });
});

// The test backend needs no audio server: a parent's own tests drive the recorder's events from
// the client. Catches: a test command not answered by test_done, or its refusal not rejecting.
describe('the client on the test backend', { skip: !haveBinaries() && 'build tern-recorder first' }, () => {
  test('test commands change the generated world and the recording follows', async (t) => {
    const dir = join(scratch(t), 'rec');
    const rec = await Recorder.spawn({ ...options, env: { ...process.env, TERN_AUDIO: 'test' } });
    t.after(() => rec.kill('SIGKILL'));
    rec.on('event', (e) => assert.deepEqual(validator.validate(e, '#/$defs/Event'), [], JSON.stringify(e)));
    assert.equal((await rec.ready).audio, 'test');
    const started = await rec.start({ dir, segmentSeconds: 5 });
    assert.equal(started.tap.clock, 'tern-test-speakers');
    const moved = next(rec, 'call_tap', (e) => e.reason === 'output_moved');
    assert.deepEqual(await rec.test('app_move', { to: 'tern-test-headphones' }), { action: 'app_move', event: 'test_done' });
    assert.equal((await moved).clock, 'tern-test-headphones');
    await assert.rejects(rec.test('app_move', { to: 'hdmi' }), (e) => e instanceof RecorderError && e.code === 'bad_command');
    await rec.stop();
    assert.ok((await verifyDigests(dir)).ok);
  });
});
