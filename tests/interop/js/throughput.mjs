// Moves a number of bytes over one yamux stream over Noise over loopback TCP between two
// js-libp2p nodes in two processes, and prints one JSON line with the figures.
//   node --import ./polyfill.mjs throughput.mjs [--bytes N]
// The receiver runs as a child of this process (throughput.mjs --receiver).
import { fork } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { multiaddr } from '@multiformats/multiaddr'
import { createNode } from './node.mjs'

const SINK_PROTOCOL = '/interop/sink/1.0.0'
const BLOCK = 64 * 1024

// Receiver: counts what arrives until the sender's half-close, then answers with the count.
async function receiver () {
  const node = await createNode({ listen: ['/ip4/127.0.0.1/tcp/0'] })
  await node.handle(SINK_PROTOCOL, ({ stream }) => {
    (async () => {
      let count = 0
      for await (const chunk of stream.source) count += chunk.byteLength
      await stream.sink([new TextEncoder().encode(String(count))])
    })().catch(err => stream.abort(err))
  })
  process.send({ addr: node.getMultiaddrs()[0].toString() })
  process.on('disconnect', () => { node.stop().finally(() => process.exit(0)) })
}

async function sender (bytes) {
  const child = fork(fileURLToPath(import.meta.url), ['--receiver'], {
    execArgv: process.execArgv, stdio: ['ignore', 'ignore', 'inherit', 'ipc']
  })
  const { addr } = await new Promise((resolve, reject) => {
    child.once('message', resolve)
    child.once('exit', code => reject(new Error(`receiver exited with ${code}`)))
  })
  const node = await createNode({ listen: [] })
  const block = new Uint8Array(BLOCK).fill(0x5a)
  const setupStart = performance.now()
  const conn = await node.dial(multiaddr(addr))
  const setupMs = performance.now() - setupStart
  const stream = await conn.newStream(SINK_PROTOCOL)

  const start = performance.now()
  let answer = ''
  await Promise.all([
    stream.sink((async function * () {
      for (let left = bytes; left > 0; left -= BLOCK) yield left >= BLOCK ? block : block.subarray(0, left)
    })()),
    (async () => {
      for await (const chunk of stream.source) answer += new TextDecoder().decode(chunk.subarray())
    })()
  ])
  const seconds = (performance.now() - start) / 1000
  await node.stop()
  child.disconnect()
  if (Number(answer) !== bytes) throw new Error(`receiver counted ${answer} of ${bytes} bytes`)
  process.stdout.write(JSON.stringify({ bytes, seconds, mb_per_s: bytes / 1e6 / seconds, setup_ms: setupMs }) + '\n')
}

const args = process.argv.slice(2)
if (args[0] === '--receiver') {
  await receiver()
} else {
  const i = args.indexOf('--bytes')
  const bytes = i >= 0 ? Number(args[i + 1]) : 1024 * 1024 * 1024
  if (!Number.isSafeInteger(bytes) || bytes <= 0) throw new Error('--bytes needs a positive integer')
  await sender(bytes)
}
