// The recorder as a supervised child process: commands in, events out, each command's answer
// matched by the protocol's rules (commands go one at a time; ANSWERS says what answers each).

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { createInterface } from 'node:readline';

import { AudioChunk } from './audio.js';
import { ANSWERS } from './protocol.js';
import { timeline } from './timeline.js';

const DEFAULT_PATH = 'tern-recorder';

function recorderPath(options) {
  return options.path ?? process.env.TERN_RECORDER_BIN ?? DEFAULT_PATH;
}

/** An error event that answered a command; `code` is the protocol's error code. */
export class RecorderError extends Error {
  constructor(event, command) {
    super(`${event.code}: ${event.message}`);
    this.name = 'RecorderError';
    this.code = event.code;
    this.event = event;
    this.command = command;
  }
}

/** The recorder process ended before it answered. */
export class RecorderExitedError extends Error {
  constructor(exit, command) {
    const how = exit.error
      ? `could not be started: ${exit.error}`
      : `exited (${exit.signal ? `signal ${exit.signal}` : `status ${exit.code}`})`;
    super(`the recorder ${how}${command ? ` before it answered "${command.cmd}"` : ''}`);
    this.name = 'RecorderExitedError';
    this.exit = exit;
    this.command = command;
  }
}

export class Recorder extends EventEmitter {
  /** Starts the recorder and resolves once it has written "ready". */
  static async spawn(options = {}) {
    const recorder = new Recorder(options);
    await recorder.ready;
    return recorder;
  }

  /** `tern-recorder list`: the audio processes and the microphone sources. */
  static async list(options = {}) {
    const { events, exit } = await runOnce(recorderPath(options), ['list'], options);
    const failure = events.find((e) => e.event === 'error');
    if (failure) throw new RecorderError(failure, null);
    if (exit.code !== 0) throw new RecorderExitedError(exit, null);
    return {
      processes: events.filter((e) => e.event === 'process'),
      sources: events.filter((e) => e.event === 'source'),
    };
  }

  /**
   * `tern-recorder export DIR OUT`: the recording as one WAV or FLAC file (by OUT's ending),
   * every digest checked first; `stream` ('call' or 'mic') for one stream, `rate` (16000, 24000
   * or 48000) for another sample rate.
   */
  static async export(dir, out, options = {}) {
    const args = ['export', dir, out];
    if (options.stream) args.push('--stream', options.stream);
    if (options.rate) args.push('--rate', String(options.rate));
    const { events, exit } = await runOnce(recorderPath(options), args, options);
    const failure = events.find((e) => e.event === 'error');
    if (failure) throw new RecorderError(failure, null);
    const exported = events.find((e) => e.event === 'exported');
    if (!exported || exit.code !== 0) throw new RecorderExitedError(exit, null);
    return exported;
  }

  /**
   * `tern-recorder recover DIR`: completes an interrupted recording. A recovery that completed
   * resolves, with the errors that did not stop it (a microphone segment whose echo could not be
   * taken out is listed as heard).
   */
  static async recover(dir, options = {}) {
    const { events, exit } = await runOnce(recorderPath(options), ['recover', dir], options);
    const errors = events.filter((e) => e.event === 'error');
    const recovered = events.find((e) => e.event === 'recovered');
    if (recovered && exit.code === 0) {
      return { recovered, segments: events.filter((e) => e.event === 'segment'), errors };
    }
    if (errors.length > 0) throw new RecorderError(errors[0], null);
    throw new RecorderExitedError(exit, null);
  }

  #child;
  #queue = []; // commands not answered yet, in order; the first one has been written
  #exit = null; // {code, signal} once the process has ended and its output is read
  #leaving = false; // quit, close or kill asked for the end
  #recording = null; // {dir, started, segments} from "started" to "stopped"
  /** The recording that stopped last, for its segments and timeline after the stop. */
  lastRecording = null;
  #resolveReady;
  #rejectReady;
  #resolveExited;

