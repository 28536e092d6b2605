#pragma once
// Operations that others join by key: while one runs under a key, whoever wants the same key
// waits for its outcome instead of starting a second one. The starter holds a Ticket and ends
// its run with an outcome (a Ticket let go without one ends it with its fallback), which
// wakes every joiner; the outcome is copied only when someone joined, so a run nobody joined
// hands its outcome on without a copy. Safe from any thread.
//
//   auto turn = runs.join_or_start(key, executor);
//   if (turn.joined) { auto got = co_await runs.outcome_of(turn.joined); ... }
//   else { Outcome o = ...; turn.ticket->end(o); }

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorsel {

template <class Outcome>
class RunsByKey {
 public:
  // One run and those waiting for it. `done` is closed (never sent on) once the run has ended.
  class Run {
   public:
    explicit Run(boost::asio::any_io_executor ex) : done_(std::move(ex)) {}

   private:
    friend class RunsByKey;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
    std::size_t joined_ = 0;  // under the owner's mutex
    bool ended_ = false;
    std::optional<Outcome> outcome_;
  };
  using RunPtr = std::shared_ptr<Run>;

  // The starter's hold on its run.
  class Ticket {
   public:
    Ticket(RunsByKey& owner, std::string key, RunPtr run, Outcome fallback)
        : owner_(&owner), key_(std::move(key)), run_(std::move(run)), fallback_(std::move(fallback)) {}
    Ticket(Ticket&& o) noexcept
        : owner_(o.owner_), key_(std::move(o.key_)), run_(std::move(o.run_)), fallback_(std::move(o.fallback_)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (run_) owner_->end(key_, run_, fallback_);
    }
    // Ends the run with `outcome` (for its joiners) and lets them go. Only the first end counts.
    void end(const Outcome& outcome) {
      if (run_) owner_->end(key_, run_, outcome);
      run_.reset();
    }

   private:
    RunsByKey* owner_;
    std::string key_;
    RunPtr run_;
    Outcome fallback_;
  };

  struct Turn {
    RunPtr joined;                 // the run to wait for, or
    std::optional<Ticket> ticket;  // this caller's own run, registered under the key
  };

  // Joins the run under `key` when there is one; else starts one, registered under the key.
  Turn join_or_start(std::string_view key, boost::asio::any_io_executor ex, Outcome fallback) {
    std::lock_guard lock(mu_);
    Turn turn;
    if (auto it = runs_.find(key); it != runs_.end()) {
      ++it->second->joined_;
      turn.joined = it->second;
      return turn;
    }
    auto run = std::make_shared<Run>(std::move(ex));
    runs_.emplace(std::string(key), run);
    turn.ticket.emplace(*this, std::string(key), std::move(run), std::move(fallback));
    return turn;
  }

  // The run under `key`, joined, or nullptr when none runs.
  RunPtr join(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return nullptr;
    ++it->second->joined_;
    return it->second;
  }

  // Starts a run under `key`. One already running there keeps its place, and this one runs
  // beside it without being joined.
  Ticket start(std::string_view key, boost::asio::any_io_executor ex, Outcome fallback) {
    auto run = std::make_shared<Run>(std::move(ex));
    {
      std::lock_guard lock(mu_);
      runs_.emplace(std::string(key), run);
    }
    return Ticket(*this, std::string(key), std::move(run), std::move(fallback));
  }

  // Waits until a joined run has ended: its outcome, or nullopt when none was kept.
  boost::asio::awaitable<std::optional<Outcome>> outcome_of(RunPtr run) {
    (void)co_await run->done_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mu_);
    co_return run->outcome_;
  }

  // Runs registered now.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return runs_.size();
  }

 private:
  void end(const std::string& key, const RunPtr& run, const Outcome& outcome) {
    {
      // Kept and unregistered in one step: whoever finds the run later finds it ended.
      std::lock_guard lock(mu_);
      if (run->ended_) return;
      run->ended_ = true;
      if (run->joined_ > 0) run->outcome_ = outcome;
      if (auto it = runs_.find(key); it != runs_.end() && it->second == run) runs_.erase(it);
    }
    run->done_.close();
  }

  mutable std::mutex mu_;
  std::map<std::string, RunPtr, std::less<>> runs_;
};

}  // namespace vorsel
