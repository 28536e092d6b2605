// A js-libp2p peer driven over JSON lines: commands arrive on stdin, replies and events
// leave on stdout, one JSON object per line. Diagnostics go to stderr.
//
//   start-up flags: --seed <64 hex chars> (fixed Ed25519 identity), --listen <multiaddr>
//                   (repeatable; default /ip4/127.0.0.1/tcp/0), --no-listen,
//                   --dht (Kademlia server), --gossip (gossipsub, signed messages)
//   commands:       {"id":N,"cmd":"listen","addrs":[...]}        -> {"addrs":[...]}
//                   {"id":N,"cmd":"dial","addr":"..."}            -> {"peer","addr"}
//                   {"id":N,"cmd":"ping","peer":"..."}            -> {"rtt_ms"}
//                   {"id":N,"cmd":"echo","peer":"...","bytes":B,"streams":S}
//                                                                 -> {"bytes_total","sha256":[...]}
//                   {"id":N,"cmd":"identify","peer":"..."}        -> identify fields (waits)
//                   {"id":N,"cmd":"connections"}                  -> {"connections":[...]}
//                   {"id":N,"cmd":"dht-put","key":HEX,"value":HEX}  -> {}
//                   {"id":N,"cmd":"dht-get","key":HEX}            -> {"values":[{"from","value":HEX}]}
//                   {"id":N,"cmd":"dht-closest","key":HEX}        -> {"peers":[...]}
//                   {"id":N,"cmd":"dht-provide","key":HEX}        -> {} (key: a binary CID)
//                   {"id":N,"cmd":"dht-providers","key":HEX}      -> {"providers":[...]}
//                   {"id":N,"cmd":"dht-wait-peer","peer":"..."}   -> {} once in the routing table
//                   {"id":N,"cmd":"subscribe","topic":"..."}      -> {}
//                   {"id":N,"cmd":"wait-subscriber","topic","peer"} -> {} once the peer is known
//                                                                    to subscribe (mesh ready)
//                   {"id":N,"cmd":"publish","topic":"...","data":HEX} -> {"recipients":[...]}
//                   {"id":N,"cmd":"chunk-request","peer":"...","chunk_id":"..."}
//                                                                 -> {"found","data":HEX,"error"|null}
//                   {"id":N,"cmd":"chunk-serve","chunk_id":"...","data":HEX}  -> {} (answers it
//                                                                    from then on; others: not found)
//                   {"id":N,"cmd":"stop"}                         -> {} and the process exits
//   replies:        {"id":N,"ok":true,...} or {"id":N,"ok":false,"error":"..."}
//   events:         {"event":"ready","peer_id","addrs"}, {"event":"connection",...},
//                   {"event":"disconnect",...}, {"event":"identify",...}, {"event":"error",...},
//                   {"event":"gossip","topic","from","seqno","data":HEX,"msg_id","via"}
//   protocol:       /vorsel/chunk/1.0.0 (after the first chunk-serve) answers a CBOR chunk
//                   request with the served bytes, else {found:false,error:"chunk not found"}.
//                   /interop/rr/1.0.0 answers a request (4-byte big-endian length, body,
//                   then the end of the requester's writing) with "js:" + body, framed alike.
// The process also stops when stdin ends, so a crashed driver leaves no peer behind.
import { createInterface } from 'node:readline'
import { createHash, randomBytes } from 'node:crypto'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import { createNode, ECHO_PROTOCOL, MAX_STREAMS_PER_PROTOCOL } from './node.mjs'
import { CHUNK_PROTOCOL, requestChunk, serveChunks } from './chunk.mjs'

const ECHO_BLOCK = 64 * 1024
const DIAL_TIMEOUT_MS = 30_000
const WAIT_POLL_MS = 50
const RR_PROTOCOL = '/interop/rr/1.0.0'
const RR_MAX_REQUEST = 1024 * 1024

const fromHex = hex => Uint8Array.from(Buffer.from(hex ?? '', 'hex'))
const toHex = bytes => Buffer.from(bytes).toString('hex')
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))

async function until (what, cond, limitMs = 60_000) {
  for (const end = Date.now() + limitMs; Date.now() < end; await sleep(WAIT_POLL_MS)) {
    if (await cond()) return
  }
  throw new Error(`timed out waiting for ${what}`)
}

function frame (body) {
  const out = new Uint8Array(4 + body.length)
  new DataView(out.buffer).setUint32(0, body.length)
  out.set(body, 4)
  return out
}

