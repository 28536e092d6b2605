// Builds the js-libp2p node every interop and benchmark script uses: TCP, Noise, yamux,
// identify, ping, and an echo protocol for moving bulk data; Kademlia and gossipsub on request.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { generateKeyPair, generateKeyPairFromSeed } from '@libp2p/crypto/keys'

export const ECHO_PROTOCOL = '/interop/echo/1.0.0'
// Tests open 100 streams at once; js-libp2p's per-protocol default is far lower.
export const MAX_STREAMS_PER_PROTOCOL = 1024

// Our stack names a message by its author's base58 id followed by the decimal sequence
// number; gossip (IHAVE/IWANT) only works when both sides derive the same id.
export function messageIdOf (msg) {
  if (msg.type !== 'signed') throw new Error('unsigned message')
  return new TextEncoder().encode(msg.from.toString() + msg.sequenceNumber.toString())
}

export async function createNode ({ seedHex, listen, dht = false, gossip = false }) {
  const privateKey = seedHex != null
    ? await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(seedHex, 'hex')))
    : await generateKeyPair('Ed25519')
  const services = { identify: identify(), ping: ping() }
  if (dht) {
    // Server mode and no address filtering: otherwise kad-dht ignores peers on 127.0.0.1.
    services.dht = kadDHT({ clientMode: false, peerInfoMapper: passthroughMapper })
  }
  if (gossip) {
    services.pubsub = gossipsub({
      globalSignaturePolicy: 'StrictSign',
      msgIdFn: messageIdOf,
      // Every test peer shares 127.0.0.1; past 10 of them the colocation penalty would keep
      // them out of each other's meshes.
      scoreParams: { IPColocationFactorWhitelist: new Set(['127.0.0.1']) }
    })
  }
  const node = await createLibp2p({
    privateKey,
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services,
    connectionManager: {
      // Without this js-libp2p refuses more than 5 inbound connections per second per host.
      allow: ['/ip4/127.0.0.0/ipcidr/8']
    }
  })
  await node.handle(ECHO_PROTOCOL, ({ stream }) => {
    stream.sink(stream.source).catch(err => stream.abort(err))
  }, { maxInboundStreams: MAX_STREAMS_PER_PROTOCOL, maxOutboundStreams: MAX_STREAMS_PER_PROTOCOL })
  return node
}
