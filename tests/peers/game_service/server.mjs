// Fake game service: a SpacetimeDB module speaking v2.bsatn.spacetimedb on 127.0.0.1.
//
//   node server.mjs [--port N] [--token T] [--module NAME] [--lifetime-ms MS] [--ping-ms MS] [--idle-ms MS]
//                   [--tls-cert PEM --tls-key PEM]
//
// With a certificate and its key it listens for wss instead of ws.
// Like the real server it pings every client every 15 s (--ping-ms), drops a client from which nothing
// arrived for 30 s (--idle-ms), and compresses only messages over 1 KiB, and only with what the client
// asked for (no `compression` parameter means brotli).
//
// Prints one JSON line per event on stdout, the first {"event":"listening","port":N}. Reads JSON
// commands, one per line, on stdin (see `commands` below); each is answered by {"event":"done"}.
// It exits when stdin closes, on {"cmd":"quit"}, or after the lifetime.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import zlib from 'node:zlib';
import readline from 'node:readline';
import { WebSocketServer } from 'ws';
import { BinaryReader, Identity, ConnectionId, Timestamp } from 'spacetimedb';
import { loadSchema, fromJson } from './schema.mjs';
import { ServerMessage, encode, decodeClientMessage, rowList } from './wire.mjs';

const PROTOCOL = 'v2.bsatn.spacetimedb';
const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(`--${name}`); return i >= 0 ? args[i + 1] : dflt; };
const PORT = Number(opt('port', '0'));
const TOKEN = opt('token', null);
const MODULE = opt('module', 'quillmere-game');
const LIFETIME_MS = Number(opt('lifetime-ms', '600000'));
const TLS_CERT = opt('tls-cert', null);
const PING_MS = Number(opt('ping-ms', '15000'));
const IDLE_MS = Number(opt('idle-ms', '30000'));
const COMPRESS_OVER = 1024;

const schema = loadSchema();
const emit = obj => process.stdout.write(JSON.stringify(obj, (_k, v) => (typeof v === 'bigint' ? v.toString() : v)) + '\n');
const hex = b => Buffer.from(b).toString('hex');

const IDENTITY = new Identity('c0ffee00000000000000000000000000000000000000000000000000000000' + '01');
const ACCOUNT_IDENTITY = IDENTITY.toHexString();

// Service state, shared by all connections: rows per table as SDK values.
const state = new Map(schema.tables.map(tb => [tb.name, []]));
state.get('my_account').push(fromJson(schema, 'PlayerAccount', { identity: ACCOUNT_IDENTITY, display_name: 'Quill' }));
let nextCharacterId = 100n;

const settings = {
  upgrade: 'normal',      // normal | omit-protocol | wrong-protocol | reject-401 | hang | drop-after-upgrade
  compression: null,      // null: as the client asked; else the tag of every frame: 0 none, 1 brotli, 2 gzip
  hint: 'auto',           // row-list size hint: auto | fixed | offsets
  read: 'normal',         // how new connections are read: normal | none (never, so a close is never answered) | slow
};
const outcomes = new Map(); // reducer name → list of scripted outcomes for its next calls

const rowBytes = (table, value) => encode(schema.tableByName.get(table).builder, value);

const TAGS = { None: 0, Brotli: 1, Gzip: 2 };

// `forced`: the tag a command asks for; otherwise what the client asked for, for messages over 1 KiB.
function frame(conn, body, forced = settings.compression) {
  const compression = forced ?? (body.length > COMPRESS_OVER ? conn.compression : 0);
  const packed = compression === 2 ? zlib.gzipSync(body) : compression === 1 ? zlib.brotliCompressSync(body) : body;
  return Buffer.concat([Buffer.from([compression]), packed]);
}

const connections = new Set();
let nextConnection = 1;

function send(conn, message, compression) {
  if (conn.ws.readyState !== conn.ws.OPEN) return;
  conn.ws.send(frame(conn, encode(ServerMessage, message), compression));
}

function queryRowsFor(tables) {
  return { tables: tables.map(name => ({ table: name, rows: rowList(state.get(name).map(v => rowBytes(name, v)), settings.hint) })) };
}

const QUERY = /^SELECT \* FROM ([a-z_]+)$/;

function onSubscribe(conn, m) {
  const tables = [];
  for (const q of m.queryStrings) {
    const match = QUERY.exec(q);
    if (!match || !state.has(match[1])) {
      send(conn, { tag: 'SubscriptionError', value: { requestId: m.requestId, querySetId: m.querySetId, error: `unknown query: ${q}` } });
      return;
    }
    tables.push(match[1]);
  }
  for (const name of tables) conn.subscriptions.set(name, m.querySetId);
  send(conn, { tag: 'SubscribeApplied', value: { requestId: m.requestId, querySetId: m.querySetId, rows: queryRowsFor(tables) } });
}

