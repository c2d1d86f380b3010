// Calls every reducer of the schema through the official TypeScript SDK client and prints, as one JSON
// array, the argument bytes the fake service received for each call. The values follow sample_value(),
// which the C++ test mirrors.
import { DbConnection, nativeStyleSocket, schema } from './sdk_bindings.mjs';
import { startService } from './service.mjs';
import { toCamelCase } from 'spacetimedb';

// The value of argument k of reducer r: spread over each type's range, high bits and non-ASCII text included.
export function sample_value(type, r, k) {
  switch (type) {
    case 'bool': return (r + k) % 2 === 1;
    case 'u8': return (r * 7 + k * 13 + 200) % 256;
    case 'u16': return (r * 1009 + k * 31 + 40000) % 65536;
    case 'i16': return -((r * 37 + k) % 30000) - 1;
    case 'u32': return (r * 100003 + k * 7 + 3000000000) % 4294967296;
    case 'u64': return (1n << 63n) + BigInt(r * 1000 + k);
    case 'String': return `r${r}-f${k}-é✓`;
    case 'Vec<u8>': return Uint8Array.from([r, k, 255, 0]);
    case 'Vec<u64>': return [BigInt(r), (1n << 64n) - 1n - BigInt(k)];
  }
  throw new Error(`no sample for ${type}`);
}

const service = await startService();
try {
  const conn = await new Promise((resolve, reject) => {
    DbConnection.builder().withUri(`ws://127.0.0.1:${service.port}`).withDatabaseName('quillmere-game')
      .withCompression('none').withWSFn(nativeStyleSocket)
      .onConnect(c => resolve(c)).onConnectError((_c, e) => reject(e)).build();
  });
  for (const [r, reducer] of schema.reducers.entries()) {
    const args = {};
    reducer.args.forEach((f, k) => { args[f.name] = sample_value(f.type, r, k); });
    await conn.reducers[toCamelCase(reducer.name)](args);
  }
  const calls = service.events.filter(e => e.kind === 'CallReducer').map(e => ({ reducer: e.reducer, args: e.args }));
  process.stdout.write(JSON.stringify(calls) + '\n');
  conn.disconnect();
} finally {
  service.stop();
}
