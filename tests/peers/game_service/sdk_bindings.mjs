// The official TypeScript SDK's client bindings for the whole game-service schema (what its code
// generator would write), built from the same schema file as the launcher.
import WebSocket from 'ws';
import zlib from 'node:zlib';
import {
  DbConnectionBuilder, DbConnectionImpl, SubscriptionBuilderImpl,
  procedures, reducerSchema, reducers, schema as sdkSchema, t, table,
} from 'spacetimedb';
import { loadSchema } from './schema.mjs';

export const schema = loadSchema();

const tables = {};
for (const tb of schema.tables) {
  const row = {};
  for (const f of schema.types.get(tb.row).fields) row[f.name] = schema.builder(f.type);
  tables[tb.name] = table({ name: tb.name, indexes: [], constraints: [] }, t.row(row));
}
const tablesSchema = sdkSchema(tables);
const reducersSchema = reducers(...schema.reducers.map(r => reducerSchema(r.name, r.params)));

const REMOTE_MODULE = {
  versionInfo: { cliVersion: '2.0.0' },
  tables: tablesSchema.schemaType.tables,
  reducers: reducersSchema.reducersType.reducers,
  ...procedures(),
};

export class DbConnection extends DbConnectionImpl {
  static builder = () => new DbConnectionBuilder(REMOTE_MODULE, config => new DbConnection(config));
  subscriptionBuilder = () => new SubscriptionBuilderImpl(this);
}

// A WebSocket over npm `ws` that puts the token on the upgrade as `Authorization: Bearer`, the way a
// native client does, and unpacks the compression tag of each frame.
export function nativeStyleSocket({ url, nameOrAddress, authToken, compression }) {
  const u = new URL(`v1/database/${nameOrAddress}/subscribe`, url);
  u.searchParams.set('compression', { gzip: 'Gzip', brotli: 'Brotli', none: 'None' }[compression] ?? 'None');
  const ws = new WebSocket(u, ['v2.bsatn.spacetimedb'], { headers: authToken ? { Authorization: `Bearer ${authToken}` } : {} });
  ws.binaryType = 'nodebuffer';
  return Promise.resolve({
    get protocol() { return ws.protocol; },
    get readyState() { return ws.readyState; },
    send: m => ws.send(m),
    close: () => ws.close(),
    set onclose(h) { ws.on('close', h); },
    set onopen(h) { ws.on('open', h); },
    set onerror(h) { ws.on('error', h); },
    set onmessage(h) {
      ws.on('message', buf => {
        const tag = buf[0], body = buf.subarray(1);
        const data = tag === 0 ? body : tag === 2 ? zlib.gunzipSync(body) : zlib.brotliDecompressSync(body);
        h({ data: new Uint8Array(data.buffer, data.byteOffset, data.length) });
      });
    },
  });
}
