// The chunk protocol from the js side: one frame each way (4-byte big-endian body length,
// then one CBOR map), written here with a CBOR coder for exactly its two maps.
export const CHUNK_PROTOCOL = '/vorsel/chunk/1.0.0'
export const MAX_REQUEST_BODY = 256
export const MAX_RESPONSE_BODY = 307_200

const utf8 = new TextEncoder()
const fromUtf8 = new TextDecoder('utf-8', { fatal: true })

// Initial byte plus argument in the shortest form.
function head (major, n) {
  const m = major << 5
  if (n < 24) return Uint8Array.of(m | n)
  if (n < 0x100) return Uint8Array.of(m | 24, n)
  if (n < 0x10000) return Uint8Array.of(m | 25, n >> 8, n & 0xff)
  const out = new Uint8Array(5)
  out[0] = m | 26
  new DataView(out.buffer).setUint32(1, n)
  return out
}

const text = s => { const b = utf8.encode(s); return [head(3, b.length), b] }
const bytes = b => [head(2, b.length), b]

function concat (parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) { out.set(p, at); at += p.length }
  return out
}

export function encodeRequest (chunkId) {
  return concat([head(5, 1), ...text('chunk_id'), ...text(chunkId)])
}

export function encodeResponse ({ found, data, error }) {
  return concat([head(5, 3),
    ...text('found'), Uint8Array.of(found ? 0xf5 : 0xf4),
    ...text('data'), ...bytes(data ?? new Uint8Array()),
    ...text('error'), ...(error == null ? [Uint8Array.of(0xf6)] : text(error))])
}

// Definite-length items only (what the peer writes); anything else throws.
function decodeItem (buf, at, depth) {
  if (depth > 16) throw new Error('CBOR nested too deep')
  if (at >= buf.length) throw new Error('CBOR item runs past the body')
  const ib = buf[at++]
  const major = ib >> 5
  const info = ib & 0x1f
  if (major === 7) {
    if (info === 20) return [false, at]
    if (info === 21) return [true, at]
    if (info === 22) return [null, at]
    throw new Error(`CBOR simple value ${info} not accepted`)
  }
  let n = info
  if (info >= 24) {
    const width = { 24: 1, 25: 2, 26: 4 }[info]
    if (width == null) throw new Error(`CBOR argument ${info} not accepted`)
    if (at + width > buf.length) throw new Error('CBOR item runs past the body')
    n = 0
    for (let i = 0; i < width; i++) n = n * 256 + buf[at++]
  }
  switch (major) {
    case 0: return [n, at]
    case 2:
    case 3: {
      if (at + n > buf.length) throw new Error('CBOR string runs past the body')
      const raw = buf.subarray(at, at + n)
      return [major === 2 ? Uint8Array.from(raw) : fromUtf8.decode(raw), at + n]
    }
    case 5: {
      const map = new Map()
      for (let i = 0; i < n; i++) {
        let key, value;
        [key, at] = decodeItem(buf, at, depth + 1);
        [value, at] = decodeItem(buf, at, depth + 1)
        if (map.has(key)) throw new Error(`CBOR key ${key} twice`)
        map.set(key, value)
      }
      return [map, at]
    }
    default: throw new Error(`CBOR major type ${major} not accepted`)
  }
}

function decodeMap (body) {
  const [map, end] = decodeItem(body, 0, 0)
  if (end !== body.length) throw new Error('bytes after the CBOR item')
  if (!(map instanceof Map)) throw new Error('CBOR body is not a map')
  return map
}

export function decodeRequest (body) {
  const id = decodeMap(body).get('chunk_id')
  if (typeof id !== 'string') throw new Error('chunk_id missing or not text')
  return { chunkId: id }
}

export function decodeResponse (body) {
  const m = decodeMap(body)
  const found = m.get('found')
  const data = m.get('data')
  const error = m.get('error') ?? null
  if (typeof found !== 'boolean') throw new Error('found missing or not a boolean')
  if (!(data instanceof Uint8Array)) throw new Error('data missing or not bytes')
  if (error !== null && typeof error !== 'string') throw new Error('error is neither text nor null')
  return { found, data, error }
}

export function frame (body) {
  const out = new Uint8Array(4 + body.length)
  new DataView(out.buffer).setUint32(0, body.length)
  out.set(body, 4)
  return out
}

// Reads exactly one frame; the announced length is checked before the body is gathered.
async function readFrame (source, limit) {
  const parts = []
  let have = 0
  let want = null
  for await (const chunk of source) {
    parts.push(chunk.subarray())
    have += chunk.length
    if (want == null && have >= 4) {
      const len = new DataView(concat(parts).buffer).getUint32(0)
      if (len > limit) throw new Error(`frame too large: ${len} > ${limit}`)
      want = 4 + len
    }
    if (want != null && have >= want) break
  }
  if (want == null || have < want) throw new Error('stream ended inside the frame')
  if (have > want) throw new Error('bytes after the frame')
  return concat(parts).subarray(4)
}

export async function requestChunk (node, peerId, chunkId) {
  const stream = await node.dialProtocol(peerId, CHUNK_PROTOCOL)
  try {
    await stream.sink([frame(encodeRequest(chunkId))])
    const response = decodeResponse(await readFrame(stream.source, MAX_RESPONSE_BODY))
    await stream.close()
    return response
  } catch (err) {
    stream.abort(err)
    throw err
  }
}

// A handler answering from `served` (chunk id -> bytes).
export function serveChunks (served) {
  return async ({ stream }) => {
    try {
      const { chunkId } = decodeRequest(await readFrame(stream.source, MAX_REQUEST_BODY))
      const data = served.get(chunkId)
      const answer = data != null
        ? { found: true, data, error: null }
        : { found: false, data: new Uint8Array(), error: 'chunk not found' }
      await stream.sink([frame(encodeResponse(answer))])
    } catch (err) {
      stream.abort(err)
    }
  }
}
