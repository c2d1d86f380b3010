// Random values of the schema's records, and their diagnostic text form written independently of the
// launcher's code.
import { Identity, Timestamp } from '../node_modules/spacetimedb/dist/index.mjs';
import { parseType } from './schema.mjs';

// records: the list from readRecords. The same seed gives the same values.
export function rowGenerator(recordList, seed) {
  const records = new Map(recordList.map((r) => [r.name, r]));
  // xorshift64*: the same seed gives the same vectors.
  let state = BigInt(seed) | 1n;
  const mask64 = (1n << 64n) - 1n;
  function next64() {
    state ^= state >> 12n;
    state ^= (state << 25n) & mask64;
    state ^= state >> 27n;
    return (state * 0x2545f4914f6cdd1dn) & mask64;
  }
  const below = (n) => Number(next64() % BigInt(n));
  const bits = (n) => next64() & ((1n << BigInt(n)) - 1n);
  // Edge values now and then, random ones otherwise.
  const unsigned = (n) => [0n, 1n, (1n << BigInt(n)) - 1n][below(8)] ?? bits(n);
  const signed = (n) => {
    const edges = [0n, -1n, 1n, -(1n << BigInt(n - 1)), (1n << BigInt(n - 1)) - 1n];
    const v = edges[below(10)];
    return v ?? BigInt.asIntN(n, bits(n));
  };

  const alphabet = ['a', 'Z', '0', ' ', '"', '\\', '\n', '\t', '\r', '\0', '\x01', '\x7f', 'é', '€', '𝄞', 'ß', '_'];
  const randomString = () => {
    const length = below(4) === 0 ? 0 : below(12);
    let s = '';
    for (let i = 0; i < length; ++i) s += alphabet[below(alphabet.length)];
    return s;
  };

  function randomValue(type, depth) {
    if (type.kind === 'Option') return below(2) ? randomValue(type.inner, depth) : undefined;
    if (type.kind === 'Vec') {
      const count = below(depth > 1 ? 2 : 4);
      if (type.inner.kind === 'named' && type.inner.name === 'u8') {
        return Uint8Array.from({ length: count * 2 }, () => below(256));
      }
      return Array.from({ length: count }, () => randomValue(type.inner, depth + 1));
    }
    switch (type.name) {
      case 'bool': return below(2) === 1;
      case 'u8': return Number(unsigned(8));
      case 'u16': return Number(unsigned(16));
      case 'u32': return Number(unsigned(32));
      case 'u64': return unsigned(64);
      case 'i16': return Number(signed(16));
      case 'i32': return Number(signed(32));
      case 'i64': return signed(64);
      case 'String': return randomString();
      case 'Identity': return new Identity((next64() << 192n) | (next64() << 128n) | (next64() << 64n) | next64());
      case 'Timestamp': return new Timestamp(signed(64));
      default: return randomRecord(records.get(type.name), depth + 1);
    }
  }
  function randomRecord(record, depth) {
    const value = {};
    for (const field of record.fields) value[field.name] = randomValue(parseType(field.type), depth);
    return value;
  }

  // The diagnostic text form, written independently of the launcher's code.
  function quote(s) {
    let out = '"';
    for (const c of s) {
      const code = c.codePointAt(0);
      if (c === '"') out += '\\"';
      else if (c === '\\') out += '\\\\';
      else if (c === '\n') out += '\\n';
      else if (c === '\r') out += '\\r';
      else if (c === '\t') out += '\\t';
      else if (c === '\0') out += '\\0';
      else if (code < 0x20 || code === 0x7f) out += `\\u{${code.toString(16)}}`;
      else out += c;
    }
    return out + '"';
  }
  function text(type, value) {
    if (type.kind === 'Option') return value === undefined ? 'None' : `Some(${text(type.inner, value)})`;
    if (type.kind === 'Vec') return `[${Array.from(value, (v) => text(type.inner, v)).join(', ')}]`;
    switch (type.name) {
      case 'bool': return String(value);
      case 'u8': case 'u16': case 'u32': case 'u64': case 'i16': case 'i32': case 'i64': return value.toString();
      case 'String': return quote(value);
      case 'Identity': return `Identity(${value.__identity__.toString(16).padStart(64, '0')})`;
      case 'Timestamp':
        return `Timestamp { __timestamp_micros_since_unix_epoch__: ${value.__timestamp_micros_since_unix_epoch__} }`;
      default: return recordText(records.get(type.name), value);
    }
  }
  function recordText(record, value) {
    const fields = record.fields.map((f) => `${f.name}: ${text(parseType(f.type), value[f.name])}`);
    return fields.length ? `${record.name} { ${fields.join(', ')} }` : record.name;
  }

  return { randomRecord: (name) => randomRecord(records.get(name), 0), recordText: (name, value) => recordText(records.get(name), value) };
}
