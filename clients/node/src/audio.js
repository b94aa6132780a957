// Live audio: the samples of "audio" events as Int16Array chunks with their times, a track that
// places chunks on one time line, and 16-bit WAV files.

/** The rate of every stream and file of the recorder. */
export const SAMPLE_RATE = 24000;
const SAMPLES_PER_MS = SAMPLE_RATE / 1000;

/** Little-endian 16-bit samples from base64 text, whatever the host's byte order. */
export function decodePcm(base64) {
  const bytes = Buffer.from(base64, 'base64');
  const samples = new Int16Array(bytes.length >> 1);
  for (let i = 0; i < samples.length; i += 1) samples[i] = bytes.readInt16LE(2 * i);
  return samples;
}

/** The samples of one "audio" event and where they sit on the recorder's mono clock. */
export class AudioChunk {
  constructor({ stream, atMs, samples, droppedMs = 0, wallMs = null }) {
    this.stream = stream;
    /** Mono time of the first sample, on the segments' time line. */
    this.atMs = atMs;
    this.samples = samples;
    /** Audio of this stream dropped just before this chunk, because the parent did not read. */
    this.droppedMs = droppedMs;
    /** Wall time of the first sample (ms since the epoch), when the recording's start is known. */
    this.wallMs = wallMs;
  }

  static fromEvent(event, started) {
    const wallMs = started ? event.atMs + (started.startWallMs - started.startMonoMs) : null;
    return new AudioChunk({
      stream: event.stream,
      atMs: event.atMs,
      samples: decodePcm(event.pcm),
      droppedMs: event.droppedMs ?? 0,
      wallMs,
    });
  }

  get durationMs() {
    return this.samples.length / SAMPLES_PER_MS;
  }

  /** Where the next chunk of the stream begins when nothing lies between. */
  get endMs() {
    return this.atMs + this.durationMs;
  }
}

/**
 * One stream's live chunks on one time line from `zeroMs` (a mono time, for example the
 * recording's startMonoMs; by default the first chunk's): each chunk at its own time, silence
 * wherever none arrived.
 */
export class LiveTrack {
  constructor(zeroMs = null) {
    this.zeroMs = zeroMs;
    this.chunks = [];
    this.length = 0;
  }

  add(chunk) {
    this.zeroMs ??= chunk.atMs;
    const at = Math.round((chunk.atMs - this.zeroMs) * SAMPLES_PER_MS);
    // Audio from before the zero is cut off: a sample has no place before the line's start.
    const skip = Math.max(0, -at);
    if (skip >= chunk.samples.length) return;
    this.chunks.push({ at: at + skip, samples: chunk.samples.subarray(skip) });
    this.length = Math.max(this.length, at + chunk.samples.length);
  }

  samples() {
    const out = new Int16Array(this.length);
    for (const { at, samples } of this.chunks) out.set(samples, at);
    return out;
  }
}

/** A 16-bit PCM WAV file of one or more channels of equal length (shorter ones are padded). */
export function wavFile(channels, sampleRate = SAMPLE_RATE) {
  const list = Array.isArray(channels) ? channels : [channels];
  const frames = Math.max(0, ...list.map((c) => c.length));
  const dataBytes = frames * list.length * 2;
  const out = Buffer.alloc(44 + dataBytes);
  out.write('RIFF', 0, 'ascii');
  out.writeUInt32LE(36 + dataBytes, 4);
  out.write('WAVEfmt ', 8, 'ascii');
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20); // PCM
  out.writeUInt16LE(list.length, 22);
  out.writeUInt32LE(sampleRate, 24);
  out.writeUInt32LE(sampleRate * list.length * 2, 28);
  out.writeUInt16LE(list.length * 2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36, 'ascii');
  out.writeUInt32LE(dataBytes, 40);
  for (let f = 0; f < frames; f += 1) {
    for (let c = 0; c < list.length; c += 1) {
      out.writeInt16LE(list[c][f] ?? 0, 44 + (f * list.length + c) * 2);
    }
  }
  return out;
}
