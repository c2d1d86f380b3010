// Decodes ROWS back-to-back rows of each type with the TypeScript SDK's row deserializer, as its client
// does for a table's rows, and prints the median of seven runs.
//   node sdk_decode.mjs SCHEMA_FILE DIR ROWS Type…
import { readFileSync } from 'node:fs';
import { AlgebraicType, BinaryReader } from '../../tests/peers/node_modules/spacetimedb/dist/index.mjs';
import { readRecords, sdkTypes } from '../../tests/peers/bsatn_check/schema.mjs';

const [schemaPath, dir, rowsText, ...typeNames] = process.argv.slice(2);
const rowCount = Number(rowsText);
const builders = sdkTypes(readRecords(schemaPath));
for (const name of typeNames) {
  const bytes = new Uint8Array(readFileSync(`${dir}/${name}.bsatn`));
  const deserialize = AlgebraicType.makeDeserializer(builders[name].algebraicType);
  const times = [];
  let sink = 0;
  for (let run = 0; run < 7; ++run) {
    const start = process.hrtime.bigint();
    const reader = new BinaryReader(bytes);
    const decoded = new Array(rowCount);
    for (let i = 0; i < rowCount; ++i) decoded[i] = deserialize(reader);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    if (reader.remaining !== 0) throw new Error(`${name}: ${reader.remaining} bytes left`);
    sink += decoded.length;
    times.push(seconds);
  }
  console.log(JSON.stringify({ type: name, rows: rowCount, bytes: bytes.length, seconds: times.sort((a, b) => a - b)[3], sink }));
}
