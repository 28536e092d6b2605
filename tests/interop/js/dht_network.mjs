// Figures for a js-libp2p network on loopback, all nodes in this one process: latency of
// Kademlia put, get and get-providers, and gossip messages per second delivered to every
// subscriber. Prints one JSON object on stdout; diagnostics go to stderr.
//
//   node --import ./polyfill.mjs dht_network.mjs [--nodes N] [--ops N] [--small N] [--large N]
import { randomBytes } from 'node:crypto'
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'
import { createNode } from './node.mjs'

const TOPIC = 'bench-topic'
const SMALL_BYTES = 1024
const LARGE_BYTES = 256 * 1024
const SHA2_256 = 0x12
const WAIT_POLL_MS = 50
const GOSSIP_LIMIT_MS = 30_000
const MESH_LIMIT_MS = 15_000

function parseArgs (argv) {
  const o = { nodes: 25, ops: 20, small: 200, large: 20 }
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '')
    if (!(name in o)) throw new Error(`unknown argument ${argv[i]}`)
    o[name] = Number(argv[++i])
  }
  return o
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))
const now = () => performance.now()

async function until (what, cond, limitMs = 60_000) {
  for (const end = now() + limitMs; now() < end; await sleep(WAIT_POLL_MS)) {
    if (await cond()) return
  }
  throw new Error(`timed out waiting for ${what}`)
}

function percentile (sorted, p) {
  if (sorted.length === 0) return 0
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)]
}

function summary (samples) {
  const s = [...samples].sort((a, b) => a - b)
  return { median_ms: percentile(s, 0.5), p95_ms: percentile(s, 0.95), count: s.length }
}

const pick = (n, not) => { for (;;) { const i = Math.floor(Math.random() * n); if (i !== not) return i } }

// Time to the first answer that carries what is looked for, and to the end of the query.
async function timeQuery (events, isHit) {
  const start = now()
  let first
  for await (const e of events) {
    if (first == null && isHit(e)) first = now() - start
  }
  return { first, end: now() - start }
}

async function gossipRate (nodes, count, bytes) {
  let delivered = 0
  const listeners = nodes.slice(1).map(n => {
    const l = e => { if (e.detail.msg.topic === TOPIC) delivered++ }
    n.services.pubsub.addEventListener('gossipsub:message', l)
    return [n, l]
  })
  const want = count * (nodes.length - 1)
  const start = now()
  // One publish at a time: a burst of large publishes all at once gets none through.
  for (let i = 0; i < count; i++) await nodes[0].services.pubsub.publish(TOPIC, randomBytes(bytes))
  try {
    await until('gossip delivery', () => delivered >= want, GOSSIP_LIMIT_MS)
  } catch {}
  const seconds = (now() - start) / 1000
  for (const [n, l] of listeners) n.services.pubsub.removeEventListener('gossipsub:message', l)
  return { messages_per_s: delivered / (nodes.length - 1) / seconds, delivered, wanted: want }
}

async function main () {
  const o = parseArgs(process.argv.slice(2))
  const nodes = []
  for (let i = 0; i < o.nodes; i++) {
    nodes.push(await createNode({ listen: ['/ip4/127.0.0.1/tcp/0'], dht: true, gossip: true }))
  }
  const boot = nodes[0]
  const t0 = now()
  // The first node and the one before: js keeps only 20 peers near its own id, so a node
  // that knows only the first one may be left out of every table.
  await Promise.all(nodes.slice(1).map(async (n, i) => {
    await n.dial(boot.getMultiaddrs()[0])
    if (i > 0) await n.dial(nodes[i].getMultiaddrs()[0])
  }))
  await until('every node to have a routing table', () => nodes.every(n => n.services.dht.routingTable.size > 0))
  // Each node looks itself up, as a bootstrap does, so tables hold more than the first node.
  await Promise.all(nodes.map(async n => { for await (const _ of n.services.dht.getClosestPeers(n.peerId.toMultihash().bytes)) {} }))

  const phase = what => process.stderr.write(`${what} at ${((now() - t0) / 1000).toFixed(1)} s\n`)
  phase('network ready')
  const put = []; const getFirst = []; const getEnd = []; const provFirst = []; const provEnd = []
  const keys = []
  for (let i = 0; i < o.ops; i++) {
    const writer = pick(o.nodes, -1)
    const key = new TextEncoder().encode(`bench:${i}:${randomBytes(4).toString('hex')}`)
    const start = now()
    for await (const _ of nodes[writer].services.dht.put(key, randomBytes(256))) {}
    put.push(now() - start)
    keys.push([writer, key])
  }
  for (const [writer, key] of keys) {
    const reader = pick(o.nodes, writer)
    const t = await timeQuery(nodes[reader].services.dht.get(key), e => e.name === 'PEER_RESPONSE' && e.record != null)
    if (t.first != null) getFirst.push(t.first)
    getEnd.push(t.end)
  }
  for (let i = 0; i < o.ops; i++) {
    const provider = pick(o.nodes, -1)
    const cid = CID.createV0(Digest.create(SHA2_256, randomBytes(32)))
    for await (const _ of nodes[provider].services.dht.provide(cid)) {}
    const seeker = pick(o.nodes, provider)
    const t = await timeQuery(nodes[seeker].services.dht.findProviders(cid), e => e.name === 'PROVIDER')
    if (t.first != null) provFirst.push(t.first)
    provEnd.push(t.end)
  }

  phase('kademlia done')
  // Queries open and close many connections; make sure every node is linked again.
  await Promise.all(nodes.slice(1).map(async (n, i) => {
    await n.dial(boot.getMultiaddrs()[0])
    if (i > 0) await n.dial(nodes[i].getMultiaddrs()[0])
  }))
  for (const n of nodes) n.services.pubsub.subscribe(TOPIC)
  let meshless = 0
  try {
    await until('gossip meshes', () => nodes.every(n => n.services.pubsub.getMeshPeers(TOPIC).length > 0), MESH_LIMIT_MS)
  } catch {
    meshless = nodes.filter(n => n.services.pubsub.getMeshPeers(TOPIC).length === 0).length
    process.stderr.write(`nodes without a mesh: ${meshless}; connections: ${nodes.map(n => n.getConnections().length).join(',')}\n`)
  }
  phase('meshes ready')
  // Large first: after a burst of small ones js delivered no large message at all.
  const large = await gossipRate(nodes, o.large, LARGE_BYTES)
  const small = await gossipRate(nodes, o.small, SMALL_BYTES)

  process.stdout.write(JSON.stringify({
    nodes: o.nodes,
    put: summary(put),
    get_first: summary(getFirst),
    get_end: summary(getEnd),
    providers_first: summary(provFirst),
    providers_end: summary(provEnd),
    meshless,
    gossip_small: small,
    gossip_large: large
  }) + '\n')
  await Promise.all(nodes.map(n => n.stop()))
  process.exit(0)
}

main().catch(err => {
  process.stderr.write(String(err?.stack ?? err) + '\n')
  process.exit(1)
})
