// Writes the two frames of the cache-application benchmark, encoded by the official TypeScript SDK's
// BSATN writer: baseline.bin, a TransactionUpdate that fills the nearby-world tables, and update.bin, a
// TransactionUpdate of 100,000 rows that deletes, replaces (delete + insert) and inserts rows of them.
//
//   node make_frames.mjs OUT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { Identity, Timestamp } from '../../tests/peers/node_modules/spacetimedb/dist/index.mjs';
import { loadSchema } from '../../tests/peers/game_service/schema.mjs';
import { ServerMessage, encode, rowList } from '../../tests/peers/game_service/wire.mjs';

const out = process.argv[2];
const schema = loadSchema();
const TABLES = schema.tables.filter(t => t.name.startsWith('near_')).map(t => t.name);
const TOTAL = 100_000;

let seed = 0x5eed;
const random = () => { seed = (seed + 0x6d2b79f5) | 0; let t = Math.imul(seed ^ (seed >>> 15), 1 | seed); t ^= t + Math.imul(t ^ (t >>> 7), 61 | t); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
const int = n => Math.floor(random() * n);
const big = bits => { let v = 0n; for (let i = 0; i < bits; i += 16) v = (v << 16n) | BigInt(int(65536)); return v & ((1n << BigInt(bits)) - 1n); };

function value(type) {
  const m = /^(Option|Vec)<(.+)>$/.exec(type);
  if (m) {
    if (m[1] === 'Option') return random() < 0.5 ? undefined : value(m[2]);
    if (m[2] === 'u8') return Uint8Array.from({ length: int(9) }, () => int(256));
    return Array.from({ length: int(4) }, () => value(m[2]));
  }
  switch (type) {
    case 'bool': return random() < 0.5;
    case 'u8': return int(256);
    case 'u16': return int(65536);
    case 'u32': return int(4294967296);
    case 'i16': return int(65536) - 32768;
    case 'i32': return int(4294967296) - 2147483648;
    case 'u64': return big(64);
    case 'i64': return big(63) - (1n << 62n);
    case 'String': return Array.from({ length: 3 + int(14) }, () => String.fromCharCode(97 + int(26))).join('');
    case 'Identity': return new Identity(big(256));
    case 'Timestamp': return new Timestamp(big(52));
  }
  const obj = {};
  for (const f of schema.types.get(type).fields) obj[f.name] = value(f.type);
  return obj;
}

const row = table => encode(schema.tableByName.get(table).builder, value(schema.tableByName.get(table).row));
const perTable = Math.floor(TOTAL / TABLES.length);
const baseline = [], update = [];
let rows = 0, baselineRows = 0;
for (const [i, table] of TABLES.entries()) {
  // Of each table's share: a third deleted, a sixth replaced (delete + insert), the rest inserted.
  const share = i === TABLES.length - 1 ? TOTAL - rows : perTable;
  const deleted = Math.floor(share / 3), replaced = Math.floor(share / 6), inserted = share - deleted - 2 * replaced;
  const kept = Array.from({ length: 500 }, () => row(table));
  const gone = Array.from({ length: deleted + replaced }, () => row(table));
  baselineRows += kept.length + gone.length;
  baseline.push({ tableName: table, rows: [{ tag: 'PersistentTable', value: { inserts: rowList([...kept, ...gone]), deletes: rowList([]) } }] });
  const inserts = Array.from({ length: replaced + inserted }, () => row(table));
  update.push({ tableName: table, rows: [{ tag: 'PersistentTable', value: { inserts: rowList(inserts), deletes: rowList(gone) } }] });
  rows += inserts.length + gone.length;
}
const frame = tables => Buffer.concat([Buffer.from([0]), encode(ServerMessage, { tag: 'TransactionUpdate', value: { querySets: [{ querySetId: 1, tables }] } })]);
fs.writeFileSync(path.join(out, 'baseline.bin'), frame(baseline));
fs.writeFileSync(path.join(out, 'update.bin'), frame(update));
fs.writeFileSync(path.join(out, 'frames.json'), JSON.stringify({ tables: TABLES, rows, baseline_rows: baselineRows }));
console.log(`update frame: ${rows} rows over ${TABLES.length} tables`);
