// The official TypeScript SDK client processing the benchmark's update frame: fed straight to its socket
// handler (no network), timed from delivery until the last row callback has run. One JSON line per run.
//   node sdk_apply.mjs FRAMES_DIR RUNS
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { DbConnection } from '../../tests/peers/game_service/sdk_bindings.mjs';
import { ServerMessage, encode } from '../../tests/peers/game_service/wire.mjs';
import { Identity, ConnectionId } from '../../tests/peers/node_modules/spacetimedb/dist/index.mjs';

const [dir, runsText] = process.argv.slice(2);
const { tables, rows, baseline_rows: baselineRows } = JSON.parse(fs.readFileSync(path.join(dir, 'frames.json'), 'utf8'));
const body = name => fs.readFileSync(path.join(dir, name)).subarray(1);  // without the compression tag
const baseline = body('baseline.bin'), update = body('update.bin');
const hello = encode(ServerMessage, { tag: 'InitialConnection', value: { identity: new Identity(1n), connectionId: new ConnectionId(2n), token: 't' } });

const settle = until => new Promise(resolve => { const poll = () => (until() ? resolve() : setImmediate(poll)); poll(); });

async function run() {
  let deliver;
  const socket = {
    protocol: 'v2.bsatn.spacetimedb', readyState: 1, send() {}, close() {},
    set onopen(h) { setImmediate(() => h({})); }, set onclose(_h) {}, set onerror(_h) {},
    set onmessage(h) { deliver = bytes => h({ data: new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length) }); },
  };
  let connected = false;
  const conn = DbConnection.builder().withUri('ws://127.0.0.1:1').withDatabaseName('quillmere-game').withCompression('none')
    .withWSFn(() => Promise.resolve(socket)).onConnect(() => { connected = true; }).build();
  let seen = 0;
  for (const t of tables) {
    conn.db[t].onInsert(() => { ++seen; });
    conn.db[t].onDelete(() => { ++seen; });
  }
  await settle(() => deliver);
  deliver(hello);
  await settle(() => connected);
  deliver(baseline);  // not timed
  await settle(() => seen >= baselineRows);
  const start = seen;
  const t0 = performance.now();
  deliver(update);
  await settle(() => seen - start >= rows);
  return (performance.now() - t0) / 1000;
}

for (let i = 0; i < Number(runsText); ++i) {
  const seconds = await run();
  console.log(JSON.stringify({ seconds, rows_per_second: rows / seconds }));
}
process.exit(0);