  constructor(options = {}) {
    super();
    this.ready = new Promise((resolve, reject) => {
      this.#resolveReady = resolve;
      this.#rejectReady = reject;
    });
    this.exited = new Promise((resolve) => {
      this.#resolveExited = resolve;
    });
    // A parent that never awaits "ready" must not see an unhandled rejection when spawning fails.
    this.ready.catch(() => {});
    this.#child = spawn(recorderPath(options), options.args ?? [], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: options.env ?? process.env,
      cwd: options.cwd,
    });
    // A write after the recorder died fails with EPIPE; its exit is reported instead.
    this.#child.stdin.on('error', () => {});
    this.#child.on('error', (error) => {
      if (this.#child.pid === undefined) this.#ended(null, null, error);
    });
    createInterface({ input: this.#child.stdout, crlfDelay: Infinity }).on('line', (line) =>
      this.#onLine(line),
    );
    createInterface({ input: this.#child.stderr, crlfDelay: Infinity }).on('line', (line) =>
      this.emit('stderr', line),
    );
    // "close" comes once the process has exited and every line of its output was read.
    this.#child.on('close', (code, signal) => this.#ended(code, signal));
  }

  get pid() {
    return this.#child.pid;
  }

  /** The recording in progress: its directory, "started" and the segments listed so far. */
  get recording() {
    return this.#recording;
  }

  start(options) {
    return this.send({ cmd: 'start', ...options });
  }
  stop() {
    return this.send({ cmd: 'stop' });
  }
  pause() {
    return this.send({ cmd: 'pause' });
  }
  resume() {
    return this.send({ cmd: 'resume' });
  }
  permissions() {
    return this.send({ cmd: 'permissions' });
  }
  requestMic() {
    return this.send({ cmd: 'request_mic' });
  }
  requestSystemAudio() {
    return this.send({ cmd: 'request_system_audio' });
  }
  watch(on = true) {
    return this.send({ cmd: 'watch', on });
  }
  /**
   * Only on the test backend (`env: {TERN_AUDIO: 'test'}`, `ready.audio === 'test'`): changes the
   * generated world, for example `test('app_move', {to: 'tern-test-headphones'})`.
   */
  test(action, members = {}) {
    return this.send({ ...members, cmd: 'test', action });
  }

  /** Stops a running recording ("stopped" comes first), then the process exits. */
  async quit() {
    this.#leaving = true;
    if (this.#exit !== null) return this.exited;
    await this.send({ cmd: 'quit' });
    return this.exited;
  }

  /** Ends the recorder's input: a running recording stops ("stdin_closed"), then it exits. */
  close() {
    this.#leaving = true;
    this.#child.stdin.end();
    return this.exited;
  }

  /** Sends a signal (SIGTERM stops a recording as end of input does) and waits for the exit. */
  kill(signal = 'SIGTERM') {
    this.#leaving = true;
    if (this.#exit === null) this.#child.kill(signal);
    return this.exited;
  }

  /**
   * Sends one command once the commands before it are answered, and resolves with the event
   * that answers it; rejects with RecorderError when an error answers it, or
   * RecorderExitedError when the process ends first. A command without an answer ("watch",
   * "quit") resolves once it is written.
   */
  send(command) {
    const answer = ANSWERS[command?.cmd];
    if (!answer) return Promise.reject(new TypeError(`unknown command ${JSON.stringify(command?.cmd)}`));
    if (this.#exit !== null) return Promise.reject(new RecorderExitedError(this.#exit, command));
    return new Promise((resolve, reject) => {
      this.#queue.push({ command, answer, resolve, reject, written: false });
      this.ready.then(() => this.#writeNext(), () => {});
    });
  }

  #writeNext() {
    const next = this.#queue[0];
    if (!next || next.written || this.#exit !== null) return;
    next.written = true;
    this.#child.stdin.write(`${JSON.stringify(next.command)}\n`);
    if (next.answer.events.length === 0 && next.answer.errors.length === 0) {
      this.#queue.shift();
      next.resolve(undefined);
      this.#writeNext();
    }
  }

  #answers(event) {
    const head = this.#queue[0];
    if (!head || !head.written) return null;
    const answered =
      event.event === 'error'
        ? head.answer.errors.includes(event.code)
        : head.answer.events.includes(event.event);
    return answered ? head : null;
  }

  #onLine(line) {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      this.emit('invalidLine', line);
      return;
    }
    if (event === null || typeof event !== 'object' || typeof event.event !== 'string') {
      this.emit('invalidLine', line);
      return;
    }
    this.#track(event);
    if (event.event === 'ready') this.#resolveReady(event);
    // The answer is settled before any listener runs: a listener that throws must not leave
    // the command waiting and the ones after it unsent.
    const head = this.#answers(event);
    if (head) {
      this.#queue.shift();
      if (event.event === 'error') head.reject(new RecorderError(event, head.command));
      else head.resolve(event);
      this.#writeNext();
    }
    this.emit('event', event);
    if (event.event === 'error') {
      if (!head) this.emit('recorderError', event);
    } else if (event.event === 'audio') {
      this.emit('audio', AudioChunk.fromEvent(event, this.#recording?.started));
    } else {
      this.emit(event.event, event);
    }
  }

  #track(event) {
    if (event.event === 'started') {
      this.#recording = { dir: event.dir, started: event, segments: [] };
    } else if (event.event === 'segment' && this.#recording) {
      this.#recording.segments.push(event);
    } else if (event.event === 'stopped' && event.reason !== 'not_recording') {
      this.lastRecording = this.#recording;
      this.#recording = null;
    }
  }

  /** The recording in progress (or the last one) on one timeline; see timeline(). */
  timeline() {
    const r = this.#recording ?? this.lastRecording;
    if (!r) return null;
    return timeline({ ...r.started, segments: r.segments });
  }

  #ended(code, signal, spawnError = null) {
    if (this.#exit !== null) return;
    // A recording that did not stop leaves its spools: `Recorder.recover(dir)` completes it.
    const interrupted = this.#recording?.dir ?? null;
    this.#exit = { code, signal, expected: this.#leaving, interrupted };
    if (spawnError) this.#exit.error = spawnError.message;
    this.#rejectReady(new RecorderExitedError(this.#exit, null));
    for (const pending of this.#queue.splice(0)) {
      pending.reject(new RecorderExitedError(this.#exit, pending.command));
    }
    this.emit('exit', this.#exit);
    this.#resolveExited(this.#exit);
  }
}

// Runs a command-line mode to its end: its events and its exit.
function runOnce(path, args, options) {
  return new Promise((resolve, reject) => {
    const child = spawn(path, args, {
      stdio: ['ignore', 'pipe', 'ignore'],
      env: options.env ?? process.env,
      cwd: options.cwd,
    });
    const events = [];
    child.on('error', reject);
    createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      try {
        events.push(JSON.parse(line));
      } catch {
        // Not an event: the protocol says nothing else is written there.
      }
    });
    child.on('close', (code, signal) => resolve({ events, exit: { code, signal } }));
  });
}
