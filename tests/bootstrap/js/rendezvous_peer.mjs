// A js-libp2p peer with the rendezvous client of @canvas-js/libp2p-rendezvous, the same
// package the bootstrap peer serves with, driven over JSON lines on stdin/stdout: it
// registers at and discovers from a rendezvous point the way js peers do, and reaches the
// peers it found through their relays (circuit relay v2 transport).
//
//   start-up flags: --listen <multiaddr> (repeatable; default /ip4/127.0.0.1/tcp/0)
//   commands:       {"id":N,"cmd":"register","point":MULTIADDR,"ns":"..."}  -> {"ttl"}
//                   {"id":N,"cmd":"discover","point":MULTIADDR,"ns":"..."}
//                        -> {"peers":[{"peer","addrs":[...]}]} (records verified by the client)
//                   {"id":N,"cmd":"dial","addr":MULTIADDR}  -> {"peer","addr"}
//                   {"id":N,"cmd":"identify","peer":"..."}  -> {"listen_addrs","protocols"} (waits
//                                                              for the peer's identify)
//                   {"id":N,"cmd":"peer","peer":"..."}      -> {"addrs":[...]} what the peer store
//                                                              holds for it
//                   {"id":N,"cmd":"connections"}            -> {"connections":[{peer,addr,limited}]}
//                   {"id":N,"cmd":"dcutr-streams"}          -> {"streams":N} hole punch streams
//                                                              opened to us (counted, then reset)
//                   {"id":N,"cmd":"stop"}          -> {} and the process exits
//   replies:        {"id":N,"ok":true,...} or {"id":N,"ok":false,"error":"..."}
//   events:         {"event":"ready","peer_id","addrs"}, {"event":"connection","peer","addr"},
//                   {"event":"error","message"}
// The process also stops when stdin ends, so a crashed driver leaves no peer behind.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { RendezvousClient, rendezvousClient } from '@canvas-js/libp2p-rendezvous/client'
import { readJsonLines, stopOnce } from './peer_process.mjs'

// The package's own default id is not the one libp2p peers speak.
RendezvousClient.protocol = '/rendezvous/1.0.0'
const DCUTR_PROTOCOL = '/libp2p/dcutr'

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function parseArgs (argv) {
  const opts = { listen: [] }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--listen') opts.listen.push(argv[++i])
    else throw new Error(`unknown argument ${a}`)
  }
  if (opts.listen.length === 0) opts.listen.push('/ip4/127.0.0.1/tcp/0')
  return opts
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  const node = await createLibp2p({
    addresses: { listen: opts.listen },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify({ runOnLimitedConnection: true }),
      ping: ping({ runOnLimitedConnection: true }),
      // Only what the driver asks for: no registering or discovering on its own.
      rendezvous: rendezvousClient({ autoDiscover: false })
    },
    connectionManager: { allow: ['/ip4/127.0.0.0/ipcidr/8'] }
  })

  node.addEventListener('connection:open', e => emit({
    event: 'connection', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString()
  }))

  const identified = new Map() // peer id text -> {listen_addrs, protocols}
  const identifyWaiters = new Map() // peer id text -> [resolve]
  node.addEventListener('peer:identify', e => {
    const fields = {
      listen_addrs: (e.detail.listenAddrs ?? []).map(a => a.toString()),
      protocols: e.detail.protocols ?? []
    }
    const peer = e.detail.peerId.toString()
    identified.set(peer, fields)
    for (const resolve of identifyWaiters.get(peer) ?? []) resolve(fields)
    identifyWaiters.delete(peer)
  })
  // Counts the hole punches a remote starts with us; none is answered.
  let dcutrStreams = 0
  await node.handle(DCUTR_PROTOCOL, ({ stream }) => {
    dcutrStreams++
    stream.abort(new Error('not punching'))
  }, { runOnLimitedConnection: true })

  const stop = stopOnce(node)

  emit({ event: 'ready', peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

  const commands = {
    async register (c) {
      const { ttl } = await node.services.rendezvous.connect(multiaddr(c.point), point => point.register(c.ns))
      return { ttl: Number(ttl) }
    },
    async discover (c) {
      const peers = await node.services.rendezvous.connect(multiaddr(c.point), point => point.discover(c.ns))
      return {
        peers: peers.map(p => ({ peer: p.id.toString(), addrs: p.addresses.map(a => a.multiaddr.toString()) }))
      }
    },
    async dial (c) {
      const conn = await node.dial(multiaddr(c.addr), { signal: AbortSignal.timeout(30_000) })
      return { peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString() }
    },
    async identify (c) {
      const known = identified.get(c.peer)
      if (known != null) return known
      return await new Promise(resolve => {
        identifyWaiters.set(c.peer, [...(identifyWaiters.get(c.peer) ?? []), resolve])
      })
    },
    async peer (c) {
      const p = await node.peerStore.get(peerIdFromString(c.peer))
      return { addrs: p.addresses.map(a => a.multiaddr.toString()) }
    },
    async connections () {
      return {
        connections: node.getConnections().map(conn => ({
          peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString(), limited: conn.limits != null
        }))
      }
    },
    async 'dcutr-streams' () {
      return { streams: dcutrStreams }
    },
    async stop () {
      setImmediate(stop)
      return {}
    }
  }

  readJsonLines(emit, async msg => {
    try {
      const handler = commands[msg.cmd]
      if (handler == null) throw new Error(`unknown command ${msg.cmd}`)
      emit({ id: msg.id, ok: true, ...(await handler(msg)) })
    } catch (err) {
      emit({ id: msg.id, ok: false, error: err?.message ?? String(err) })
    }
  }, stop)
}

main().catch(err => {
  emit({ event: 'error', message: err?.stack ?? String(err) })
  process.exit(1)
})
