// The bootstrap peer the onboarding configures: bootstrap, relay and rendezvous point.
export const DEFAULT_BOOTSTRAP_ADDR =
  '/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWN5xakTQzs13Bq2CyxjXBTfb3tAptYX9mZcDNJwxvEzwM';

export const DEFAULT_TOR_SOCKS_PORT = 9050;

export function peerIdOfAddr(addr) {
  const at = addr.lastIndexOf('/p2p/');
  return at < 0 ? '' : addr.slice(at + 5);
}