function onUnsubscribe(conn, m) {
  const tables = [...conn.subscriptions].filter(([, id]) => id === m.querySetId).map(([name]) => name);
  for (const name of tables) conn.subscriptions.delete(name);
  const rows = m.flags.tag === 'SendDroppedRows' ? queryRowsFor(tables) : undefined;
  send(conn, { tag: 'UnsubscribeApplied', value: { requestId: m.requestId, querySetId: m.querySetId, rows } });
}

const now = () => new Timestamp(BigInt(Date.now()) * 1000n);
const committed = (querySets = []) => ({ tag: 'Ok', value: { retValue: new Uint8Array(), transactionUpdate: { querySets } } });
const failed = text => ({ tag: 'Err', value: encode(schema.builder('String'), text) });
const internal = text => ({ tag: 'InternalError', value: text });

// The service's own rules for a new character.
function createCharacter(name) {
  const characters = state.get('my_characters');
  if (name.trim() === '') return { error: 'Name must not be empty' };
  if ([...name].length > 24) return { error: 'Name is too long' };
  if (characters.some(c => c.name.toLowerCase() === name.toLowerCase())) return { error: 'Name is already taken' };
  const used = new Set(characters.map(c => c.slot));
  let slot = 0;
  while (used.has(slot)) slot++;
  if (slot >= 10) return { error: 'No free character slot' };
  const row = { character_id: nextCharacterId++, name, slot };
  characters.push(row);
  return { row };
}

// Table changes for one connection, grouped by its query sets; tables it does not watch are left out
// unless `all` is set (then they travel in query set 0).
function querySetsFor(conn, changes, all) {
  const sets = new Map();
  for (const ch of changes) {
    const id = conn.subscriptions.get(ch.table) ?? (all ? 0 : null);
    if (id === null) continue;
    if (!sets.has(id)) sets.set(id, []);
    sets.get(id).push({ tableName: ch.table, rows: ch.rows });
  }
  return [...sets].map(([querySetId, tables]) => ({ querySetId, tables }));
}

function persistent(inserts, deletes, hint = settings.hint) {
  return [{ tag: 'PersistentTable', value: { inserts: rowList(inserts, hint), deletes: rowList(deletes, hint) } }];
}

function onCallReducer(conn, m) {
  const scripted = outcomes.get(m.reducer)?.shift();
  const reply = result => send(conn, { tag: 'ReducerResult', value: { requestId: m.requestId, timestamp: now(), result } });
  if (scripted) {
    if (scripted.outcome === 'none') return;
    if (scripted.outcome === 'err') return reply(failed(scripted.text ?? 'failed'));
    if (scripted.outcome === 'internal') return reply(internal(scripted.text ?? 'internal error'));
    if (scripted.outcome === 'ok-empty') return reply({ tag: 'OkEmpty' });
    if (scripted.outcome === 'close') return conn.ws.close(1000);
    if (scripted.outcome === 'ok-then-close') { reply(committed()); return conn.ws.close(1000); }
  }
  const reducer = schema.reducers.find(r => r.name === m.reducer);
  if (!reducer) return reply(internal(`no such reducer: ${m.reducer}`));
  let argsValue;
  try { argsValue = reducer.builder.deserialize(new BinaryReader(m.args)); } catch (e) { return reply(internal(`invalid arguments for ${m.reducer}: ${e.message}`)); }
  if (m.reducer === 'create_character') {
    const { row, error } = createCharacter(argsValue.name);
    if (error) return reply(failed(error));
    const bytes = rowBytes('my_characters', row);
    for (const other of connections) {
      if (other === conn || !other.subscriptions.has('my_characters')) continue;
      send(other, { tag: 'TransactionUpdate', value: { querySets: querySetsFor(other, [{ table: 'my_characters', rows: persistent([bytes], []) }], false) } });
    }
    return reply(committed(querySetsFor(conn, [{ table: 'my_characters', rows: persistent([bytes], []) }], false)));
  }
  reply(committed());
}

function rowsOf(table, list, key) {
  // Rows by value for schema tables; rows as hex for anything else (unknown tables, broken rows).
  return (list ?? []).map(v => (typeof v === 'string' && key === 'hex') ? Buffer.from(v, 'hex') : rowBytes(table, fromJson(schema, schema.tableByName.get(table).row, v)));
}

const sameRow = (a, b) => a.equals(b);

