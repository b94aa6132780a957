// A small JSON Schema (2020-12) validator for the keywords docs/protocol.schema.json uses. A
// keyword it does not know fails the compile, so the schema cannot say more than is checked.

const ANNOTATIONS = new Set([
  '$schema', '$id', '$defs', '$comment', 'title', 'description', 'examples', 'default',
  'deprecated',
]);

const CHECKED = new Set([
  'type', 'const', 'enum', 'properties', 'required', 'additionalProperties', 'items', 'minItems',
  'maxItems', 'minLength', 'maxLength', 'pattern', 'minimum', 'maximum', 'multipleOf', 'oneOf',
  'anyOf', 'allOf', 'not', 'if', 'then', 'else', '$ref', 'dependentRequired',
]);

function typeOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (typeof value === 'number') return Number.isInteger(value) ? 'integer' : 'number';
  return typeof value;
}

function typeMatches(value, type) {
  const actual = typeOf(value);
  return actual === type || (type === 'number' && actual === 'integer');
}

function equal(a, b) {
  if (a === b) return true;
  if (typeOf(a) !== typeOf(b) || typeof a !== 'object' || a === null) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((x, i) => equal(x, b[i]));
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => equal(a[k], b[k]));
}

function pointer(root, ref) {
  if (!ref.startsWith('#')) throw new Error(`only local references are supported: ${ref}`);
  let node = root;
  for (const raw of ref.slice(1).split('/').slice(1)) {
    const part = decodeURIComponent(raw).replace(/~1/g, '/').replace(/~0/g, '~');
    if (node === null || typeof node !== 'object' || !(part in node)) {
      throw new Error(`unresolved reference ${ref}`);
    }
    node = node[part];
  }
  return node;
}

// The member whose "const" tells the branches of a oneOf apart ("event", "cmd"), when every
// branch has one: the error then names the branch the value meant.
function discriminator(root, branches) {
  for (const key of ['event', 'cmd']) {
    const consts = branches.map((b) => {
      const target = b.$ref ? pointer(root, b.$ref) : b;
      return target.properties?.[key]?.const;
    });
    if (consts.every((c) => typeof c === 'string')) return { key, consts };
  }
  return null;
}

export class SchemaValidator {
  constructor(schema) {
    this.root = schema;
    this.patterns = new Map();
    this.checkKeywords(schema, '#');
  }

  checkKeywords(schema, where) {
    if (typeof schema === 'boolean') return;
    if (schema === null || typeof schema !== 'object' || Array.isArray(schema)) {
      throw new Error(`${where}: a schema must be an object or a boolean`);
    }
    for (const [key, value] of Object.entries(schema)) {
      if (key.startsWith('x-') || ANNOTATIONS.has(key)) continue;
      if (!CHECKED.has(key)) throw new Error(`${where}: unsupported keyword "${key}"`);
      if (key === '$ref') pointer(this.root, value);
      if (key === 'pattern') this.patterns.set(value, new RegExp(value, 'u'));
    }
    const sub = (s, path) => this.checkKeywords(s, `${where}/${path}`);
    for (const key of ['items', 'additionalProperties', 'not', 'if', 'then', 'else']) {
      if (key in schema && typeof schema[key] === 'object') sub(schema[key], key);
    }
    for (const key of ['oneOf', 'anyOf', 'allOf']) {
      (schema[key] ?? []).forEach((s, i) => sub(s, `${key}/${i}`));
    }
    for (const [name, s] of Object.entries(schema.properties ?? {})) sub(s, `properties/${name}`);
    for (const [name, s] of Object.entries(schema.$defs ?? {})) sub(s, `$defs/${name}`);
  }

  // The errors of `value` against the schema at `ref` ("#" for the root); empty when valid.
  validate(value, ref = '#') {
    const errors = [];
    this.check(pointer(this.root, ref), value, '', errors);
    return errors;
  }

