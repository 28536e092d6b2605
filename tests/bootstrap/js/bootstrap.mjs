// The bootstrap peer the tests run against: Kademlia server, circuit relay v2 server and
// rendezvous server on one js-libp2p node, driven over JSON lines on stdin/stdout.
//
//   start-up flags: --seed <64 hex chars> (fixed Ed25519 identity), --key-file <path> (the
//                   identity kept in that file, libp2p protobuf encoding; made when absent),
//                   --listen <multiaddr> (repeatable; default /ip4/127.0.0.1/tcp/0),
//                   --announce <multiaddr> (repeatable: the addresses told to peers),
//                   --max-reservations <n> (0 makes a relay that refuses every reservation),
//                   --reservation-ttl-ms <ms>,
//                   --keep-running (do not stop when stdin ends: for runs with no driver on stdin)
//   commands:       {"id":N,"cmd":"connections"}   -> {"connections":[{peer,addr,direction,limited}]}
//                   {"id":N,"cmd":"peer","peer":"..."} -> {"addrs":[...]} what the peer store
//                                                     holds for it
//                   {"id":N,"cmd":"stop"}          -> {} and the process exits
//   replies:        {"id":N,"ok":true,...} or {"id":N,"ok":false,"error":"..."}
//   events:         {"event":"ready","peer_id","addrs"}, {"event":"connection",...},
//                   {"event":"disconnect",...}, {"event":"error","message"}
// The process also stops when stdin ends, so a crashed driver leaves no peer behind.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'
import { RendezvousServer, rendezvousServer } from '@canvas-js/libp2p-rendezvous/server'
import { generateKeyPair, generateKeyPairFromSeed, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import fs from 'node:fs'
import path from 'node:path'
import { readJsonLines, stopOnce } from './peer_process.mjs'

// The package's own default id is not the one libp2p peers speak.
RendezvousServer.protocol = '/rendezvous/1.0.0'

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function parseArgs (argv) {
  const opts = { seedHex: undefined, keyFile: undefined, listen: [], announce: [], maxReservations: undefined, reservationTtl: undefined, keepRunning: false }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--seed') opts.seedHex = argv[++i]
    else if (a === '--key-file') opts.keyFile = argv[++i]
    else if (a === '--listen') opts.listen.push(argv[++i])
    else if (a === '--announce') opts.announce.push(argv[++i])
    else if (a === '--max-reservations') opts.maxReservations = Number(argv[++i])
    else if (a === '--reservation-ttl-ms') opts.reservationTtl = Number(argv[++i])
    else if (a === '--keep-running') opts.keepRunning = true
    else throw new Error(`unknown argument ${a}`)
  }
  if (opts.seedHex != null && !/^[0-9a-fA-F]{64}$/.test(opts.seedHex)) {
    throw new Error('--seed needs 64 hex characters')
  }
  if (opts.listen.length === 0) opts.listen.push('/ip4/127.0.0.1/tcp/0')
  return opts
}

function connectionFields (c) {
  return {
    peer: c.remotePeer.toString(),
    addr: c.remoteAddr.toString(),
    direction: c.direction,
    limited: c.limits != null
  }
}

// The identity kept in `file`: read when it exists, else made and written, readable by its
// owner only.
async function keptKey (file) {
  if (fs.existsSync(file)) return privateKeyFromProtobuf(fs.readFileSync(file))
  const key = await generateKeyPair('Ed25519')
  fs.mkdirSync(path.dirname(path.resolve(file)), { recursive: true })
  fs.writeFileSync(file, privateKeyToProtobuf(key), { mode: 0o600 })
  return key
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  const privateKey = opts.seedHex != null
    ? await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(opts.seedHex, 'hex')))
    : opts.keyFile != null ? await keptKey(opts.keyFile) : await generateKeyPair('Ed25519')
  const reservations = {
    // One chunk answer frame is larger than the default per-circuit data limit.
    applyDefaultLimit: false
  }
  if (opts.maxReservations != null) reservations.maxReservations = opts.maxReservations
  if (opts.reservationTtl != null) reservations.reservationTtl = opts.reservationTtl
  const node = await createLibp2p({
    privateKey,
    addresses: opts.announce.length > 0 ? { listen: opts.listen, announce: opts.announce } : { listen: opts.listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify({ runOnLimitedConnection: true }),
      ping: ping({ runOnLimitedConnection: true }),
      dht: kadDHT({ clientMode: false, peerInfoMapper: passthroughMapper }),
      relay: circuitRelayServer({ reservations }),
      rendezvous: rendezvousServer({})
    },
    connectionManager: {
      // Tests connect many peers from one host in quick succession.
      allow: ['/ip4/127.0.0.0/ipcidr/8']
    }
  })
  node.addEventListener('connection:open', e => emit({ event: 'connection', ...connectionFields(e.detail) }))
  node.addEventListener('connection:close', e => emit({ event: 'disconnect', ...connectionFields(e.detail) }))

  const stop = stopOnce(node)

  emit({
    event: 'ready',
    peer_id: node.peerId.toString(),
    addrs: node.getMultiaddrs().map(a => a.toString())
  })

  readJsonLines(emit, async msg => {
    const reply = fields => emit({ id: msg.id, ok: true, ...fields })
    try {
      switch (msg.cmd) {
        case 'connections':
          reply({ connections: node.getConnections().map(connectionFields) })
          break
        case 'peer': {
          const p = await node.peerStore.get(peerIdFromString(msg.peer))
          reply({ addrs: p.addresses.map(a => a.multiaddr.toString()) })
          break
        }
        case 'stop':
          reply({})
          await stop()
          break
        default:
          throw new Error(`unknown command ${msg.cmd}`)
      }
    } catch (err) {
      emit({ id: msg.id, ok: false, error: err?.message ?? String(err) })
    }
  }, () => { if (!opts.keepRunning) stop() })
}

main().catch(err => {
  emit({ event: 'error', message: err?.stack ?? String(err) })
  process.exit(1)
})
