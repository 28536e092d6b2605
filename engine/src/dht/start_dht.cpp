/*
 * Brings a node up in two stages. On the caller's executor it checks the Tor proxy if that mode is
 * set and obtains the key pair; on a new strand it then builds the behaviour and the swarm,
 * listens, dials the seeds and hands the lot to the event loop. The returned handle reaches that
 * loop through a command queue and a pubsub channel, both bound to the strand. An error met before
 * the loop is spawned ends the start and is returned.
 */
#include "engine/src/dht/start_dht.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/dht/advertise_ip.hpp"
#include "engine/src/dht/behaviour.hpp"
#include "engine/src/dht/descriptor_limit.hpp"
#include "engine/src/dht/event_loop.hpp"
#include "engine/src/dht/identity.hpp"
#include "engine/src/dht/node_logger.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/tor_transport/check_tor_proxy.hpp"
#include "libp2p/protocols/relay/relay_transport.hpp"

namespace vorsel {
namespace {

namespace asio = boost::asio;
using libp2p::Multiaddr;

constexpr const char* kRendezvousNamespace = "vorsel";

// Everything that touches the swarm, on the swarm's strand: a failure destroys what was
// built there, and a success leaves the loop running there.
asio::awaitable<Result<DhtHandle>> start_on_strand(DhtConfig config, libp2p::crypto::Ed25519Keypair keypair,
                                                   bool tor_connected, NodeOptions options) {
  // start_dht spawns this coroutine on the strand it makes, so this executor is that strand and
  // what is built on it runs one step at a time.
  auto strand = co_await asio::this_coro::executor;
  const auto local = libp2p::PeerId::from_public_key(keypair.public_key());
  const std::string peer = local.to_string();
  const PrivacyMode mode = config.privacy_mode;
  const std::string port = std::to_string(config.listen_port);

  LIBP2P_CO_TRY(Behaviour behaviour, build_behaviour(strand, keypair, mode));
  // The descriptor limit is raised before the swarm exists, and the result sets its connection
  // limits. The swarm is declared after the behaviour, so an early return destroys the swarm
  // first.
  auto swarm = std::make_unique<libp2p::swarm::Swarm>(strand, keypair, behaviour.members(),
                                                      node_swarm_config(raise_descriptor_limit()));
  // Circuit addresses go through the relay client, all others through TCP.
  swarm->add_transport(std::make_shared<libp2p::relay::Transport>(behaviour.relay_client, swarm->executor()));

  LIBP2P_CO_TRY(const Multiaddr listen, Multiaddr::parse("/ip4/0.0.0.0/tcp/" + port));
  std::optional<std::string> deferred;
  auto listen_on = [&]() -> Result<void> {
    auto l = swarm->listen_on(listen);
    if (!l) return fail(l.error().full());
    return {};
  };
  switch (mode) {
    case PrivacyMode::Normal: {
      LIBP2P_CO_CHECK(listen_on());
      std::string advertise = pick_advertise_ip();
      // Port 0 lets the system choose, so the full external address is not known yet and the loop
      // gets just the IP, as deferred_advertise. With port 4001 the address ends in /tcp/4001 and
      // is registered at once.
      if (config.listen_port != 0) {
        auto ext = Multiaddr::parse("/ip4/" + advertise + "/tcp/" + port);
        if (!ext) co_return fail(ext.error().message());
        swarm->add_external_address(*ext);
        log::info(log::kDht, "[dht] NORMAL mode: peer_id=" + peer + " advertise_ip=" + advertise +
                                 " listen_port=" + port);
      } else {
        log::info(log::kDht, "[dht] NORMAL mode: peer_id=" + peer + " advertise_ip=" + advertise +
                                 " listen_port=dynamic (deferred)");
        deferred = std::move(advertise);
      }
      break;
    }
    case PrivacyMode::RelayOnly:
      LIBP2P_CO_CHECK(listen_on());
      log::info(log::kDht, "[dht] RELAY-ONLY mode: peer_id=" + peer + " (no external IP advertised)");
      break;
    case PrivacyMode::Tor:
      log::info(log::kDht, "[dht] TOR mode: peer_id=" + peer + " (no direct TCP, Tor not yet implemented)");
      LIBP2P_CO_CHECK(listen_on());
      break;
  }

  // With no usable seed the list is empty: nothing is dialled and the start goes on.
  std::vector<Seed> seeds = parse_seeds(config.bootstrap_addrs);
  for (const auto& s : seeds) {
    swarm->protect_peer(s.peer);  // the relay and rendezvous point: never trimmed
    // Outcomes arrive in the loop; a second address of the same seed joins the first's dial.
    (void)swarm->dial(libp2p::swarm::DialOpts::peer_address(s.addr));
  }
  auto seeds_by_peer = seed_map(seeds);

  auto ns = libp2p::rendezvous::Namespace::make(kRendezvousNamespace);
  if (!ns) co_return fail(ns.error().message());

  auto queue = std::make_shared<CommandQueue>(strand);
  auto pubsub = std::make_shared<PubsubChannel>(strand, kPubsubQueueCapacity);

  std::optional<std::filesystem::path> chunks_dir;
  if (config.storage_dir) chunks_dir = std::filesystem::path(*config.storage_dir) / "chunks";

  // The hook must not keep the behaviour reference, because that object is a local and is moved
  // into the inputs next. The swarm stays where it is, since just the unique_ptr to it moves.
  if (options.built) options.built(*swarm, behaviour);
  // Read before the move below leaves swarm null.
  auto swarm_strand = swarm->executor();
  LoopInputs inputs{
      .swarm = std::move(swarm),
      .behaviour = std::move(behaviour),
      .commands = queue->receiver(),
      .pubsub = pubsub,
      .seeds = std::move(seeds),
      .seed_map = std::move(seeds_by_peer),
      .ns = std::move(*ns),
      .deferred_advertise = std::move(deferred),
      .chunks_dir = std::move(chunks_dir),
      .mode = mode,
      .local = local,
      .stopper = options.stopper,
      .discovery_interval = options.discovery_interval,
      .seed_backoff = options.seed_backoff,
  };
  // The loop owns the inputs from here, so the handle is built from what was kept back: the queue,
  // a second pointer to the channel, and copies.
  asio::co_spawn(swarm_strand, run_event_loop(std::move(inputs)), asio::detached);

  DhtHandle handle;
  handle.listen_addrs = {"/ip4/0.0.0.0/tcp/" + port};
  handle.client = DhtClient(std::move(queue));
  handle.peer_id = peer;
  handle.pubsub_rx = std::move(pubsub);
  handle.tor_connected = tor_connected;
  co_return handle;
}

}  // namespace

asio::awaitable<Result<DhtHandle>> start_dht(DhtConfig config) { co_return co_await start_dht(std::move(config), {}); }

asio::awaitable<Result<DhtHandle>> start_dht(DhtConfig config, NodeOptions options) {
  install_node_logger_once();
  log::info(log::kDht, "[dht] starting with privacy_mode=" + std::string(privacy_mode_display_name(config.privacy_mode)) +
                           " listen_port=" + std::to_string(config.listen_port));

  bool tor_connected = false;
  // An unreachable proxy does not fail the start; it logs a warning and leaves tor_connected false
  // in the handle.
  if (config.privacy_mode == PrivacyMode::Tor) {
    const std::uint16_t port = config.tor_socks_port.value_or(kDefaultTorSocksPort);
    const bool reachable = co_await check_tor_proxy(port);
    if (reachable) {
      log::info(log::kDht, "[dht] Tor SOCKS5 proxy available at port " + std::to_string(port));
      tor_connected = true;
    } else {
      log::warn(log::kDht, "[dht] Tor SOCKS5 proxy NOT available at port " + std::to_string(port) +
                               " - connections may fail");
    }
  }

  // Without a key pair the start ends here, before any swarm exists.
  LIBP2P_CO_TRY(auto keypair, load_or_create_keypair(config.storage_dir));

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The body runs on the new strand, and its result resumes this coroutine on the caller's
  // executor. The arguments are moved in, so the body borrows nothing from this frame.
  co_return co_await asio::co_spawn(strand, start_on_strand(std::move(config), std::move(keypair), tor_connected,
                                                            std::move(options)),
                                    asio::use_awaitable);
}

}  // namespace vorsel
