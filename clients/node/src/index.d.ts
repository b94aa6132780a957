// The client's own declarations; the protocol's types come from ./protocol.js, generated from
// docs/protocol.schema.json.
import { EventEmitter } from 'node:events';

import type {
  Command,
  ErrorCode,
  ErrorEvent,
  Event,
  ExportedEvent,
  EventMap,
  PausedEvent,
  PermissionsEvent,
  ProcessEvent,
  RecoveredEvent,
  ResumedEvent,
  SegmentEvent,
  SourceEvent,
  StartCommand,
  StartedEvent,
  StoppedEvent,
  SystemAudioRequestedEvent,
  TestCommand,
  TestDoneEvent,
} from './protocol.js';

export * from './protocol.js';

export interface RecorderOptions {
  /** The binary; default: $TERN_RECORDER_BIN, else `tern-recorder` on PATH. */
  path?: string;
  args?: string[];
  env?: NodeJS.ProcessEnv;
  cwd?: string;
}

export interface ExitInfo {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** quit(), close() or kill() asked for it; false for a crash or a kill from elsewhere. */
  expected: boolean;
  /** The directory of a recording that did not stop: Recorder.recover() completes it. */
  interrupted: string | null;
  /** Only when the process could not be started: why (for example ENOENT). */
  error?: string;
}

export interface Recording {
  dir: string;
  started: StartedEvent;
  segments: SegmentEvent[];
}

export declare const SAMPLE_RATE: 24000;

export declare function decodePcm(base64: string): Int16Array;

export declare class AudioChunk {
  constructor(init: {
    stream: 'call' | 'mic';
    atMs: number;
    samples: Int16Array;
    droppedMs?: number;
    wallMs?: number | null;
  });
  static fromEvent(event: EventMap['audio'], started?: StartedEvent | null): AudioChunk;
  readonly stream: 'call' | 'mic';
  /** Mono time of the first sample, on the segments' time line. */
  readonly atMs: number;
  readonly samples: Int16Array;
  /** Audio of this stream dropped just before this chunk, because the parent did not read. */
  readonly droppedMs: number;
  /** Wall time of the first sample, when the recording's start is known. */
  readonly wallMs: number | null;
  readonly durationMs: number;
  readonly endMs: number;
}

export declare class LiveTrack {
  /** `zeroMs`: the mono time of the track's first sample; by default the first chunk's. */
  constructor(zeroMs?: number | null);
  readonly zeroMs: number | null;
  readonly length: number;
  add(chunk: AudioChunk): void;
  samples(): Int16Array;
}

export declare function wavFile(channels: Int16Array | Int16Array[], sampleRate?: number): Buffer;

export interface PlacedSegment extends Omit<SegmentEvent, 'event'> {
  offsetMs: number;
  endMs: number;
  startSample: number;
  sampleCount: number;
  wallStartMs: number | null;
}

export interface Timeline {
  zeroMs: number;
  endMs: number;
  durationMs: number;
  wallOffsetMs: number | null;
  segments: PlacedSegment[];
  holes: { stream: 'call' | 'mic'; fromMs: number; toMs: number; durationMs: number }[];
  pauses: { fromMs: number; toMs?: number; wallFromMs: number | null }[];
  toWall(monoMs: number): number | null;
  sampleAt(monoMs: number): number;
}

export interface TimelineInput {
  startMonoMs?: number;
  startWallMs?: number;
  segments?: Omit<SegmentEvent, 'event'>[];
  pauses?: { fromMs: number; toMs?: number }[];
}

export declare function timeline(recording: TimelineInput, options?: { holeMs?: number }): Timeline;

export declare function readManifest(dir: string): Promise<Record<string, unknown> & TimelineInput>;

export interface DigestResult {
  stream: 'call' | 'mic';
  index: number;
  file: string;
  expected: string;
  actual?: string;
  ok: boolean;
  error?: string;
}

export declare function verifyDigests(
  dir: string,
): Promise<{ ok: boolean; complete: boolean; segments: DigestResult[] }>;

/** An error event that answered a command. */
export declare class RecorderError extends Error {
  readonly code: ErrorCode;
  readonly event: ErrorEvent;
  readonly command: Command | null;
}

/** The recorder process ended before it answered. */
export declare class RecorderExitedError extends Error {
  readonly exit: ExitInfo | { code: number | null; signal: NodeJS.Signals | null };
  readonly command: Command | null;
}

/** What the Recorder emits: the protocol's events by name, with these exceptions. */
export type RecorderEvents = {
  [K in Exclude<keyof EventMap, 'audio' | 'error'>]: [EventMap[K]];
} & {
  /** Live audio, decoded. */
  audio: [AudioChunk];
  /** An error event that did not answer a command (it belongs to the running recording). */
  recorderError: [ErrorEvent];
  /** Every event as it came, answers included. */
  event: [Event];
  invalidLine: [string];
  stderr: [string];
  exit: [ExitInfo];
};

export declare class Recorder extends EventEmitter {
  static spawn(options?: RecorderOptions): Promise<Recorder>;
  static list(options?: RecorderOptions): Promise<{ processes: ProcessEvent[]; sources: SourceEvent[] }>;
  static export(
    dir: string,
    out: string,
    options?: RecorderOptions & { stream?: 'call' | 'mic'; rate?: 16000 | 24000 | 48000 },
  ): Promise<ExportedEvent>;
  static recover(
    dir: string,
    options?: RecorderOptions,
  ): Promise<{ recovered: RecoveredEvent; segments: SegmentEvent[]; errors: ErrorEvent[] }>;

  constructor(options?: RecorderOptions);
  readonly ready: Promise<EventMap['ready']>;
  readonly exited: Promise<ExitInfo>;
  readonly pid: number | undefined;
  readonly recording: Recording | null;
  /** The recording that stopped last. */
  readonly lastRecording: Recording | null;

  start(options: Omit<StartCommand, 'cmd'>): Promise<StartedEvent>;
  stop(): Promise<StoppedEvent>;
  pause(): Promise<PausedEvent>;
  resume(): Promise<ResumedEvent>;
  permissions(): Promise<PermissionsEvent>;
  requestMic(): Promise<PermissionsEvent>;
  requestSystemAudio(): Promise<SystemAudioRequestedEvent>;
  watch(on?: boolean): Promise<void>;
  /** Only on the test backend (TERN_AUDIO=test): changes the generated world. */
  test(
    action: TestCommand['action'],
    members?: Omit<TestCommand, 'cmd' | 'action'>,
  ): Promise<TestDoneEvent>;
  quit(): Promise<ExitInfo>;
  close(): Promise<ExitInfo>;
  kill(signal?: NodeJS.Signals): Promise<ExitInfo>;
  send<C extends Command>(command: C): Promise<Event | undefined>;
  timeline(): Timeline | null;

  on<K extends keyof RecorderEvents>(event: K, listener: (...args: RecorderEvents[K]) => void): this;
  once<K extends keyof RecorderEvents>(event: K, listener: (...args: RecorderEvents[K]) => void): this;
  off<K extends keyof RecorderEvents>(event: K, listener: (...args: RecorderEvents[K]) => void): this;
}
