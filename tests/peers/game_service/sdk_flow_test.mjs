// The official TypeScript SDK client runs the launcher's flow against the fake game service, which keeps
// the fake honest: what it sends must be what the official client understands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DbConnection, nativeStyleSocket } from './sdk_bindings.mjs';
import { startService } from './service.mjs';

const TOKEN = 'id.token.for-test';

function connect(port, { token = TOKEN, compression = 'none', onDisconnect = () => {} } = {}) {
  return new Promise((resolve, reject) => {
    const conn = DbConnection.builder()
      .withUri(`ws://127.0.0.1:${port}`)
      .withDatabaseName('quillmere-game')
      .withToken(token)
      .withCompression(compression)
      .withWSFn(nativeStyleSocket)
      .onConnect((c, identity, tok) => resolve({ conn: c, identity, token: tok }))
      .onConnectError((_ctx, err) => reject(err ?? new Error('connect error')))
      .onDisconnect((_ctx, err) => onDisconnect(err))
      .build();
    setTimeout(() => reject(new Error('connect timed out')), 15000).unref();
    void conn;
  });
}

const names = conn => [...conn.db.my_characters.iter()].map(r => `${r.name}@${r.slot}`).sort();

test('launcher flow: connect, enter lobby, subscribe, create characters', async () => {
  const service = await startService(['--token', TOKEN]);
  try {
    await service.command({ cmd: 'rows', table: 'my_characters', rows: [
      { character_id: 5, name: 'Ann', slot: 2 }, { character_id: 6, name: 'Bartholomew', slot: 0 }] });
    const { conn, identity, token } = await connect(service.port);
    assert.equal(token, TOKEN);
    assert.match(identity.toHexString(), /^c0ffee0{56}01$/);

    await conn.reducers.enterLobby({});
    const applied = await new Promise((resolve, reject) => {
      conn.subscriptionBuilder()
        .onApplied(() => resolve({ account: [...conn.db.my_account.iter()].map(r => r.display_name), characters: names(conn) }))
        .onError((_c, e) => reject(e))
        .subscribe(['SELECT * FROM my_account', 'SELECT * FROM my_characters']);
    });
    assert.deepEqual(applied, { account: ['Quill'], characters: ['Ann@2', 'Bartholomew@0'] });

    const inserted = [];
    conn.db.my_characters.onInsert((ctx, row) => inserted.push(`${row.name}:${ctx.event.tag}`));
    await conn.reducers.createCharacter({ name: 'Ada' });
    assert.deepEqual(inserted, ['Ada:Reducer'], 'the row callback runs before the reducer result resolves');
    assert.deepEqual(names(conn), ['Ada@1', 'Ann@2', 'Bartholomew@0']);

    for (const [name, text] of [['', 'Name must not be empty'], ['ada', 'Name is already taken']]) {
      await assert.rejects(conn.reducers.createCharacter({ name }), e => e.constructor.name === 'SenderError' && e.message === text);
    }
    await service.command({ cmd: 'outcome', reducer: 'create_character', outcome: 'internal', text: 'out of energy' });
    await assert.rejects(conn.reducers.createCharacter({ name: 'Eve' }), e => e.constructor.name === 'InternalError' && /out of energy/.test(e.message));

    // A pushed update of a table nobody subscribed to, compressed, in a fixed-size row list.
    const furnace = { object_id: 7, x: 1, y: 2, yaw_millidegrees: 90000, scale_milli: 1000 };
    const seen = new Promise(resolve => conn.db.near_furnace.onInsert((_c, row) => resolve(row)));
    await service.command({ cmd: 'update', table: 'near_furnace', inserts: [furnace], hint: 'fixed', compression: 2 });
    assert.deepEqual({ ...(await seen) }, furnace);

    // A pushed delete of a subscribed row.
    const deleted = new Promise(resolve => conn.db.my_characters.onDelete((_c, row) => resolve(row.name)));
    await service.command({ cmd: 'update', table: 'my_characters', deletes: [{ character_id: 5, name: 'Ann', slot: 2 }] });
    assert.equal(await deleted, 'Ann');

    conn.disconnect();
    await service.waitFor(e => e.event === 'closed');

    const upgrade = service.events.find(e => e.event === 'upgrade');
    assert.deepEqual([upgrade.path, upgrade.query, upgrade.protocols, upgrade.authorization],
      ['/v1/database/quillmere-game/subscribe', '?compression=None', ['v2.bsatn.spacetimedb'], `Bearer ${TOKEN}`]);
    const calls = service.events.filter(e => e.kind === 'CallReducer').map(e => [e.reducer, e.args]);
    assert.deepEqual(calls.slice(0, 2), [['enter_lobby', ''], ['create_character', '03000000416461']]);
    const subscribe = service.events.find(e => e.kind === 'Subscribe');
    assert.deepEqual(subscribe.queries, ['SELECT * FROM my_account', 'SELECT * FROM my_characters']);
  } finally {
    service.stop();
  }
});

test('a wrong token is refused at the upgrade', async () => {
  const service = await startService(['--token', TOKEN]);
  try {
    await assert.rejects(connect(service.port, { token: 'someone-else' }));
    assert.ok(!service.events.some(e => e.event === 'connected'));
  } finally {
    service.stop();
  }
});

const subscribeAll = conn => new Promise((resolve, reject) => {
  conn.subscriptionBuilder().onApplied(resolve).onError((_c, e) => reject(e))
    .subscribe(['SELECT * FROM my_account', 'SELECT * FROM my_characters']);
});

test('the real server\'s habits: keep-alive pings, compression only when asked, ends of a connection', async () => {
  const service = await startService(['--token', TOKEN, '--ping-ms', '100', '--idle-ms', '400']);
  try {
    // Many characters make the subscription's rows larger than 1 KiB: gzip as asked.
    await service.command({ cmd: 'rows', table: 'my_characters', rows: Array.from({ length: 60 }, (_, i) =>
      ({ character_id: i, name: `Character number ${i}`, slot: i % 10 })) });
    let ended;
    const disconnected = new Promise(resolve => { ended = resolve; });
    const { conn } = await connect(service.port, { compression: 'gzip', onDisconnect: ended });
    await subscribeAll(conn);
    assert.equal([...conn.db.my_characters.iter()].length, 60);
    // Several idle periods pass: the client's answers to the pings keep it connected.
    await new Promise(resolve => setTimeout(resolve, 1200));
    assert.ok(!service.events.some(e => e.event === 'idle-drop'));
    // An error about the applied subscription ends the official client's connection.
    await service.command({ cmd: 'subscription-error', text: 'the module was updated' });
    await disconnected;
    await service.waitFor(e => e.event === 'closed');

    // A module restart closes with 1001, which the official client reports as a disconnect.
    let restarted;
    const restart = new Promise(resolve => { restarted = resolve; });
    await connect(service.port, { onDisconnect: restarted });
    await service.command({ cmd: 'restart' });
    await restart;
    // The client may see the close before the service has reported it.
    await service.waitFor(e => e.event === 'closed' && e.code === 1001 && e.reason === 'module exited');
    const gzipFrames = service.events.find(e => e.event === 'upgrade' && e.query === '?compression=Gzip');
    assert.ok(gzipFrames);
  } finally {
    service.stop();
  }
});
