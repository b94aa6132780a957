// The protocol's schema: the validator's rules on a table of lines, the examples of the
// reference against the schema, and the generated declarations kept current.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { ANSWERS, COMMAND_NAMES, ERROR_CODES } from '../src/protocol.js';
import { SchemaValidator } from '../tools/schema-validator.js';
import { repo, schema, validator } from './support.js';

const started = {
  dir: '/r',
  event: 'started',
  mic: { description: 'Mic', reason: 'default', source: 'm' },
  startMonoMs: 740158,
  startWallMs: 1767000000000,
  tap: { mode: 'mic_holder', permission: 'granted', tapped: [{ bundle: 'b', pid: 1 }], clock: 's' },
};
const segment = {
  callAudioBlocked: false,
  deviceStartMs: 740200,
  durationMs: 5000,
  event: 'segment',
  file: '/r/call-0000.m4a',
  gainDb: 0,
  gapMs: 0,
  index: 0,
  levelDb: -20.5,
  micQuiet: false,
  sha256Base64: `${'A'.repeat(43)}=`,
  stream: 'call',
  tapRestarts: 0,
};

// Catches a schema (or validator) that lets a malformed event through, or refuses a good one.
test('events that the schema takes and refuses', () => {
  const cases = [
    ['started', started, true],
    ['started without the clock mapping', { ...started, startWallMs: undefined }, false],
    ['started with a fractional start', { ...started, startMonoMs: 1.5 }, false],
    ['tapped without clock', { ...started, tap: { mode: 'all', permission: 'granted', tapped: [] } }, false],
    ['segment', segment, true],
    ['segment with an unknown member', { ...segment, extra: 1 }, false],
    ['segment with a short digest', { ...segment, sha256Base64: 'abc=' }, false],
    ['segment of another stream', { ...segment, stream: 'both' }, false],
    ['call segment with a gain', { ...segment, gainDb: 3 }, false],
    ['call segment with a quiet microphone', { ...segment, micQuiet: true }, false],
    ['mic segment with a gain and a quiet microphone', { ...segment, stream: 'mic', gainDb: 3, micQuiet: true }, true],
    ['mic segment with a blocked call', { ...segment, stream: 'mic', callAudioBlocked: true }, false],
    ['mic segment with tap restarts', { ...segment, stream: 'mic', tapRestarts: 1 }, false],
    ['click done', { event: 'test_done', action: 'click', atMs: 740158.3 }, true],
    ['click done without its time', { event: 'test_done', action: 'click' }, false],
    ['another action done with a time', { event: 'test_done', action: 'app_move', atMs: 1 }, false],
    ['level without a call tap', { event: 'level', mic: -51.7, call: null }, true],
    ['level below the floor', { event: 'level', mic: -121, call: null }, false],
    ['audio', { event: 'audio', atMs: 1.5, pcm: 'AAABAAIA', stream: 'mic' }, true],
    ['audio that is not base64', { event: 'audio', atMs: 1.5, pcm: 'AAA', stream: 'mic' }, false],
    ['audio with nothing dropped said', { event: 'audio', atMs: 1, pcm: '', stream: 'mic', droppedMs: 0 }, false],
    ['stopped', { event: 'stopped', reason: 'command', counts: { call: 1, mic: 1 }, dir: '/r' }, true],
    ['stopped without a recording', { event: 'stopped', reason: 'not_recording', counts: { call: 0, mic: 0 } }, true],
    ['stopped without a recording, with counts', { event: 'stopped', reason: 'not_recording', counts: { call: 1, mic: 0 } }, false],
    ['stopped without a recording, with a dir', { event: 'stopped', reason: 'not_recording', counts: { call: 0, mic: 0 }, dir: '/r' }, false],
    ['stopped without its dir', { event: 'stopped', reason: 'signal', counts: { call: 0, mic: 0 } }, false],
    ['holder without a name', { event: 'mic_holders', holders: [{ bundle: 'b', output: true, pid: 1 }] }, false],
    ['error', { event: 'error', code: 'encode_failed', message: 'call segment 3: disk full' }, true],
    ['error of an unknown code', { event: 'error', code: 'oops', message: 'x' }, false],
    ['unknown event', { event: 'surprise' }, false],
    ['not an object', [1], false],
  ];
  for (const [name, value, valid] of cases) {
    const errors = validator.validate(JSON.parse(JSON.stringify(value)), '#/$defs/Event');
    assert.equal(errors.length === 0, valid, `${name}: ${errors.join('; ')}`);
  }
});

// Catches a schema keyword the validator would silently skip, so that the schema said more than
// the tests check.
test('the validator refuses keywords it does not check', () => {
  assert.throws(() => new SchemaValidator({ $defs: { X: { type: 'string', format: 'uri' } } }), /format/);
  assert.throws(() => new SchemaValidator({ $ref: '#/$defs/Missing' }), /unresolved/);
  assert.doesNotThrow(() => new SchemaValidator(schema));
});

// Catches a reference whose examples drift from the schema (a member renamed, a field added to
// the code and the schema but not the document, or the other way round).
test('every example line of the reference and the README fits the schema', () => {
  let checked = 0;
  for (const file of ['docs/protocol.md', 'README.md']) {
    const text = readFileSync(join(repo, file), 'utf8');
    for (const [, line] of text.matchAll(/`(\{"[^`]*\})`/g)) {
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        continue; // a shape with placeholders ({"dir":...}), not a line
      }
      const kind = typeof value.event === 'string' ? 'Event' : typeof value.cmd === 'string' ? 'Command' : null;
      if (!kind) continue;
      assert.deepEqual(validator.validate(value, `#/$defs/${kind}`), [], `${file}: ${line}`);
      checked += 1;
    }
  }
  assert.ok(checked >= 20, `only ${checked} examples found`);
});

// Catches declarations or answer tables edited by hand or left behind a schema change.
test('the generated protocol files are current, and every command has an answer rule', () => {
  execFileSync(process.execPath, [join(repo, 'clients/node/tools/gen-protocol.js'), '--check']);
  assert.deepEqual(Object.keys(ANSWERS), [...COMMAND_NAMES]);
  for (const { errors } of Object.values(ANSWERS)) {
    for (const code of errors) assert.ok(ERROR_CODES.includes(code), code);
  }
});
