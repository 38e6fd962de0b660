// Writes, with the apache-arrow package, the Arrow IPC stream file named by
// the argument: two batches of one row each over a Timestamp annotated
// "+05:00", a Decimal128, a dictionary, a map, a struct, a Date32, a Time64,
// a LargeUtf8, a double (NaN in the second row) and a 64-bit integer.
import { writeFileSync } from 'node:fs';
import {
  Schema, Field, RecordBatch, Table, makeData, Struct, TimestampSecond, Decimal, Dictionary, Utf8, Int32,
  Map_, Int64, DateDay, TimeNanosecond, LargeUtf8, Float64, tableToIPC, makeVector,
} from 'apache-arrow';

const utf8Data = (texts) => {
  const bytes = Buffer.from(texts.join(''));
  const offsets = new Int32Array(texts.length + 1);
  texts.forEach((t, i) => { offsets[i + 1] = offsets[i] + Buffer.byteLength(t); });
  return makeData({ type: new Utf8(), length: texts.length, valueOffsets: offsets, data: bytes });
};

const fields = [
  new Field('at', new TimestampSecond('+05:00'), true),
  new Field('price', new Decimal(2, 10, 128), true),
  new Field('tag', new Dictionary(new Utf8(), new Int32()), true),
  new Field('attrs', new Map_(new Field('entries', new Struct([
    new Field('key', new Utf8(), false), new Field('value', new Int64(), true)]), false)), true),
  new Field('point', new Struct([new Field('x', new Int32(), true), new Field('y', new Utf8(), true)]), true),
  new Field('day', new DateDay(), true),
  new Field('clock', new TimeNanosecond(), true),
  new Field('note', new LargeUtf8(), true),
  new Field('ratio', new Float64(), true),
  new Field('big', new Int64(), true),
];
const schema = new Schema(fields);

function batch(row) {
  const first = row === 0;
  const children = [
    makeData({ type: fields[0].type, length: 1, data: new BigInt64Array([first ? 0n : -1n]) }),
    makeData({ type: fields[1].type, length: 1, data: new Uint32Array(first ? [12345, 0, 0, 0] : [5, 0, 0, 0]) }),
    makeData({ type: fields[2].type, length: 1, data: new Int32Array([first ? 1 : 0]),
      dictionary: makeVector(utf8Data(['red', 'blue'])) }),
    makeData({ type: fields[3].type, length: 1, valueOffsets: new Int32Array([0, 2]), child:
      makeData({ type: fields[3].type.children[0].type, length: 2, children: [
        utf8Data(['k', 'k']), makeData({ type: new Int64(), length: 2, data: new BigInt64Array([1n, 2n]) })] }) }),
    makeData({ type: fields[4].type, length: 1, children: [
      makeData({ type: new Int32(), length: 1, data: new Int32Array([7]) }), utf8Data(['seven'])] }),
    makeData({ type: fields[5].type, length: 1, data: new Int32Array([first ? 19723 : -1]) }),
    makeData({ type: fields[6].type, length: 1, data: new BigInt64Array([first ? 3723000000001n : 0n]) }),
    makeData({ type: fields[7].type, length: 1, valueOffsets: new BigInt64Array([0n, 4n]),
      data: Buffer.from(first ? 'long' : 'text') }),
    makeData({ type: fields[8].type, length: 1, data: new Float64Array([first ? 0.5 : NaN]) }),
    makeData({ type: fields[9].type, length: 1, data: new BigInt64Array([2n ** 62n]) }),
  ];
  return new RecordBatch(schema, makeData({ type: new Struct(fields), length: 1, children }));
}

writeFileSync(process.argv[2], tableToIPC(new Table([batch(0), batch(1)]), 'stream'));
