/*
 * Each seed moves through a small state machine: disconnected() and dial_failed() make it wait,
 * take_due() turns it to dialling, and connected() ends the cycle. The caller supplies the time,
 * and next_due() tells it when take_due() will next have something to return.
 */
#include "engine/src/dht/seed_redial.hpp"

#include <limits>

namespace vorsel {

SeedRedial::SeedRedial(const std::vector<libp2p::PeerId>& seeds, RedialBackoff backoff, Draw draw)
    : backoff_(backoff), draw_(std::move(draw)) {
  for (const auto& s : seeds) seeds_.try_emplace(s);
}

void SeedRedial::connected(const libp2p::PeerId& seed) {
  auto it = seeds_.find(seed);
  if (it == seeds_.end()) return;
  it->second = Entry{State::connected};
}

std::optional<SeedRedial::Retry> SeedRedial::disconnected(const libp2p::PeerId& seed, Clock::time_point now) {
  auto it = seeds_.find(seed);
  // Only a connected seed starts a new row, so a repeated close cannot reset a wait already
  // running.
  if (it == seeds_.end() || it->second.state != State::connected) return std::nullopt;
  it->second.retries = 0;
  it->second.failed = false;
  return wait(it->second, now);
}

std::optional<SeedRedial::Retry> SeedRedial::dial_failed(const libp2p::PeerId& seed, Clock::time_point now) {
  auto it = seeds_.find(seed);
  if (it == seeds_.end() || it->second.state != State::dialling) return std::nullopt;
  // wait() returns first_failure as false, so it is filled in afterwards, from the flag before
  // this failure sets it.
  Retry r = wait(it->second, now);
  r.first_failure = !it->second.failed;
  it->second.failed = true;
  return r;
}

SeedRedial::Retry SeedRedial::wait(Entry& e, Clock::time_point now) {
  // Stops at the maximum, as wrapping to 0 would restart the row. With the default back-off and a
  // draw of 0, the first call waits 1000 ms, the second 2000 ms.
  if (e.retries < std::numeric_limits<unsigned>::max()) ++e.retries;
  const auto w = backoff_.wait(e.retries, draw_ ? draw_() : 0.0);
  e.state = State::waiting;
  e.due = now + w;
  return Retry{w, e.retries, false};
}

std::vector<libp2p::PeerId> SeedRedial::take_due(Clock::time_point now) {
  std::vector<libp2p::PeerId> out;
  for (auto& [peer, e] : seeds_) {
    if (e.state != State::waiting || e.due > now) continue;
    e.state = State::dialling;
    out.push_back(peer);
  }
  return out;
}

std::optional<SeedRedial::Clock::time_point> SeedRedial::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [peer, e] : seeds_)
    if (e.state == State::waiting && (!next || e.due < *next)) next = e.due;
  return next;
}

unsigned SeedRedial::retries(const libp2p::PeerId& seed) const {
  auto it = seeds_.find(seed);
  return it == seeds_.end() ? 0 : it->second.retries;
}

}  // namespace vorsel
