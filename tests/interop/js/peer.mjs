// A js-libp2p peer driven over JSON lines: commands arrive on stdin, replies and events
// leave on stdout, one JSON object per line. Diagnostics go to stderr.
//
//   start-up flags: --seed <64 hex chars> (fixed Ed25519 identity), --listen <multiaddr>
//                   (repeatable; default /ip4/127.0.0.1/tcp/0), --no-listen
//   commands:       {"id":N,"cmd":"listen","addrs":[...]}        -> {"addrs":[...]}
//                   {"id":N,"cmd":"dial","addr":"..."}            -> {"peer","addr"}
//                   {"id":N,"cmd":"ping","peer":"..."}            -> {"rtt_ms"}
//                   {"id":N,"cmd":"echo","peer":"...","bytes":B,"streams":S}
//                                                                 -> {"bytes_total","sha256":[...]}
//                   {"id":N,"cmd":"identify","peer":"..."}        -> identify fields (waits)
//                   {"id":N,"cmd":"connections"}                  -> {"connections":[...]}
//                   {"id":N,"cmd":"stop"}                         -> {} and the process exits
//   replies:        {"id":N,"ok":true,...} or {"id":N,"ok":false,"error":"..."}
//   events:         {"event":"ready","peer_id","addrs"}, {"event":"connection",...},
//                   {"event":"disconnect",...}, {"event":"identify",...}, {"event":"error",...}
// The process also stops when stdin ends, so a crashed driver leaves no peer behind.
import { createInterface } from 'node:readline'
import { createHash, randomBytes } from 'node:crypto'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { createNode, ECHO_PROTOCOL, MAX_STREAMS_PER_PROTOCOL } from './node.mjs'

const ECHO_BLOCK = 64 * 1024
const DIAL_TIMEOUT_MS = 30_000

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function parseArgs (argv) {
  const opts = { seedHex: undefined, listen: [] }
  let noListen = false
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--seed') opts.seedHex = argv[++i]
    else if (a === '--listen') opts.listen.push(argv[++i])
    else if (a === '--no-listen') noListen = true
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
