/*
 * Drives the rendezvous client against a test point over real connections. A typical test adds
 * nodes, connects them to the point, calls a client and then runs the loop until the expected
 * event has arrived. The point's registry is also used directly: to count requests, to read back a
 * stored record, and to plant entries that a client would not produce.
 */
#include "libp2p/protocols/rendezvous/tests/rendezvous_fixture.hpp"

namespace libp2p::rendezvous::test {
namespace {

// The signer keeps a reference to the key pair, so `k` has to outlive it.
EnvelopeSigner signer_of(const crypto::Ed25519Keypair& k) {
  return [&k](BytesView msg) {
    auto sig = k.sign(msg);
    return Bytes(sig.begin(), sig.end());
  };
}

TEST_F(RendezvousTest, RegisterIsRefusedAtOnceWithoutExternalAddresses) {
  auto& point = add(true);
  auto& client = add(false, /*with_external_addr=*/false);
  connect(client, point);
  auto r = client.client->register_namespace(ns("vorsel"), point.id());
  // The refusal is the return value itself; the loop need not run for it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NoExternalAddresses");

  // Once an address is known the same call goes out, and losing it again refuses again.
  client.swarm->add_external_address(client.listen);
  // Success here means only that the request was accepted for sending; the point's answer is the
  // Registered event awaited next.
  ASSERT_TRUE(client.client->register_namespace(ns("vorsel"), point.id()));
  ASSERT_TRUE(wait_for<Registered>(client));
  client.swarm->remove_external_address(client.listen);
  EXPECT_FALSE(client.client->register_namespace(ns("vorsel"), point.id()));
  // Three calls but one request: neither refused call reached the point.
  EXPECT_EQ(point.server->registry->requests, 1u);
}

// A node that hides where it runs registers only its relayed addresses, and with none of
// them is refused as if it had no external address at all.
TEST_F(RendezvousTest, RelayedOnlyPolicyRegistersOnlyRelayedAddresses) {
  Config hidden;
  hidden.address_policy = AddressPolicy::relayed_only;
  auto& point = add(true);
  auto& client = add(false, /*with_external_addr=*/true, hidden);  // its direct address is external
  auto& seeker = add(false);
  connect(client, point);
  connect(seeker, point);
  // The node does have an external address, but the policy leaves none of it for the record, so
  // the error is the same as with no address.
  auto r = client.client->register_namespace(ns("vorsel"), point.id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NoExternalAddresses");

  // Only the form of the address matters: it is registered and read back, and this test never
  // dials it.
  const Multiaddr relayed = point.listen.with_p2p(point.id()).push(Proto::p2p_circuit);
  client.swarm->add_external_address(relayed);
  ASSERT_TRUE(client.client->register_namespace(ns("vorsel"), point.id()));
  ASSERT_TRUE(wait_for<Registered>(client));
  seeker.client->discover(ns("vorsel"), std::nullopt, std::nullopt, point.id());
  auto d = wait_for<Discovered>(seeker);
  ASSERT_TRUE(d);
  ASSERT_EQ(peers_of(*d), std::vector<PeerId>{client.id()});
  // The direct address is still among the client's external ones, so a record with just the
  // relayed one shows that the policy filtered it.
  EXPECT_EQ(d->registrations[0].addresses, std::vector<Multiaddr>{relayed});
}

TEST_F(RendezvousTest, RegisterThenDiscoverOtherPeersVerifiedRecords) {
  auto& point = add(true);
  auto& alice = add(false);
  auto& bob = add(false);
  auto& carol = add(false);
  for (Node* n : {&alice, &bob, &carol}) connect(*n, point);

  ASSERT_TRUE(alice.client->register_namespace(ns("vorsel"), point.id()));
  ASSERT_TRUE(bob.client->register_namespace(ns("vorsel"), point.id(), 3600));
  ASSERT_TRUE(carol.client->register_namespace(ns("elsewhere"), point.id()));
  auto a = wait_for<Registered>(alice);
  auto b = wait_for<Registered>(bob);
  // Waits for all three, so the discoveries below find a complete registry.
  ASSERT_TRUE(a && b && wait_for<Registered>(carol));
  EXPECT_EQ(a->rendezvous_node, point.id());
  EXPECT_EQ(a->ns.str(), "vorsel");
  // Alice named no ttl and gets the default of 2 * 60 * 60 = 7200 seconds; Bob gets the 3600 he
  // asked for.
  EXPECT_EQ(a->ttl, kDefaultTtl);
  EXPECT_EQ(b->ttl, 3600u);

  carol.client->discover(ns("vorsel"), std::nullopt, std::nullopt, point.id());
  auto d = wait_for<Discovered>(carol);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rendezvous_node, point.id());
  // Carol's own registration is under "elsewhere" and must not show up here.
  ASSERT_EQ(peers_of(*d), (std::vector<PeerId>{alice.id(), bob.id()}));
  EXPECT_EQ(d->registrations[0].addresses, std::vector<Multiaddr>{alice.listen});
  EXPECT_EQ(d->registrations[0].ns.str(), "vorsel");
  EXPECT_EQ(d->registrations[1].ttl, 3600u);

  // Without a namespace every registration comes back.
  alice.client->discover(std::nullopt, std::nullopt, std::nullopt, point.id());
  auto all = wait_for<Discovered>(alice);
  ASSERT_TRUE(all);
  // Alice asks, and her own registration is among the three: nothing filters out the one who asks.
  EXPECT_EQ(all->registrations.size(), 3u);

  // What discovery learnt is used to dial the peer by its id alone.
  ASSERT_TRUE(carol.swarm->dial(swarm::DialOpts::peer_id(alice.id())));
  // Carol had connected only to the point before this, and the dial names no address, so one has
  // to come from the behaviour's handle_pending_outbound_connection.
  EXPECT_TRUE(run_until([&] { return carol.swarm->is_connected(alice.id()); }));
}

TEST_F(RendezvousTest, DiscoverPagesWithLimitAndCookie) {
  auto& point = add(true);
  auto& seeker = add(false);
  std::vector<Node*> registered;
  for (int i = 0; i < 3; ++i) {
    auto& n = add(false);
    connect(n, point);
    ASSERT_TRUE(n.client->register_namespace(ns("vorsel"), point.id()));
    // Waiting inside the loop fixes the order of registration, which the pages below are compared
    // with.
    ASSERT_TRUE(wait_for<Registered>(n));
    registered.push_back(&n);
  }
  connect(seeker, point);

  seeker.client->discover(ns("vorsel"), std::nullopt, 2, point.id());
  // Events stay in the node's list, so the count passed to wait_for is the running total of
  // Discovered events: 1, 2 and 3 for the three pages.
  auto first = wait_for<Discovered>(seeker, 1);
  ASSERT_TRUE(first);
  // Three are registered and the limit is 2, so the first page holds numbers 0 and 1, and its
  // cookie marks where the next page starts.
  EXPECT_EQ(peers_of(*first), (std::vector<PeerId>{registered[0]->id(), registered[1]->id()}));
  ASSERT_FALSE(first->cookie.empty());

  seeker.client->discover(ns("vorsel"), first->cookie, 2, point.id());
  auto second = wait_for<Discovered>(seeker, 2);
  ASSERT_TRUE(second);
  // The limit is again 2, but only number 2 is newer than the cookie.
  EXPECT_EQ(peers_of(*second), std::vector<PeerId>{registered[2]->id()});

  seeker.client->discover(ns("vorsel"), second->cookie, std::nullopt, point.id());
  auto third = wait_for<Discovered>(seeker, 3);
  ASSERT_TRUE(third);
  // Having nothing newer is a successful answer with an empty list, not a failure.
  EXPECT_TRUE(third->registrations.empty());

  seeker.client->discover(ns("vorsel"), to_bytes("bad"), std::nullopt, point.id());
  // A cookie the point does not accept comes back as an event, together with the namespace that
  // was asked for.
  auto failed = wait_for<DiscoverFailed>(seeker);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, ErrorCode::InvalidCookie);
  EXPECT_EQ(failed->ns->str(), "vorsel");
}

TEST_F(RendezvousTest, ForgedRecordsAreDropped) {
  auto& point = add(true);
  auto& honest = add(false);
  auto& seeker = add(false);
  connect(honest, point);
  connect(seeker, point);
  ASSERT_TRUE(honest.client->register_namespace(ns("vorsel"), point.id()));
  ASSERT_TRUE(wait_for<Registered>(honest));

  // Three bad entries are written straight into the registry, since a client seals only records of
  // its own. Each fails for a different reason, beside one honest entry that must survive.
  auto victim = crypto::Ed25519Keypair::generate();
  auto mallory = crypto::Ed25519Keypair::generate();
  PeerId victim_id = PeerId::from_public_key(victim.public_key());
  Bytes type(std::begin(kPeerRecordPayloadType), std::end(kPeerRecordPayloadType));
  auto evil = std::vector<Multiaddr>{*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")};
  // Mallory signs a record in the victim's name.
  PeerRecord claim{victim_id, 1, evil};
  // The signature itself is valid, but the key that made it is not the one the record's peer id
  // comes from.
  auto impersonation = SignedEnvelope::seal(mallory.public_key(), signer_of(mallory), kPeerRecordDomain, type,
                                            claim.encode()).encode();
  // The victim's real record with addresses changed after signing.
  auto tampered = SignedEnvelope::decode(PeerRecord::seal(victim.public_key(), signer_of(victim), 1, {})).value();
  // The envelope keeps the victim's key and the signature over the old payload. The new payload
  // has the same peer id and sequence number and differs only in its addresses, so the signature
  // no longer fits.
  tampered.payload = claim.encode();
  auto& reg = *point.server->registry;
  reg.add("vorsel", victim_id, std::string(as_string(impersonation)), 60);
  // This entry is filed under Mallory's id while its record names the victim; the reason expected
  // below is still the signature.
  reg.add("vorsel", PeerId::from_public_key(mallory.public_key()), std::string(as_string(tampered.encode())), 60);
  reg.add("vorsel", PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key()), "not an envelope", 60);

  seeker.client->discover(ns("vorsel"), std::nullopt, std::nullopt, point.id());
  auto d = wait_for<Discovered>(seeker);
  ASSERT_TRUE(d);
  EXPECT_EQ(peers_of(*d), std::vector<PeerId>{honest.id()});
  // The answer held four; each one dropped says why.
  EXPECT_EQ(d->answered(), 4u);
  // One kept and three dropped make the four answered. The reasons are expected in the order in
  // which the entries were planted.
  ASSERT_EQ(d->dropped.size(), 3u);
  EXPECT_NE(d->dropped[0].reason.find("does not match the signing key"), std::string::npos) << d->dropped[0].reason;
  EXPECT_NE(d->dropped[1].reason.find("invalid signature"), std::string::npos) << d->dropped[1].reason;
  EXPECT_NE(d->dropped[2].reason.find("malformed"), std::string::npos) << d->dropped[2].reason;
}

// A client seals in the form its settings name, and discovery reads all of them.
TEST_F(RendezvousTest, RegistrationsInEveryEnvelopeFormAreDiscovered) {
  const PeerRecordForm forms[] = {PeerRecordForm::multicodec_bytes, PeerRecordForm::multicodec_varint,
                                  PeerRecordForm::routing_state};
  auto& point = add(true);
  auto& seeker = add(false);
  connect(seeker, point);
  // Peers in the order of their registration, one for each form; discovery has to return the same
  // list.
  std::vector<PeerId> expected;
  for (auto form : forms) {
    SCOPED_TRACE(peer_record_form_name(form));
    Config cfg;
    cfg.record_form = form;
    auto& client = add(false, true, cfg);
    connect(client, point);
    ASSERT_TRUE(client.client->register_namespace(ns("vorsel"), point.id()));
    ASSERT_TRUE(wait_for<Registered>(client));
    // The last entry is the one just confirmed, so this reads the envelope as the point stored it
    // and checks its payload type against the form the client was given.
    auto env = SignedEnvelope::decode(as_bytes(point.server->registry->entries.back().record));
    ASSERT_TRUE(env);
    const auto type = envelope_type(form).payload_type;
    EXPECT_EQ(env->payload_type, Bytes(type.begin(), type.end()));
    expected.push_back(client.id());
  }
  // Pins the default, so that a change of it has to be made here too.
  EXPECT_EQ(Config{}.record_form, PeerRecordForm::multicodec_bytes);

  seeker.client->discover(ns("vorsel"), std::nullopt, std::nullopt, point.id());
  auto d = wait_for<Discovered>(seeker);
  ASSERT_TRUE(d);
  EXPECT_EQ(peers_of(*d), expected);
  // The seeker runs with the default form, so its own setting must not limit what it can read.
  EXPECT_TRUE(d->dropped.empty());
}

TEST_F(RendezvousTest, RefusalsAndUnreachablePointsAreReported) {
  auto& point = add(true);
  auto& client = add(false);
  connect(client, point);
  // One second above what the point allows. The call still succeeds, because the client leaves the
  // limit to the point, and the refusal arrives as RegisterFailed.
  ASSERT_TRUE(client.client->register_namespace(ns("vorsel"), point.id(), kServerMaxTtl + 1));
  auto refused = wait_for<RegisterFailed>(client);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, ErrorCode::InvalidTtl);
  EXPECT_EQ(error_code_name(refused->error), "InvalidTtl");
  EXPECT_EQ(refused->ns.str(), "vorsel");
  EXPECT_EQ(refused->rendezvous_node, point.id());