// The requester writes one frame and closes its side; everything up to that end is the request.
async function answerRequest ({ stream }) {
  try {
    const chunks = []
    let total = 0
    for await (const chunk of stream.source) {
      total += chunk.length
      if (total > RR_MAX_REQUEST + 4) throw new Error('request too large')
      chunks.push(chunk.subarray())
    }
    const all = Buffer.concat(chunks)
    if (all.length < 4) throw new Error('request shorter than its length')
    const len = all.readUInt32BE(0)
    if (len !== all.length - 4) throw new Error(`request length ${len} but ${all.length - 4} bytes`)
    const body = Buffer.concat([Buffer.from('js:'), all.subarray(4)])
    await stream.sink([frame(body)])
  } catch (err) {
    stream.abort(err)
  }
}

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function parseArgs (argv) {
  const opts = { seedHex: undefined, listen: [], dht: false, gossip: false }
  let noListen = false
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--seed') opts.seedHex = argv[++i]
    else if (a === '--listen') opts.listen.push(argv[++i])
    else if (a === '--no-listen') noListen = true
    else if (a === '--dht') opts.dht = true
    else if (a === '--gossip') opts.gossip = true
    else throw new Error(`unknown argument ${a}`)
  }
  if (opts.seedHex != null && !/^[0-9a-fA-F]{64}$/.test(opts.seedHex)) {
    throw new Error('--seed needs 64 hex characters')
  }
  if (opts.listen.length === 0 && !noListen) opts.listen.push('/ip4/127.0.0.1/tcp/0')
  return opts
}

function identifyFields (peerId, id) {
  return {
    peer: peerId.toString(),
    protocol_version: id.protocolVersion ?? '',
    agent_version: id.agentVersion ?? '',
    protocols: id.protocols ?? [],
    listen_addrs: (id.listenAddrs ?? []).map(a => a.toString()),
    observed_addr: id.observedAddr?.toString() ?? ''
  }
}

function connectionFields (c) {
  return { peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), direction: c.direction }
}

// Sends `bytes` of fresh random data on one stream while reading the echo back; the
// digests of both sides must agree.
async function echoOnce (node, peerId, bytes) {
  const stream = await node.dialProtocol(peerId, ECHO_PROTOCOL, { maxOutboundStreams: MAX_STREAMS_PER_PROTOCOL })
  const sent = createHash('sha256')
  const got = createHash('sha256')
  let received = 0
  async function * source () {
    for (let left = bytes; left > 0;) {
      const block = randomBytes(Math.min(ECHO_BLOCK, left))
      sent.update(block)
      left -= block.length
      yield block
    }
  }
  const reading = (async () => {
    for await (const chunk of stream.source) {
      for (const buf of chunk) {
        got.update(buf)
        received += buf.length
      }
    }
  })()
  await Promise.all([stream.sink(source()), reading])
  await stream.close()
  const sentHex = sent.digest('hex')
  const gotHex = got.digest('hex')
  if (received !== bytes) throw new Error(`echo returned ${received} of ${bytes} bytes`)
  if (sentHex !== gotHex) throw new Error('echoed data differs from what was sent')
  return sentHex
}

