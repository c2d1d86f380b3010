// Writes ROWS random rows of each named type, BSATN-encoded by the TypeScript SDK and laid back to back,
// to OUT_DIR/<Type>.bsatn.
//   node make_rows.mjs SCHEMA_FILE OUT_DIR ROWS Type…
import { writeFileSync } from 'node:fs';
import { AlgebraicType, BinaryWriter } from '../../tests/peers/node_modules/spacetimedb/dist/index.mjs';
import { rowGenerator } from '../../tests/peers/bsatn_check/random_rows.mjs';
import { readRecords, sdkTypes } from '../../tests/peers/bsatn_check/schema.mjs';

const [schemaPath, outDir, rowsText, ...typeNames] = process.argv.slice(2);
const list = readRecords(schemaPath);
const rows = rowGenerator(list, 7);
const builders = sdkTypes(list);
for (const name of typeNames) {
  const serialize = AlgebraicType.makeSerializer(builders[name].algebraicType);
  const writer = new BinaryWriter(1 << 20);
  for (let i = 0; i < Number(rowsText); ++i) serialize(writer, rows.randomRecord(name));
  writeFileSync(`${outDir}/${name}.bsatn`, writer.getBuffer());
}
