// tern-recorder's Node client: the recorder as a child process, its events, its recordings.

export { Recorder, RecorderError, RecorderExitedError } from './recorder.js';
export { AudioChunk, LiveTrack, SAMPLE_RATE, decodePcm, wavFile } from './audio.js';
export { timeline } from './timeline.js';
export { readManifest, verifyDigests } from './digest.js';
export { ANSWERS, COMMAND_NAMES, ERROR_CODES, EVENT_NAMES, PROTOCOL_VERSION } from './protocol.js';
