/*
 * Hands out a connection's streams without tying their users to its session. A LinkedStream
 * reaches its inner stream through a StreamLink, and once that link is severed, reads and writes
 * fail with Errc::closed. ConnectionStreams holds the links weakly, so sever_all() can cut the
 * live ones, and carries counters that LinkedStream's constructor raises and its destructor
 * lowers. The destructor that brings the open count to zero calls on_all_closed.
 */
#include "libp2p/swarm/connection.hpp"

#include <algorithm>

#include "libp2p/muxer/yamux/stream.hpp"
#include "libp2p/swarm/negotiated_stream.hpp"

namespace libp2p::swarm {

namespace {

template <class T>
awaitable<Result<T>> severed() {
  co_return fail(Errc::closed, "connection closed");
}

}  // namespace

std::shared_ptr<ByteStream> StreamLink::get() const {
  std::lock_guard lock(mu_);
  return inner_;
}

void StreamLink::sever() {
  // Declared outside the lock's scope, so the stream is released after mu_ is: a destructor that
  // led back to this link would otherwise block.
  std::shared_ptr<ByteStream> gone;
  {
    std::lock_guard lock(mu_);
    gone = std::move(inner_);
  }
}

std::shared_ptr<StreamLink> ConnectionStreams::link(ByteStreamPtr s) {
  auto l = std::make_shared<StreamLink>(std::move(s));
  // The sweep waits until the list is full, when push_back would have to reallocate; below 16
  // entries expired links just stay.
  std::lock_guard lock(mu_);
  // Forget the links of finished streams now and then, so the list stays as long as the
  // number of live streams.
  if (links_.size() >= 16 && links_.size() == links_.capacity()) std::erase_if(links_, [](auto& w) { return w.expired(); });
  links_.push_back(l);
  return l;
}

void ConnectionStreams::sever_all() {
  std::vector<std::weak_ptr<StreamLink>> links;
  {
    std::lock_guard lock(mu_);
    // With the list taken out, the links are severed without holding mu_, so link() and routes()
    // need not wait for stream destructors.
    links.swap(links_);
  }
  for (auto& w : links)
    if (auto l = w.lock()) l->sever();
}

void ConnectionStreams::set_routes(std::vector<ProtocolRoute> routes) {
  // Routes are replaced whole, so a reader goes on with the snapshot it got from routes().
  auto r = std::make_shared<const std::vector<ProtocolRoute>>(std::move(routes));
  std::lock_guard lock(mu_);
  routes_ = std::move(r);
}

std::shared_ptr<const std::vector<ProtocolRoute>> ConnectionStreams::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

bool ConnectionStreams::is_background(const std::string& protocol) const {
  // Without a list no protocol is background, so each one counts as use.
  if (!background_protocols) return false;
  return std::find(background_protocols->begin(), background_protocols->end(), protocol) != background_protocols->end();
}

bool ConnectionStreams::any_of_use(const std::vector<std::string>& protocols) const {
  return std::any_of(protocols.begin(), protocols.end(), [&](const std::string& p) { return !is_background(p); });
}

void ConnectionStreams::touch() { last_use.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

void ConnectionStreams::touch_inbound() {
  last_inbound_use.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::optional<std::chrono::steady_clock::time_point> ConnectionStreams::last_inbound_use_time() const {
  auto t = last_inbound_use.load();
  if (t == kNeverUsed) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
}

std::chrono::steady_clock::time_point ConnectionStreams::last_use_time() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_use.load()));
}

LinkedStream::LinkedStream(std::shared_ptr<StreamLink> link, std::shared_ptr<ConnectionStreams> counter,
                           const std::string& protocol, StreamOrigin origin)
    : link_(std::move(link)), counter_(std::move(counter)), origin_(origin) {
  if (!counter_) return;
  counter_->open.fetch_add(1);
  // in_use_ keeps this decision, so the destructor takes back just what was added here.
  if (!counter_->is_background(protocol)) {
    in_use_ = true;
    if (origin_ == StreamOrigin::local) {
      counter_->in_use.fetch_add(1);
      counter_->touch();
    } else {
      counter_->inbound_in_use.fetch_add(1);
      counter_->touch_inbound();
    }
  }
}

LinkedStream::~LinkedStream() {
  link_.reset();
  if (!counter_) return;
  if (in_use_) {
    if (origin_ == StreamOrigin::local) {
      // The time is stored before the count drops, so the count is never down while the time is
      // still that of the opening.
      counter_->touch();
      counter_->in_use.fetch_sub(1);
    } else {
      counter_->touch_inbound();
      counter_->inbound_in_use.fetch_sub(1);
    }
  }
  // fetch_sub returns the value before it: of two last streams closing on two strands, one sees 2
  // and the other 1, so one call is made.
  if (counter_->open.fetch_sub(1) == 1 && counter_->on_all_closed) counter_->on_all_closed();
}

// The inner stream's operations keep what they need themselves, so the inner stream is
// not held while they wait.
awaitable<Result<size_t>> LinkedStream::read_some(MutableBytesView buf) {
  auto s = link_->get();
  if (!s) return severed<size_t>();
  return s->read_some(buf);
}

awaitable<Result<void>> LinkedStream::write_all(BytesView data) {
  auto s = link_->get();
  if (!s) return severed<void>();
  return s->write_all(data);
}

awaitable<Result<void>> LinkedStream::close_write() {
  auto s = link_->get();
  if (!s) return severed<void>();
  return s->close_write();
}

void LinkedStream::reset() {
  if (auto s = link_->get()) s->reset();
}

void LinkedStream::watch_remote_reset(std::function<void()> told) {
  // `told` is dropped uncalled when the link is severed or the inner stream is not a yamux one.
  if (auto s = link_->get())
    if (auto* muxed = dynamic_cast<yamux::Stream*>(s.get())) muxed->watch_remote_reset(std::move(told));
}

void watch_remote_reset(ByteStream& stream, std::function<void()> told) {
  if (auto* linked = dynamic_cast<LinkedStream*>(&stream)) linked->watch_remote_reset(std::move(told));
}

}  // namespace libp2p::swarm
