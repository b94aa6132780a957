// Compiled, never run (npm run typecheck): the declarations as a TypeScript parent uses them.
// Each @ts-expect-error is a misuse the types must refuse.
import {
  ANSWERS,
  LiveTrack,
  Recorder,
  RecorderError,
  timeline,
  verifyDigests,
  type ErrorCode,
  type EventMap,
  type StartedEvent,
} from '../src/index.js';

export async function parent(): Promise<void> {
  const rec = await Recorder.spawn({ path: '/usr/bin/tern-recorder' });
  rec.on('level', (e) => {
    const mic: number | null = e.mic;
    const call: number | null = e.call;
    void [mic, call];
  });
  rec.on('segment', (e) => {
    const start: number = e.deviceStartMs;
    const stream: 'call' | 'mic' = e.stream;
    void [start, stream];
  });
  rec.on('mic_holders', (e) => e.holders.map((h) => `${h.name} (${h.bundle})`));
  const track = new LiveTrack();
  rec.on('audio', (chunk) => {
    const samples: Int16Array = chunk.samples;
    track.add(chunk);
    void samples;
  });
  rec.on('recorderError', (e) => {
    const code: ErrorCode = e.code;
    void code;
  });
  rec.on('exit', (exit) => exit.interrupted && Recorder.recover(exit.interrupted));
  // @ts-expect-error: no such event
  rec.on('levels', () => {});
  // @ts-expect-error: a level has no "db" member
  rec.on('level', (e) => e.db);

  const started: StartedEvent = await rec.start({ dir: '/tmp/x', segmentSeconds: 60, live: true });
  const offset: number = started.startWallMs - started.startMonoMs;
  void offset;
  // @ts-expect-error: the tap is one of three words
  await rec.start({ dir: '/tmp/x', tap: 'everything' });
  // @ts-expect-error: a start needs its directory
  await rec.start({ segmentSeconds: 5 });
  try {
    await rec.pause();
  } catch (error) {
    if (error instanceof RecorderError && error.code === 'not_recording') return;
  }
  const stopped: EventMap['stopped'] = await rec.stop();
  const calls: number = stopped.counts.call;
  void calls;
  const line = timeline(rec.recording ?? { segments: [] });
  const first: number | undefined = line.segments[0]?.startSample;
  void first;
  const { ok } = await verifyDigests(started.dir);
  const errors: readonly ErrorCode[] = ANSWERS.start.errors;
  void [ok, errors];
  const { processes, sources } = await Recorder.list();
  processes.forEach((p) => p.appName?.toUpperCase());
  const mic: string | undefined = sources.find((s) => s.default)?.name;
  const exported = await Recorder.export(started.dir, '/tmp/out.flac', { stream: 'mic', rate: 16000 });
  const rate: 16000 | 24000 | 48000 = exported.rate;
  void [mic, rate];
  await rec.start({ dir: '/tmp/y', mic: sources.find((s) => s.default)?.name ?? true });
  await rec.start({ dir: '/tmp/z', mic: false });
  const done = await rec.test('app_move', { to: 'tern-test-headphones' });
  const action: string = done.action;
  void action;
  // @ts-expect-error: no such test action
  await rec.test('app_explode');
  await rec.quit();
}
