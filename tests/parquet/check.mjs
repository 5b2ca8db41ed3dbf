// Reads the files that parquet_fixture wrote with hyparquet, an independent
// Parquet reader, and compares schema, row count and every value of every
// row with expected.json.
//
//   node check.mjs OUTDIR
import fs from 'node:fs'
import path from 'node:path'
import { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects } from 'hyparquet'

const COLUMNS = [
  { name: 'ts', type: 'BYTE_ARRAY', converted: 'UTF8', logical: { type: 'STRING' } },
  { name: 'device_name', type: 'BYTE_ARRAY', converted: 'UTF8', logical: { type: 'STRING' } },
  { name: 'interface', type: 'BYTE_ARRAY', converted: 'UTF8', logical: { type: 'STRING' } },
  { name: 'direction', type: 'BYTE_ARRAY', converted: 'UTF8', logical: { type: 'STRING' } },
  { name: 'bps', type: 'DOUBLE' },
  { name: 'pps', type: 'DOUBLE' },
  { name: 'bw', type: 'DOUBLE' },
  { name: 'maxinpps', type: 'DOUBLE' },
  { name: 'src_ip', type: 'BYTE_ARRAY', converted: 'UTF8', logical: { type: 'STRING' } },
  { name: 'pkt_count', type: 'INT32', converted: 'UINT_32', logical: { type: 'INTEGER', bitWidth: 32, isSigned: false } },
  { name: 'raw_payload', type: 'BYTE_ARRAY' },
]
const DOUBLES = new Set(['bps', 'pps', 'bw', 'maxinpps'])
const TEXTS = new Set(['ts', 'device_name', 'interface', 'direction', 'src_ip'])
const CHUNK_ROWS = 400 // about 120 MB of big payloads at a time

let failures = 0
function fail(where, message) {
  failures++
  if (failures <= 20) console.error(`FAIL ${where}: ${message}`)
}

function bits(d) {
  const v = new DataView(new ArrayBuffer(8))
  v.setFloat64(0, d, true)
  return v.getBigUint64(0, true).toString(16).padStart(16, '0')
}

function checkSchema(where, md) {
  const [root, ...cols] = md.schema
  if (root.num_children !== COLUMNS.length) fail(where, `root has ${root.num_children} children`)
  if (cols.length !== COLUMNS.length) return fail(where, `${cols.length} columns`)
  COLUMNS.forEach((want, i) => {
    const got = cols[i]
    const at = `${where} column ${i}`
    if (got.name !== want.name) fail(at, `name ${got.name}, want ${want.name}`)
    if (got.type !== want.type) fail(at, `type ${got.type}, want ${want.type}`)
    if (got.repetition_type !== 'REQUIRED') fail(at, `repetition ${got.repetition_type}`)
    if (got.converted_type !== want.converted) fail(at, `converted type ${got.converted_type}, want ${want.converted}`)
    if (JSON.stringify(got.logical_type) !== JSON.stringify(want.logical)) {
      fail(at, `logical type ${JSON.stringify(got.logical_type)}, want ${JSON.stringify(want.logical)}`)
    }
  })
}

// Compares one row read back with the expected row (values as expected.json
// writes them: doubles as their bits in hex, payloads in hex).
function checkRow(where, got, want) {
  const names = Object.keys(got)
  if (names.join() !== COLUMNS.map(c => c.name).join()) return fail(where, `columns ${names.join()}`)
  for (const { name } of COLUMNS) {
    const v = got[name]
    if (TEXTS.has(name)) {
      if (typeof v !== 'string' || v !== want[name]) fail(where, `${name} ${JSON.stringify(v)}, want ${JSON.stringify(want[name])}`)
    } else if (DOUBLES.has(name)) {
      if (typeof v !== 'number' || bits(v) !== want[name]) fail(where, `${name} ${v} (${bits(v)}), want bits ${want[name]}`)
    } else if (name === 'pkt_count') {
      if (typeof v !== 'number' || v !== want[name]) fail(where, `${name} ${v}, want ${want[name]}`)
    } else if (!(v instanceof Uint8Array)) {
      fail(where, `${name} is no byte array`)
    } else if (want[name] instanceof Uint8Array) {
      if (Buffer.compare(Buffer.from(v.buffer, v.byteOffset, v.length), want[name]) !== 0) fail(where, `${name} differs`)
    } else if (Buffer.from(v).toString('hex') !== want[name]) {
      fail(where, `${name} ${Buffer.from(v).toString('hex').slice(0, 40)}, want ${want[name].slice(0, 40)}`)
    }
  }
}

// The big rows as the fixture generated them.
function bigRows(spec) {
  const block = Buffer.alloc(spec.payload_bytes)
  let x = spec.seed >>> 0
  for (let i = 0; i < block.length; i++) {
    x = (x ^ (x << 13)) >>> 0
    x = (x ^ (x >>> 17)) >>> 0
    x = (x ^ (x << 5)) >>> 0
    block[i] = x & 0xff
  }
  return i => {
    const turn = (i * 7919) % block.length
    const payload = Buffer.concat([block.subarray(turn), block.subarray(0, turn)])
    payload.writeUInt32LE(i, 0)
    return {
      ts: String(1700000000 + i),
      device_name: 'big',
      interface: `eth${i % 4}`,
      direction: i % 2 ? 'out' : 'in',
      bps: bits(i * 1.5),
      pps: bits(i),
      bw: bits(1e9),
      maxinpps: bits(-i),
      src_ip: `10.${(i >> 8) & 255}.${i & 255}.1`,
      pkt_count: i * 3,
      raw_payload: payload,
    }
  }
}

async function checkFile(name, spec) {
  const file = await asyncBufferFromFile(spec.file)
  const md = await parquetMetadataAsync(file)
  const count = Array.isArray(spec.rows) ? spec.rows.length : spec.rows
  const expect = Array.isArray(spec.rows) ? i => spec.rows[i] : bigRows(spec)
  checkSchema(name, md)
  if (Number(md.num_rows) !== count) fail(name, `num_rows ${md.num_rows}, want ${count}`)
  if (spec.min_row_groups && md.row_groups.length < spec.min_row_groups) fail(name, `${md.row_groups.length} row groups`)
  for (const [g, rg] of md.row_groups.entries()) {
    if (Number(rg.total_byte_size) >= 2 ** 31) fail(name, `row group ${g} holds ${rg.total_byte_size} bytes`)
  }
  let read = 0
  for (let start = 0; start < count; start += CHUNK_ROWS) {
    const end = Math.min(count, start + CHUNK_ROWS)
    const rows = await parquetReadObjects({ file, rowStart: start, rowEnd: end, utf8: false })
    if (rows.length !== end - start) fail(name, `rows ${start}..${end} gave ${rows.length}`)
    rows.forEach((row, k) => checkRow(`${name} row ${start + k}`, row, expect(start + k)))
    read += rows.length
  }
  if (read !== count) fail(name, `read ${read} rows, want ${count}`)
  const size = fs.statSync(spec.file).size
  console.log(`${failures ? 'checked' : 'ok'}: ${name} ${path.basename(spec.file)} ${read} rows, ${md.row_groups.length} row groups, ${size} bytes`)
}

const dir = process.argv[2]
const expected = JSON.parse(fs.readFileSync(path.join(dir, 'expected.json'), 'utf8'))
for (const [name, spec] of Object.entries(expected)) await checkFile(name, spec)
if (failures) {
  console.error(`${failures} differences`)
  process.exit(1)
}
