// Reads the game-service schema from the C++ schema file, so the fake service and the SDK bindings
// of the tests describe exactly the tables, row types and reducers that the launcher compiles.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { t, Identity, Timestamp } from 'spacetimedb';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SCHEMA_FILE = process.env.QUILLMERE_SCHEMA_FILE ??
  path.resolve(here, '../../../libs/network_spacetimedb/src/module_bindings/schema.def');

// Splits "A, B<C, D>, E(F, G)" at top-level commas.
function splitTop(s) {
  const out = []; let depth = 0, cur = '';
  for (const ch of s) {
    if (ch === '(' || ch === '<') depth++;
    if (ch === ')' || ch === '>') depth--;
    if (ch === ',' && depth === 0) { out.push(cur.trim()); cur = ''; } else cur += ch;
  }
  if (cur.trim() !== '') out.push(cur.trim());
  return out;
}

// Every `NAME(...)` call with balanced parentheses in `text`.
function* calls(text, prefix) {
  const re = new RegExp(`\\b(${prefix})\\(`, "g");
  let m;
  while ((m = re.exec(text))) {
    let depth = 1, i = re.lastIndex;
    for (; i < text.length && depth > 0; i++) {
      if (text[i] === '(') depth++;
      else if (text[i] === ')') depth--;
    }
    yield { macro: m[1], body: text.slice(re.lastIndex, i - 1) };
    re.lastIndex = i;
  }
}

function fieldsOf(s) {
  const fields = [];
  for (const { body } of calls(s, 'F')) {
    const parts = splitTop(body);
    fields.push({ type: parts[0], name: parts[1] });
  }
  return fields;
}

export function loadSchema(file = SCHEMA_FILE) {
  const text = fs.readFileSync(file, 'utf8').replace(/\/\/[^\n]*/g, '').replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/^[ \t]*#.*$/gm, '');
  const types = new Map(), tables = [], reducers = [];
  // NESTED(Type, module, length, fields), ROW(Type, module, length, fields), TABLE(index, name, RowType, key),
  // REDUCER(index, name, Variant, length, fields); fields F(type, name[, offset]).
  for (const { macro, body } of calls(text, 'NESTED|ROW|TABLE|REDUCER')) {
    const parts = splitTop(body);
    if (macro === 'NESTED' || macro === 'ROW') types.set(parts[0], { name: parts[0], module: parts[1], fields: fieldsOf(parts.slice(3).join(',')) });
    else if (macro === 'TABLE') {
      const key = /^KEY\((\w+)/.exec(parts[3] ?? '');
      tables.push({ name: parts[1], row: parts[2], key: key ? key[1] : null });
    } else if (macro === 'REDUCER') reducers.push({ name: parts[1], variant: parts[2], args: fieldsOf(parts.slice(4).join(',')) });
  }
  const builders = new Map();
  const builder = ty => {
    const m = /^(Option|Vec)<(.+)>$/.exec(ty);
    if (m) {
      if (m[1] === 'Vec' && m[2] === 'u8') return t.byteArray();
      return m[1] === 'Option' ? t.option(builder(m[2])) : t.array(builder(m[2]));
    }
    switch (ty) {
      case 'bool': return t.bool();
      case 'u8': return t.u8(); case 'u16': return t.u16(); case 'u32': return t.u32(); case 'u64': return t.u64();
      case 'i8': return t.i8(); case 'i16': return t.i16(); case 'i32': return t.i32(); case 'i64': return t.i64();
      case 'String': return t.string();
      case 'Identity': return t.identity();
      case 'Timestamp': return t.timestamp();
    }
    const def = types.get(ty);
    if (!def) throw new Error(`schema: unknown type ${ty}`);
    if (!builders.has(ty)) {
      const obj = {};
      for (const f of def.fields) obj[f.name] = builder(f.type);
      builders.set(ty, t.object(ty, obj));
    }
    return builders.get(ty);
  };
  for (const tb of tables) tb.builder = builder(tb.row);
  for (const r of reducers) {
    const obj = {};
    for (const f of r.args) obj[f.name] = builder(f.type);
    r.params = obj;
    r.builder = t.object(`${r.variant}Args`, obj);
  }
  return { types, tables, reducers, builder, tableByName: new Map(tables.map(tb => [tb.name, tb])) };
}

// JSON values of the control channel and of test vectors → SDK values, by schema type.
// u64/i64 as numbers or decimal strings, Identity as 64 hex digits (the usual big-endian display),
// Timestamp as microseconds, Option as null or the value, Vec<u8> as an array of numbers.
export function fromJson(schema, ty, v) {
  const m = /^(Option|Vec)<(.+)>$/.exec(ty);
  if (m) {
    if (m[1] === 'Option') return v === null || v === undefined ? undefined : fromJson(schema, m[2], v);
    if (m[2] === 'u8') return Uint8Array.from(v);
    return v.map(e => fromJson(schema, m[2], e));
  }
  switch (ty) {
    case 'u64': case 'i64': return BigInt(v);
    case 'Identity': return new Identity(typeof v === 'string' ? v : BigInt(v));
    case 'Timestamp': return new Timestamp(BigInt(v));
    case 'bool': case 'u8': case 'u16': case 'u32': case 'i8': case 'i16': case 'i32': case 'String': return v;
  }
  const def = schema.types.get(ty);
  const out = {};
  for (const f of def.fields) out[f.name] = fromJson(schema, f.type, v[f.name]);
  return out;
}

// SDK values → JSON (the inverse of fromJson), for printing what a client saw.
export function toJson(schema, ty, v) {
  const m = /^(Option|Vec)<(.+)>$/.exec(ty);
  if (m) {
    if (m[1] === 'Option') return v === undefined ? null : toJson(schema, m[2], v);
    if (m[2] === 'u8') return [...v];
    return v.map(e => toJson(schema, m[2], e));
  }
  switch (ty) {
    case 'u64': case 'i64': return v.toString();
    case 'Identity': return v.toHexString();
    case 'Timestamp': return v.microsSinceUnixEpoch.toString();
    case 'bool': case 'u8': case 'u16': case 'u32': case 'i8': case 'i16': case 'i32': case 'String': return v;
  }
  const def = schema.types.get(ty);
  const out = {};
  for (const f of def.fields) out[f.name] = toJson(schema, f.type, v[f.name]);
  return out;
}
