// What the client's tests share: the built binaries, a private PipeWire session, the test call
// application, scratch directories, and the protocol's schema.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { SchemaValidator } from '../tools/schema-validator.js';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const recorderBin = process.env.TERN_RECORDER_BIN ?? join(repo, 'build', 'tern-recorder');
export const callAppBin =
  process.env.TERN_CALL_APP ?? join(dirname(recorderBin), 'tests', 'tern_test_call_app');
export const schema = JSON.parse(readFileSync(join(repo, 'docs', 'protocol.schema.json'), 'utf8'));
export const validator = new SchemaValidator(schema);

export function scratch(t) {
  const dir = mkdtempSync(join(tmpdir(), 'tern-node-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A private session (scripts/pw-session.sh) for this test process: its environment reaches every
// child the tests start.
export function startSession() {
  const script = join(repo, 'scripts', 'pw-session.sh');
  const out = execFileSync(script, ['start', '--tone-app', callAppBin], { encoding: 'utf8' });
  const dir = out.trim().split('\n').pop();
  for (const line of execFileSync(script, ['env', dir], { encoding: 'utf8' }).split('\n')) {
    const set = /^export ([A-Z_]+)=(.*)$/.exec(line);
    const unset = /^unset ([A-Z_]+)$/.exec(line);
    if (set) process.env[set[1]] = set[2];
    if (unset) delete process.env[unset[1]];
  }
  return { dir, stop: () => execFileSync(script, ['stop', dir]) };
}

// The test call application: holds the session's microphone and plays a tone until quit.
export async function startCall(args = []) {
  const child = spawn(
    callAppBin,
    ['--app-id', 'org.tern.testcall', '--freq', '440', '--level', '0.25', ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: child.stdout });
  await new Promise((res, rej) => {
    lines.on('line', (l) => l.startsWith('ready') && res());
    child.on('exit', () => rej(new Error('the test call application ended')));
  });
  return {
    pid: child.pid,
    quit: () =>
      new Promise((res) => {
        if (child.exitCode !== null) return res();
        child.on('exit', res);
        child.stdin.end('quit\n');
      }),
  };
}

export function haveBinaries() {
  return existsSync(recorderBin) && existsSync(callAppBin);
}

// Resolves with the first event the recorder emits under `name` that `pred` accepts.
export function next(rec, name, pred = () => true, timeoutMs = 15000) {
  return new Promise((res, rej) => {
    const timer = setTimeout(() => {
      rec.off(name, on);
      rej(new Error(`no ${name} within ${timeoutMs} ms`));
    }, timeoutMs);
    const on = (e) => {
      if (!pred(e)) return;
      clearTimeout(timer);
      rec.off(name, on);
      res(e);
    };
    rec.on(name, on);
  });
}

export const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
