// A js-libp2p listener for the transport benchmark: TCP, Noise and yamux only (no identify,
// so a connection carries nothing but what the dialer sends). On its sink protocol it counts
// the bytes of a stream until the dialer's half-close and answers with the count as 8 bytes,
// big-endian. Prints {"addr": "<multiaddr with /p2p/>"} on one line once listening; exits
// when its standard input closes.
//   node --import ./polyfill.mjs sink_peer.mjs
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

const SINK_PROTOCOL = '/bench/sink/1.0.0'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: {
    // The benchmark dials many connections in a row from 127.0.0.1.
    allow: ['/ip4/127.0.0.0/ipcidr/8'],
    maxConnections: 10000
  }
})

await node.handle(SINK_PROTOCOL, ({ stream }) => {
  (async () => {
    let count = 0n
    for await (const chunk of stream.source) count += BigInt(chunk.byteLength)
    const answer = new Uint8Array(8)
    new DataView(answer.buffer).setBigUint64(0, count)
    await stream.sink([answer])
  })().catch(err => stream.abort(err))
})

process.stdout.write(JSON.stringify({ addr: node.getMultiaddrs()[0].toString() }) + '\n')
process.stdin.resume()
process.stdin.on('end', () => { node.stop().finally(() => process.exit(0)) })