  // A point the node cannot reach: the request waits for a dial that fails.
  PeerId nobody = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  // The key pair is fresh, so no node has this id and no address is known for it.
  client.client->discover(std::nullopt, std::nullopt, std::nullopt, nobody);
  auto failed = wait_for<DiscoverFailed>(client);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rendezvous_node, nobody);
  // No point answered, so this code comes from the client's own side.
  EXPECT_EQ(failed->error, ErrorCode::Unavailable);
  // The request named no namespace, and the failure keeps that apart from an empty one.
  EXPECT_FALSE(failed->ns);
}

TEST_F(RendezvousTest, RequestToDisconnectedPointDialsIt) {
  auto& point = add(true);
  auto& client = add(false);
  connect(client, point);
  ASSERT_TRUE(client.swarm->disconnect_peer(point.id()));
  // Waits until the old connection is really gone; otherwise the request could go out on it and
  // the test would show nothing about dialling.
  ASSERT_TRUE(run_until([&] { return !client.swarm->is_connected(point.id()); }));
  // A request while a dial to the point is under way goes out once it connects.
  ASSERT_TRUE(client.swarm->dial(point.dial_addr()));
  // The loop has not run since the dial was started, so the connection cannot be up yet and the
  // request has to wait for it.
  client.client->discover(ns("vorsel"), std::nullopt, std::nullopt, point.id());
  EXPECT_TRUE(wait_for<Discovered>(client));
}

