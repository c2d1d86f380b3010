// The v2.bsatn.spacetimedb message layouts, written with the SDK's own type builders so that every
// frame of the fake service is encoded (and every client frame decoded) by the SDK's BSATN code.
import { t, BinaryWriter, BinaryReader } from 'spacetimedb';

const RowSizeHint = t.enum('RowSizeHint', { FixedSize: t.u16(), RowOffsets: t.array(t.u64()) });
export const BsatnRowList = t.object('BsatnRowList', { sizeHint: RowSizeHint, rowsData: t.byteArray() });
const SingleTableRows = t.object('SingleTableRows', { table: t.string(), rows: BsatnRowList });
const QueryRows = t.object('QueryRows', { tables: t.array(SingleTableRows) });
const TableUpdateRows = t.enum('TableUpdateRows', {
  PersistentTable: t.object('PersistentTableRows', { inserts: BsatnRowList, deletes: BsatnRowList }),
  EventTable: t.object('EventTableRows', { events: BsatnRowList }),
});
const TableUpdate = t.object('TableUpdate', { tableName: t.string(), rows: t.array(TableUpdateRows) });
const QuerySetUpdate = t.object('QuerySetUpdate', { querySetId: t.u32(), tables: t.array(TableUpdate) });
const TransactionUpdate = t.object('TransactionUpdate', { querySets: t.array(QuerySetUpdate) });
const ReducerOutcome = t.enum('ReducerOutcome', {
  Ok: t.object('ReducerOk', { retValue: t.byteArray(), transactionUpdate: TransactionUpdate }),
  OkEmpty: t.unit(),
  Err: t.byteArray(),
  InternalError: t.string(),
});
export const ServerMessage = t.enum('ServerMessage', {
  InitialConnection: t.object('InitialConnection', { identity: t.identity(), connectionId: t.connectionId(), token: t.string() }),
  SubscribeApplied: t.object('SubscribeApplied', { requestId: t.u32(), querySetId: t.u32(), rows: QueryRows }),
  UnsubscribeApplied: t.object('UnsubscribeApplied', { requestId: t.u32(), querySetId: t.u32(), rows: t.option(QueryRows) }),
  SubscriptionError: t.object('SubscriptionError', { requestId: t.option(t.u32()), querySetId: t.u32(), error: t.string() }),
  TransactionUpdate,
  OneOffQueryResult: t.object('OneOffQueryResult', { requestId: t.u32(), result: t.result(QueryRows, t.string()) }),
  ReducerResult: t.object('ReducerResult', { requestId: t.u32(), timestamp: t.timestamp(), result: ReducerOutcome }),
});
export const ClientMessage = t.enum('ClientMessage', {
  Subscribe: t.object('Subscribe', { requestId: t.u32(), querySetId: t.u32(), queryStrings: t.array(t.string()) }),
  Unsubscribe: t.object('Unsubscribe', { requestId: t.u32(), querySetId: t.u32(), flags: t.enum('UnsubscribeFlags', { Default: t.unit(), SendDroppedRows: t.unit() }) }),
  OneOffQuery: t.object('OneOffQuery', { requestId: t.u32(), queryString: t.string() }),
  CallReducer: t.object('CallReducer', { requestId: t.u32(), flags: t.u8(), reducer: t.string(), args: t.byteArray() }),
  CallProcedure: t.object('CallProcedure', { requestId: t.u32(), flags: t.u8(), procedure: t.string(), args: t.byteArray() }),
});

export function encode(builder, value) {
  const w = new BinaryWriter(256);
  builder.serialize(w, value);
  return Buffer.from(w.getBuffer());
}

// A client frame must be exactly one ClientMessage: trailing bytes are reported, not ignored.
export function decodeClientMessage(buf) {
  const r = new BinaryReader(new Uint8Array(buf.buffer, buf.byteOffset, buf.length));
  const msg = ClientMessage.deserialize(r);
  return { msg, trailing: buf.length - r.offset };
}

// Row lists the way the real service builds them: FixedSize when every row has the same non-zero
// length, RowOffsets otherwise (and always for no rows).
export function rowList(rows, hint = 'auto') {
  const data = Buffer.concat(rows);
  const sameSize = rows.length > 0 && rows.every(r => r.length === rows[0].length) && rows[0].length > 0 && rows[0].length < 65536;
  if (hint === 'fixed' || (hint === 'auto' && sameSize)) {
    return { sizeHint: { tag: 'FixedSize', value: rows.length ? rows[0].length : 0 }, rowsData: data };
  }
  const offsets = []; let off = 0n;
  for (const r of rows) { offsets.push(off); off += BigInt(r.length); }
  return { sizeHint: { tag: 'RowOffsets', value: offsets }, rowsData: data };
}
