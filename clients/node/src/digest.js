// The recording directory's manifest, and every listed segment checked against its SHA-256.

import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { basename, join } from 'node:path';

export async function readManifest(dir) {
  return JSON.parse(await readFile(join(dir, 'manifest.json'), 'utf8'));
}

async function sha256Base64(file) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('base64');
}

/**
 * Checks every segment of the manifest in `dir`. Files are looked up in `dir` by their name, so
 * a recording that was moved still checks, and a manifest cannot point outside its directory.
 */
export async function verifyDigests(dir) {
  const manifest = await readManifest(dir);
  const segments = [];
  for (const entry of manifest.segments ?? []) {
    const file = join(dir, basename(String(entry.file)));
    const result = { stream: entry.stream, index: entry.index, file, expected: entry.sha256Base64 };
    try {
      result.actual = await sha256Base64(file);
      result.ok = result.actual === entry.sha256Base64;
    } catch (error) {
      result.ok = false;
      result.error = error.message;
    }
    segments.push(result);
  }
  return { ok: segments.every((s) => s.ok), complete: 'stoppedWallMs' in manifest, segments };
}
