// The package as npm packs it: the client's source, declarations, README and licence, nothing
// of the tests or the tools, and an entry point that loads.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';

import { repo } from './support.js';

const dir = join(repo, 'clients', 'node');

function npmAvailable() {
  try {
    execFileSync('npm', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Catches a package that leaves out the generated declarations or ships its tests.
test('npm pack holds the client and its declarations', { skip: !npmAvailable() && 'npm is not installed' }, () => {
  const [pack] = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json'], { cwd: dir, encoding: 'utf8' }));
  const files = pack.files.map((f) => f.path).sort();
  for (const needed of ['LICENSE', 'README.md', 'package.json', 'src/index.js', 'src/index.d.ts', 'src/protocol.js', 'src/protocol.d.ts']) {
    assert.ok(files.includes(needed), `${needed} is not packed: ${files.join(' ')}`);
  }
  assert.deepEqual(files.filter((f) => !f.startsWith('src/') && !['LICENSE', 'README.md', 'package.json'].includes(f)), []);
});

// Catches an entry point that does not load on its own (a missing file, an import of a tool).
test('the entry point loads as the package', async () => {
  const client = await import(join(dir, 'src', 'index.js'));
  for (const name of ['Recorder', 'RecorderError', 'timeline', 'verifyDigests', 'LiveTrack', 'wavFile', 'ANSWERS']) {
    assert.ok(client[name], name);
  }
});