// Pushes one TransactionUpdate with the given table changes to every connection and updates the state.
function pushUpdate(cmd) {
  const changes = [];
  for (const u of cmd.tables ?? [cmd]) {
    const known = schema.tableByName.has(u.table);
    const inserts = u.inserts_hex || !known ? (u.inserts_hex ?? []).map(h => Buffer.from(h, 'hex')) : rowsOf(u.table, u.inserts);
    const deletes = u.deletes_hex || !known ? (u.deletes_hex ?? []).map(h => Buffer.from(h, 'hex')) : rowsOf(u.table, u.deletes);
    if (known && !u.inserts_hex && !u.deletes_hex) {
      const tb = schema.tableByName.get(u.table);
      const rows = state.get(u.table);
      for (const d of deletes) {
        const i = rows.findIndex(r => sameRow(rowBytes(u.table, r), d));
        if (i >= 0) rows.splice(i, 1);
      }
      for (const v of u.inserts ?? []) rows.push(fromJson(schema, tb.row, v));
    }
    const rows = u.event ? [{ tag: 'EventTable', value: { events: rowList(inserts, u.hint ?? cmd.hint ?? settings.hint) } }]
      : persistent(inserts, deletes, u.hint ?? cmd.hint ?? settings.hint);
    changes.push({ table: u.table, rows });
  }
  for (const conn of connections) {
    const querySets = querySetsFor(conn, changes, cmd.all ?? true);
    if (querySets.length) send(conn, { tag: 'TransactionUpdate', value: { querySets } }, cmd.compression ?? settings.compression);
  }
}

const commands = {
  // {"cmd":"set", "upgrade":…, "compression":0|1|2, "hint":"auto|fixed|offsets"}
  set: c => { for (const k of Object.keys(settings)) if (k in c) settings[k] = c[k]; },
  // {"cmd":"rows", "table":T, "rows":[…]}: replaces a table's rows (nothing is pushed).
  rows: c => { const tb = schema.tableByName.get(c.table); state.set(c.table, c.rows.map(v => fromJson(schema, tb.row, v))); },
  // {"cmd":"update", "table":T, "inserts":[…], "deletes":[…]} or {"cmd":"update", "tables":[…]}, each table
  // optionally with "inserts_hex"/"deletes_hex" (raw rows), "event":true, "hint"; "compression"; "all":false
  // to send only what the client subscribed to.
  update: c => pushUpdate(c),
  // {"cmd":"outcome", "reducer":R, "outcome":"err|internal|ok-empty|none|close|ok-then-close", "text":…}: the next call of R.
  outcome: c => { if (!outcomes.has(c.reducer)) outcomes.set(c.reducer, []); outcomes.get(c.reducer).push(c); },
  // {"cmd":"raw", "hex":…}: one frame exactly as given (compression tag included).
  raw: c => { for (const conn of connections) conn.ws.send(Buffer.from(c.hex, 'hex')); },
  ping: () => { for (const conn of connections) conn.ws.ping(); },
  close: c => { for (const conn of connections) conn.ws.close(c.code ?? 1000, c.reason ?? ''); },
  // What the real server does when the module goes away.
  restart: () => { for (const conn of connections) conn.ws.close(1001, 'module exited'); },
  // {"cmd":"subscription-error", "text":…}: the error the server sends about a subscription it had applied
  // (no request id), for every query set of every connection.
  'subscription-error': c => {
    for (const conn of connections) {
      for (const querySetId of new Set(conn.subscriptions.values())) {
        send(conn, { tag: 'SubscriptionError', value: { requestId: undefined, querySetId, error: c.text ?? 'subscription failed' } });
      }
    }
  },
  drop: () => { for (const conn of connections) conn.ws.terminate(); },
  // {"cmd":"tcp", "hex":…}: bytes written straight to the TCP stream, past the WebSocket framing.
  tcp: c => { for (const conn of connections) conn.ws._socket.write(Buffer.from(c.hex, 'hex')); },
  reset: () => { for (const conn of connections) conn.ws._socket.resetAndDestroy(); },
  state: c => emit({ event: 'state', table: c.table, rows: state.get(c.table).map(v => hex(rowBytes(c.table, v))) }),
  quit: () => shutdown(0),
};

const notFound = (req, res) => { res.writeHead(404); res.end(); };
const http_server = TLS_CERT
  ? https.createServer({ cert: fs.readFileSync(TLS_CERT), key: fs.readFileSync(opt('tls-key', null)) }, notFound)
  : http.createServer(notFound);
const wss = new WebSocketServer({ noServer: true, handleProtocols: protocols => (protocols.has(PROTOCOL) ? PROTOCOL : false) });