// Commands name peers by their text id; they act on a connection the peer already has.
function connectedPeer (node, text) {
  const conn = node.getConnections().find(c => c.remotePeer.toString() === text)
  if (conn == null) throw new Error(`not connected to ${text}`)
  return conn.remotePeer
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  const node = await createNode(opts)
  const identified = new Map() // peer id text -> identify fields
  const identifyWaiters = new Map() // peer id text -> [resolve]

  node.addEventListener('connection:open', e => emit({ event: 'connection', ...connectionFields(e.detail) }))
  node.addEventListener('connection:close', e => emit({ event: 'disconnect', ...connectionFields(e.detail) }))
  node.addEventListener('peer:identify', e => {
    const fields = identifyFields(e.detail.peerId, e.detail)
    identified.set(fields.peer, fields)
    emit({ event: 'identify', ...fields })
    for (const resolve of identifyWaiters.get(fields.peer) ?? []) resolve(fields)
    identifyWaiters.delete(fields.peer)
  })

  await node.handle(RR_PROTOCOL, answerRequest)
  if (opts.gossip) {
    node.services.pubsub.addEventListener('gossipsub:message', e => {
      const { msg, msgId, propagationSource } = e.detail
      if (msg.type !== 'signed') return
      emit({
        event: 'gossip',
        topic: msg.topic,
        from: msg.from.toString(),
        seqno: msg.sequenceNumber.toString(),
        data: toHex(msg.data),
        // js names ids by the base64 of their bytes; ours are the bytes as text.
        msg_id: Buffer.from(msgId, 'base64').toString('utf8'),
        via: propagationSource.toString()
      })
    })
  }
  const dht = () => {
    if (node.services.dht == null) throw new Error('started without --dht')
    return node.services.dht
  }
  const pubsub = () => {
    if (node.services.pubsub == null) throw new Error('started without --gossip')
    return node.services.pubsub
  }
  // Runs a query to its end; the events it yielded.
  async function query (events) {
    const seen = []
    for await (const e of events) seen.push(e)
    return seen
  }

  let servedChunks = null // chunk id -> bytes, once chunk-serve was called
  let stopping = false
  async function stop (code) {
    if (stopping) return
    stopping = true
    try { await node.stop() } catch (err) { process.stderr.write(`stop: ${err.stack}\n`) }
    process.exit(code)
  }

  const commands = {
    async listen (c) {
      await node.components.transportManager.listen((c.addrs ?? []).map(a => multiaddr(a)))
      return { addrs: node.getMultiaddrs().map(a => a.toString()) }
    },
    async dial (c) {
      const ma = multiaddr(c.addr)
      const expected = ma.getPeerId()
      // js-libp2p's dial queue does not hand the address's peer id to Noise, so a wrong id
      // would go unnoticed; dialling through the transport with it makes Noise check it,
      // as other stacks do.
      const conn = expected == null
        ? await node.dial(ma)
        : await node.components.transportManager.dial(ma, {
          remotePeer: peerIdFromString(expected),
          signal: AbortSignal.timeout(DIAL_TIMEOUT_MS)
        })
      return { peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString() }
    },
    async ping (c) {
      const rtt = await node.services.ping.ping(connectedPeer(node, c.peer))
      return { rtt_ms: rtt }
    },
    async echo (c) {
      const peerId = connectedPeer(node, c.peer)
      const streams = c.streams ?? 1
      const digests = await Promise.all(Array.from({ length: streams }, () => echoOnce(node, peerId, c.bytes)))
      return { bytes_total: c.bytes * streams, sha256: digests }
    },
    async identify (c) {
      const known = identified.get(c.peer)
      if (known != null) return known
      return await new Promise(resolve => {
        const list = identifyWaiters.get(c.peer) ?? []
        list.push(resolve)
        identifyWaiters.set(c.peer, list)
      })
    },
    async 'dht-put' (c) {
      await query(dht().put(fromHex(c.key), fromHex(c.value)))
      return {}
    },
    async 'dht-get' (c) {
      // get() yields only the best value; each peer's answer comes as a PEER_RESPONSE.
      const events = await query(dht().get(fromHex(c.key)))
      const values = events.filter(e => e.name === 'PEER_RESPONSE' && e.record != null)
        .map(e => ({ from: e.from.toString(), value: toHex(e.record.value) }))
      for (const e of events) {
        if (e.name === 'VALUE' && e.from.equals(node.peerId)) values.push({ from: e.from.toString(), value: toHex(e.value) })
      }
      return { values }
    },
    async 'dht-closest' (c) {
      const events = await query(dht().getClosestPeers(fromHex(c.key)))
      return { peers: events.filter(e => e.name === 'FINAL_PEER').map(e => e.peer.id.toString()) }
    },
    async 'dht-provide' (c) {
      await query(dht().provide(CID.decode(fromHex(c.key))))
      return {}
    },
    async 'dht-providers' (c) {
      const providers = new Set()
      for await (const e of dht().findProviders(CID.decode(fromHex(c.key)))) {
        if (e.name === 'PROVIDER') for (const p of e.providers) providers.add(p.id.toString())
      }
      return { providers: [...providers] }
    },
    async 'dht-wait-peer' (c) {
      const id = peerIdFromString(c.peer)
      await until(`${c.peer} in the routing table`, async () => (await dht().routingTable.find(id)) != null)
      return {}
    },
    async subscribe (c) {
      pubsub().subscribe(c.topic)
      return {}
    },
    async 'wait-subscriber' (c) {
      await until(`${c.peer} in the mesh of ${c.topic}`,
        () => pubsub().getMeshPeers(c.topic).includes(c.peer))
      return {}
    },
    async publish (c) {
      const r = await pubsub().publish(c.topic, fromHex(c.data))
      return { recipients: r.recipients.map(p => p.toString()) }
    },
    async 'chunk-request' (c) {
      const r = await requestChunk(node, connectedPeer(node, c.peer), c.chunk_id)
      return { found: r.found, data: toHex(r.data), error: r.error ?? null }
    },
    async 'chunk-serve' (c) {
      if (servedChunks == null) {
        servedChunks = new Map()
        await node.handle(CHUNK_PROTOCOL, serveChunks(servedChunks))
      }
      servedChunks.set(c.chunk_id, fromHex(c.data))
      return {}
    },
    async connections () {
      return { connections: node.getConnections().map(connectionFields) }
    },
    async stop (c) {
      emit({ id: c.id, ok: true })
      await stop(0)
    }
  }

  const lines = createInterface({ input: process.stdin, terminal: false })
  lines.on('line', line => {
    if (line.trim() === '') return
    let c
    try { c = JSON.parse(line) } catch { emit({ event: 'error', message: `bad command line: ${line}` }); return }
    const handler = commands[c.cmd]
    if (handler == null) { emit({ id: c.id, ok: false, error: `unknown command ${c.cmd}` }); return }
    handler(c).then(
      result => { if (c.cmd !== 'stop') emit({ id: c.id, ok: true, ...result }) },
      err => emit({ id: c.id, ok: false, error: err?.message ?? String(err), name: err?.name ?? '' }))
  })
  lines.on('close', () => { stop(0) })

  emit({ event: 'ready', peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })
}

process.on('unhandledRejection', err => emit({ event: 'error', message: String(err?.stack ?? err) }))
main().catch(err => {
  emit({ event: 'error', message: String(err?.stack ?? err) })
  process.exit(1)
})