  check(schema, value, at, errors) {
    const fail = (message) => errors.push(`${at || '/'}: ${message}`);
    if (schema === true) return;
    if (schema === false) return fail('no value is allowed here');
    if (schema.$ref) this.check(pointer(this.root, schema.$ref), value, at, errors);
    if ('type' in schema) {
      const types = Array.isArray(schema.type) ? schema.type : [schema.type];
      if (!types.some((t) => typeMatches(value, t))) {
        return fail(`${JSON.stringify(value)} is not of type ${types.join(' or ')}`);
      }
    }
    if ('const' in schema && !equal(value, schema.const)) {
      fail(`${JSON.stringify(value)} is not ${JSON.stringify(schema.const)}`);
    }
    if (schema.enum && !schema.enum.some((e) => equal(value, e))) {
      fail(`${JSON.stringify(value)} is none of ${schema.enum.map((e) => JSON.stringify(e)).join(', ')}`);
    }
    if (typeof value === 'number') this.checkNumber(schema, value, fail);
    if (typeof value === 'string') this.checkString(schema, value, fail);
    if (Array.isArray(value)) this.checkArray(schema, value, at, errors, fail);
    if (typeOf(value) === 'object') this.checkObject(schema, value, at, errors, fail);
    this.checkCombinators(schema, value, at, errors, fail);
  }

  checkNumber(schema, value, fail) {
    if ('minimum' in schema && value < schema.minimum) fail(`${value} is below ${schema.minimum}`);
    if ('maximum' in schema && value > schema.maximum) fail(`${value} is above ${schema.maximum}`);
    if ('multipleOf' in schema && !Number.isInteger(value / schema.multipleOf)) {
      fail(`${value} is not a multiple of ${schema.multipleOf}`);
    }
  }

  checkString(schema, value, fail) {
    const length = [...value].length;
    if ('minLength' in schema && length < schema.minLength) fail(`shorter than ${schema.minLength}`);
    if ('maxLength' in schema && length > schema.maxLength) fail(`longer than ${schema.maxLength}`);
    if ('pattern' in schema && !this.patterns.get(schema.pattern).test(value)) {
      fail(`${JSON.stringify(value.slice(0, 80))} does not match ${schema.pattern}`);
    }
  }

  checkArray(schema, value, at, errors, fail) {
    if ('minItems' in schema && value.length < schema.minItems) fail(`fewer than ${schema.minItems} items`);
    if ('maxItems' in schema && value.length > schema.maxItems) fail(`more than ${schema.maxItems} items`);
    if ('items' in schema) value.forEach((v, i) => this.check(schema.items, v, `${at}/${i}`, errors));
  }

  checkObject(schema, value, at, errors, fail) {
    for (const key of schema.required ?? []) {
      if (!(key in value)) fail(`"${key}" is missing`);
    }
    for (const [key, needs] of Object.entries(schema.dependentRequired ?? {})) {
      if (!(key in value)) continue;
      for (const other of needs) if (!(other in value)) fail(`"${key}" without "${other}"`);
    }
    const properties = schema.properties ?? {};
    for (const [key, v] of Object.entries(value)) {
      if (key in properties) {
        this.check(properties[key], v, `${at}/${key}`, errors);
      } else if (schema.additionalProperties === false) {
        fail(`"${key}" is not a member of this object`);
      } else if (typeof schema.additionalProperties === 'object') {
        this.check(schema.additionalProperties, v, `${at}/${key}`, errors);
      }
    }
  }

  checkCombinators(schema, value, at, errors, fail) {
    const passes = (s) => {
      const sink = [];
      this.check(s, value, at, sink);
      return sink;
    };
    for (const s of schema.allOf ?? []) this.check(s, value, at, errors);
    if (schema.anyOf) {
      const results = schema.anyOf.map(passes);
      if (!results.some((r) => r.length === 0)) {
        fail(`matches none of anyOf: ${results.map((r) => r[0]).join('; ')}`);
      }
    }
    if (schema.oneOf) this.checkOneOf(schema.oneOf, value, at, errors, fail, passes);
    if ('not' in schema && passes(schema.not).length === 0) fail('matches what "not" excludes');
    if ('if' in schema) {
      const branch = passes(schema.if).length === 0 ? schema.then : schema.else;
      if (branch !== undefined) this.check(branch, value, at, errors);
    }
  }

  checkOneOf(branches, value, at, errors, fail, passes) {
    const tagged = typeOf(value) === 'object' ? discriminator(this.root, branches) : null;
    if (tagged) {
      const i = tagged.consts.indexOf(value[tagged.key]);
      if (i < 0) return fail(`unknown ${tagged.key} ${JSON.stringify(value[tagged.key])}`);
      return this.check(branches[i], value, at, errors);
    }
    const results = branches.map(passes);
    const matched = results.filter((r) => r.length === 0).length;
    if (matched === 0) fail(`matches none of oneOf: ${results.map((r) => r[0]).join('; ')}`);
    if (matched > 1) fail(`matches ${matched} branches of oneOf`);
  }
}