http_server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const offered = (req.headers['sec-websocket-protocol'] ?? '').split(',').map(s => s.trim()).filter(Boolean);
  emit({ event: 'upgrade', path: url.pathname, query: url.search, protocols: offered, authorization: req.headers.authorization ?? null });
  const refuse = (status, text) => { socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`); };
  const m = /^\/v1\/database\/([^/]+)\/subscribe$/.exec(url.pathname);
  if (!m || decodeURIComponent(m[1]) !== MODULE) return refuse(404, 'Not Found');
  const compression = url.searchParams.get('compression');
  if (compression !== null && !['None', 'Gzip', 'Brotli'].includes(compression)) return refuse(400, 'Bad Request');
  if (!offered.includes(PROTOCOL)) return refuse(400, 'Bad Request');
  if (TOKEN !== null && req.headers.authorization !== `Bearer ${TOKEN}`) return refuse(401, 'Unauthorized');
  if (settings.upgrade === 'reject-401') return refuse(401, 'Unauthorized');
  if (settings.upgrade === 'hang') return; // the socket stays open, never answered
  if (settings.upgrade === 'omit-protocol' || settings.upgrade === 'wrong-protocol') {
    const key = req.headers['sec-websocket-key'];
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    const proto = settings.upgrade === 'wrong-protocol' ? 'Sec-WebSocket-Protocol: v1.json.spacetimedb\r\n' : '';
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n${proto}\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, ws => onConnection(ws, TAGS[compression ?? 'Brotli']));
});

function onConnection(ws, compression) {
  const conn = { id: nextConnection++, ws, subscriptions: new Map(), compression, heard: Date.now() };
  connections.add(conn);
  emit({ event: 'connected', connection: conn.id, protocol: ws.protocol });
  const heard = () => { conn.heard = Date.now(); };
  const keepAlive = setInterval(() => {
    if (Date.now() - conn.heard >= IDLE_MS) { emit({ event: 'idle-drop', connection: conn.id }); ws.terminate(); return; }
    ws.ping();
  }, Math.min(PING_MS, IDLE_MS));
  let slowReads = null;
  if (settings.read !== 'normal') ws.pause();
  if (settings.read === 'slow') slowReads = setInterval(() => { ws.resume(); setTimeout(() => ws.pause(), 2); }, 50);
  ws.on('close', (code, reason) => {
    clearInterval(keepAlive);
    clearInterval(slowReads);
    connections.delete(conn);
    emit({ event: 'closed', connection: conn.id, code, reason: reason.toString() });
  });
  ws.on('pong', () => { heard(); emit({ event: 'pong', connection: conn.id }); });
  ws.on('ping', heard);
  ws.on('error', e => emit({ event: 'socket-error', connection: conn.id, message: e.message }));
  if (settings.upgrade === 'drop-after-upgrade') { ws.terminate(); return; }
  send(conn, { tag: 'InitialConnection', value: { identity: IDENTITY, connectionId: new ConnectionId(0xa0a1a2a3a4a5a6a7a8a9aaabacadaeafn), token: TOKEN ?? 'fake-service-token' } });
  ws.on('message', (data, isBinary) => {
    heard();
    if (!isBinary) { emit({ event: 'text-frame' }); ws.close(1011, 'v2 websocket does not support text messages'); return; }
    let decoded;
    try { decoded = decodeClientMessage(data); } catch (e) {
      emit({ event: 'bad-client-message', hex: hex(data), error: e.message });
      ws.close(1011, e.message);
      return;
    }
    const { msg, trailing } = decoded;
    const v = msg.value;
    const summary = { event: 'message', connection: conn.id, kind: msg.tag, hex: hex(data), trailing };
    if (msg.tag === 'CallReducer') Object.assign(summary, { request_id: v.requestId, flags: v.flags, reducer: v.reducer, args: hex(v.args) });
    if (msg.tag === 'Subscribe') Object.assign(summary, { request_id: v.requestId, query_set_id: v.querySetId, queries: v.queryStrings });
    if (msg.tag === 'Unsubscribe') Object.assign(summary, { request_id: v.requestId, query_set_id: v.querySetId, flags: v.flags.tag });
    emit(summary);
    if (msg.tag === 'Subscribe') onSubscribe(conn, v);
    else if (msg.tag === 'Unsubscribe') onUnsubscribe(conn, v);
    else if (msg.tag === 'CallReducer') {
      if (v.flags !== 0) { ws.close(1011, 'invalid call flags'); return; }
      onCallReducer(conn, v);
    }
  });
}

function shutdown(code) {
  for (const conn of connections) conn.ws.terminate();
  http_server.close();
  process.exit(code);
}

readline.createInterface({ input: process.stdin }).on('line', line => {
  if (line.trim() === '') return;
  let c;
  try { c = JSON.parse(line); } catch (e) { emit({ event: 'error', message: `bad command: ${e.message}` }); return; }
  const f = commands[c.cmd];
  if (!f) { emit({ event: 'error', message: `unknown command ${c.cmd}` }); return; }
  try { f(c); emit({ event: 'done', cmd: c.cmd }); } catch (e) { emit({ event: 'error', cmd: c.cmd, message: e.message }); }
}).on('close', () => shutdown(0));

http_server.listen(PORT, '127.0.0.1', () => emit({ event: 'listening', port: http_server.address().port }));
setTimeout(() => shutdown(0), LIFETIME_MS).unref();
