#!/usr/bin/env node
// Validates every line the recorder wrote during a test run (the file that TERN_EVENT_LOG named)
// against docs/protocol.schema.json. Exit 1 when a line is not an event of the schema, or when
// there is no line at all (a harness that wrote nothing checks nothing).
//
//   node clients/node/tools/check-events.js [--schema FILE] LOG...

import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { SchemaValidator } from './schema-validator.js';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
let schemaFile = join(here, '..', '..', '..', 'docs', 'protocol.schema.json');
if (args[0] === '--schema') {
  schemaFile = args[1];
  args.splice(0, 2);
}
if (args.length === 0) {
  console.error('usage: check-events.js [--schema FILE] LOG...');
  process.exit(2);
}

const validator = new SchemaValidator(JSON.parse(readFileSync(schemaFile, 'utf8')));
const counts = new Map();
const failures = [];
let lines = 0;
for (const file of args) {
  const text = readFileSync(file, 'utf8');
  text.split('\n').forEach((line, i) => {
    if (line === '') return;
    lines += 1;
    const where = `${file}:${i + 1}`;
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      failures.push(`${where}: not JSON: ${line.slice(0, 200)}`);
      return;
    }
    const errors = validator.validate(event, '#/$defs/Event');
    if (errors.length > 0) failures.push(`${where}: ${errors.join('; ')}\n  ${line.slice(0, 300)}`);
    const name = typeof event?.event === 'string' ? event.event : '?';
    counts.set(name, (counts.get(name) ?? 0) + 1);
  });
}

const summary = [...counts].sort().map(([name, n]) => `${name} ${n}`).join(', ');
console.log(`${lines} lines checked against ${schemaFile}: ${summary}`);
for (const f of failures.slice(0, 50)) console.error(f);
if (failures.length > 50) console.error(`... and ${failures.length - 50} more`);
if (lines === 0) {
  console.error('no line to check: was TERN_EVENT_LOG set for the tests?');
  process.exit(1);
}
process.exit(failures.length > 0 ? 1 : 0);
