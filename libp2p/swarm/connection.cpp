#include "libp2p/swarm/connection.hpp"

namespace libp2p::swarm {

CountedStream::CountedStream(ByteStreamPtr inner, std::shared_ptr<StreamCounter> counter)
    : inner_(std::move(inner)), counter_(std::move(counter)) {
  counter_->open.fetch_add(1);
}

CountedStream::~CountedStream() {
  inner_.reset();
  if (counter_->open.fetch_sub(1) == 1 && counter_->on_all_closed) counter_->on_all_closed();
}

}  // namespace libp2p::swarm