TEST_F(RendezvousTest, RegistrationIsRenewedUntilUnregistered) {
  auto& point = add(true);
  auto& alice = add(false);
  connect(alice, point);
  ASSERT_TRUE(alice.client->register_namespace(ns("vorsel"), point.id(), 2));
  // With a ttl of 2 seconds the renewal falls due after 1 second. The test registers once, so the
  // second Registered can only come from the renewal.
  auto renewed = wait_for<Registered>(alice, 2);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->ttl, 2u);
  EXPECT_EQ(point.server->registry->requests, 2u);

  alice.client->unregister_namespace(ns("vorsel"), point.id());
  ASSERT_TRUE(run_until([&] { return !point.server->registry->has("vorsel", alice.id()); }));
  // Taken after the point has dropped the entry, so the withdrawal itself cannot disturb the
  // comparison.
  size_t seen = point.server->registry->requests;
  // The interval is 1 second, so a renewal that outlived the withdrawal would raise the count
  // within these 1.5 seconds.
  io_.run_for(1500ms);  // longer than the renewal interval
  EXPECT_EQ(point.server->registry->requests, seen);
}

TEST_F(RendezvousTest, UnregisterAndExpiry) {
  auto& point = add(true);
  auto& alice = add(false);
  auto& seeker = add(false);
  connect(alice, point);
  connect(seeker, point);
  ASSERT_TRUE(alice.client->register_namespace(ns("short"), point.id(), 1));
  ASSERT_TRUE(alice.client->register_namespace(ns("vorsel"), point.id()));
  ASSERT_TRUE(wait_for<Registered>(alice, 2));

  seeker.client->discover(ns("short"), std::nullopt, std::nullopt, point.id());
  ASSERT_TRUE(wait_for<Discovered>(seeker));
  // The seeker does not ask again, so what it learnt runs out after the ttl of 1 second, even
  // though Alice's client goes on renewing the registration at the point.
  auto expired = wait_for<Expired>(seeker);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->peer, alice.id());

  alice.client->unregister_namespace(ns("vorsel"), point.id());
  EXPECT_TRUE(run_until([&] { return !point.server->registry->has("vorsel", alice.id()); }));
  // Withdrawing one namespace must leave the peer's other registrations alone.
  EXPECT_TRUE(point.server->registry->has("short", alice.id()));
}

}  // namespace
}  // namespace libp2p::rendezvous::test
