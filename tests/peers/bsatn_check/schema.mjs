// Reads the launcher's schema file and builds the official TypeScript SDK's type for every record in it.
import { readFileSync } from 'node:fs';
import { t } from '../node_modules/spacetimedb/dist/index.mjs';

// [{ name, kind: 'ROW' | 'NESTED', fields: [{ name, type }] }] in file order.
export function readRecords(schemaPath) {
  const text = readFileSync(schemaPath, 'utf8')
    .split('\n')
    .filter((line) => !line.trimStart().startsWith('//') && !line.startsWith('#'))
    .join('\n');
  const records = [];
  const recordPattern = /\b(ROW|NESTED)\((\w+), (\w+), (?:EXACTLY|AT_LEAST)\(\d+\),((?:\s*F\([^()]*\))*)\)/g;
  for (const match of text.matchAll(recordPattern)) {
    const fields = [...match[4].matchAll(/F\(([^,]+), (\w+)(?:, \d+)?\)/g)].map((f) => ({ type: f[1].trim(), name: f[2] }));
    records.push({ kind: match[1], name: match[2], fields });
  }
  return records;
}

// A field type as the schema writes it ("Vec<Option<u32>>") parsed into { kind, inner | name }.
export function parseType(type) {
  const generic = type.match(/^(Option|Vec)<(.*)>$/);
  if (generic) return { kind: generic[1], inner: parseType(generic[2]) };
  return { kind: 'named', name: type };
}

const primitives = {
  bool: () => t.bool(),
  u8: () => t.u8(), u16: () => t.u16(), u32: () => t.u32(), u64: () => t.u64(),
  i16: () => t.i16(), i32: () => t.i32(), i64: () => t.i64(),
  String: () => t.string(),
  Identity: () => t.identity(),
  Timestamp: () => t.timestamp(),
};

// name -> SDK type builder, for every record of the schema.
export function sdkTypes(records) {
  const builders = {};
  const build = (type) => {
    if (type.kind === 'Option') return t.option(build(type.inner));
    if (type.kind === 'Vec') return t.array(build(type.inner));
    if (primitives[type.name]) return primitives[type.name]();
    if (!builders[type.name]) throw new Error(`record ${type.name} used before it is defined`);
    return builders[type.name];
  };
  for (const record of records) {
    const fields = {};
    for (const field of record.fields) fields[field.name] = build(parseType(field.type));
    builders[record.name] = t.object(record.name, fields);
  }
  return builders;
}
