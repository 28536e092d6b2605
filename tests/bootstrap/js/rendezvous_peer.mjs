// A js-libp2p peer with the rendezvous client of @canvas-js/libp2p-rendezvous, the same
// package the bootstrap peer serves with, driven over JSON lines on stdin/stdout: it
// registers at and discovers from a rendezvous point the way js peers do.
//
//   start-up flags: --listen <multiaddr> (repeatable; default /ip4/127.0.0.1/tcp/0)
//   commands:       {"id":N,"cmd":"register","point":MULTIADDR,"ns":"..."}  -> {"ttl"}
//                   {"id":N,"cmd":"discover","point":MULTIADDR,"ns":"..."}
//                        -> {"peers":[{"peer","addrs":[...]}]} (records verified by the client)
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
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { RendezvousClient, rendezvousClient } from '@canvas-js/libp2p-rendezvous/client'
import { readJsonLines, stopOnce } from './peer_process.mjs'

// The package's own default id is not the one libp2p peers speak.
RendezvousClient.protocol = '/rendezvous/1.0.0'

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
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      ping: ping(),
      // Only what the driver asks for: no registering or discovering on its own.
      rendezvous: rendezvousClient({ autoDiscover: false })
    },
    connectionManager: { allow: ['/ip4/127.0.0.0/ipcidr/8'] }
  })

  node.addEventListener('connection:open', e => emit({
    event: 'connection', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString()
  }))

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
