// Writes random rows of every record type of the schema, encoded by the official TypeScript SDK's BSATN
// writer, one line each: type name, tab, hex bytes, tab, the expected diagnostic text.
//
//   node vectors.mjs SCHEMA_FILE [PER_TYPE] [SEED]
import { AlgebraicType, BinaryWriter } from '../node_modules/spacetimedb/dist/index.mjs';
import { rowGenerator } from './random_rows.mjs';
import { readRecords, sdkTypes } from './schema.mjs';

const [schemaPath, perTypeText = '40', seedText = '20261219'] = process.argv.slice(2);
if (!schemaPath) {
  console.error('usage: node vectors.mjs SCHEMA_FILE [PER_TYPE] [SEED]');
  process.exit(2);
}
const perType = Number(perTypeText);

const list = readRecords(schemaPath);
const rows = rowGenerator(list, seedText);
const builders = sdkTypes(list);
const out = [];
for (const record of list) {
  const type = builders[record.name].algebraicType;
  for (let i = 0; i < perType; ++i) {
    const value = rows.randomRecord(record.name);
    const writer = new BinaryWriter(64);
    AlgebraicType.serializeValue(writer, type, value);
    out.push(`${record.name}\t${Buffer.from(writer.getBuffer()).toString('hex')}\t${rows.recordText(record.name, value)}`);
  }
}
process.stdout.write(out.join('\n') + '\n');
console.error(`${list.length} record types, ${out.length} vectors`);
