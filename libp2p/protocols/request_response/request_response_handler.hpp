#pragma once
// Request-response on one connection: one fresh stream per exchange. The requester writes
// one request and closes its sending side, then reads one response; the responder reads
// one request, waits for the application's answer, writes it and closes. Every exchange
// is bounded by the request time-out, and at most max_concurrent_streams run at once. An
// inbound request is read only after its stream was admitted, and handed on only when the
// inbound budget has room for its response; otherwise it gets the busy response (or a reset)
// at once and nobody else hears of it. An answer the requester does not take (no byte of it
// written for response_stall_timeout) is reset and its bytes given back; so is an exchange of
// another connection when the budget's total needs room (see InboundBudget): one still
// waiting for its turn when there is one, nothing having been built for it yet, else the
// oldest. At most max_answers_per_connection answers are under way at once; later requests
// wait their turn before the application sees them, and when it comes, are answered busy if
// the connection's answers under way would pass what it may still leave unread; one whose
// requester resets its stream meanwhile ends then, unreported.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <list>
#include <functional>
#include <memory>
#include <variant>

#include "libp2p/core/connection_budget.hpp"
#include "libp2p/protocols/request_response/codec.hpp"
#include "libp2p/protocols/request_response/failure.hpp"
#include "libp2p/protocols/request_response/inbound_budget.hpp"
#include "libp2p/protocols/request_response/request_response_config.hpp"
#include "libp2p/protocols/request_response/response_channel.hpp"
#include "libp2p/swarm/connection_handler.hpp"
#include "libp2p/swarm/negotiated_stream.hpp"

namespace libp2p::request_response {

// Between the behaviour and its handlers.
template <class Req, class Resp>
struct HandlerMessages {
  struct SendRequest {  // behaviour -> handler
    OutboundRequestId id;
    Req request;
    std::chrono::steady_clock::time_point deadline;  // the request fails as timed out then
  };
  struct Received {
    InboundRequestId id;
    Req request;
    std::shared_ptr<ResponseChannel<Resp>> channel;
  };
  struct Responded {
    OutboundRequestId id;
    Resp response;
  };
  struct OutboundFailed {
    OutboundRequestId id;
    OutboundFailure error;
  };
  struct InboundFailed {
    InboundRequestId id;
    InboundFailure error;
  };
  struct Sent {
    InboundRequestId id;
  };
  using FromHandler = std::variant<Received, Responded, OutboundFailed, InboundFailed, Sent>;
};

template <class Req, class Resp>
class Handler final : public swarm::ConnectionHandler {
 public:
  using Msg = HandlerMessages<Req, Resp>;

  Handler(swarm::HandlerContextPtr ctx, CodecPtr<Req, Resp> codec, const RequestResponseConfig& config,
          std::shared_ptr<uint64_t> next_inbound_id, InboundBudgetPtr budget,
          std::shared_ptr<const std::optional<Resp>> busy_response,
          const std::shared_ptr<IpBudgets>& abandoned_per_ip = nullptr)
      : st_(std::make_shared<State>()) {
    st_->ctx = std::move(ctx);
    st_->codec = std::move(codec);
    st_->timeout = config.request_timeout;
    st_->stall_timeout = config.response_stall_timeout;
    st_->unread_after = config.answer_unread_after;
    st_->max_streams = config.max_concurrent_streams;
    st_->max_answering = config.max_answers_per_connection;
    st_->first_answering = config.first_answers_per_connection;
    st_->next_inbound_id = std::move(next_inbound_id);
    st_->budget = std::move(budget);
    st_->budget_share = st_->budget->open_connection();
    st_->budget_share->reclaim_one = [w = std::weak_ptr<State>(st_)] {
      auto st = w.lock();
      return st && st->reclaim_one();
    };
    st_->budget_share->leaves_answers_unread = [w = std::weak_ptr<State>(st_)] {
      auto st = w.lock();
      return st && st->leaves_answers_unread();
    };
    st_->budget_share->holding_since = [w = std::weak_ptr<State>(st_)] {
      auto st = w.lock();
      return st ? st->holding_since() : Clock::now();
    };
    st_->busy_response = std::move(busy_response);
    st_->abandoned = ConnectionBudget(
        config.abandoned_responses,
        abandoned_per_ip ? abandoned_per_ip->open(st_->ctx->endpoint().remote_addr) : IpBudgets::Lease{});
    for (const auto& p : config.protocols) {
      if (p.support != ProtocolSupport::Outbound) st_->inbound_protocols.push_back(p.id);
      if (p.support != ProtocolSupport::Inbound) st_->outbound_protocols.push_back(p.id);
    }
  }
  ~Handler() override { on_connection_closed(); }

  std::vector<std::string> inbound_protocols() const override { return st_->inbound_protocols; }

  void on_inbound_stream(swarm::NegotiatedStream stream) override {
    if (st_->closed) return;
    // Over the limit the stream is refused; the requester sees it end without an answer.
    if (st_->active >= st_->max_streams) {
      stream.stream->reset();
      return;
    }
    InboundRequestId id{(*st_->next_inbound_id)++};
    st_->begin();
    boost::asio::co_spawn(st_->ctx->executor(), inbound(st_, std::move(stream), id), boost::asio::detached);
  }

  void on_behaviour_event(std::any event) override {
    auto* req = std::any_cast<typename Msg::SendRequest>(&event);
    if (!req || st_->closed) return;
    // The deadline runs while the request waits for a free stream, too.
    OutboundRequestId id = req->id;
    auto ex = start_exchange(
        st_, [id] { return typename Msg::FromHandler(typename Msg::OutboundFailed{id, OutboundFailure::timeout()}); },
        req->deadline);
    st_->queued.push_back({std::move(*req), std::move(ex)});
    st_->start_queued();
  }

  bool keep_alive() const override { return st_->active > 0 || !st_->queued.empty(); }

  void on_connection_closed() override {
    if (st_->closed) return;
    st_->closed = true;
    st_->abandoned.release_ip();
    for (auto& q : st_->queued) q.exchange->timer.cancel();
    st_->queued.clear();
    for (auto& w : st_->slots)
      if (auto s = w.lock()) {
        s->closed = true;
        s->wake();
      }
    st_->slots.clear();
    for (auto& w : st_->waiting_turn)
      if (auto e = w.lock(); e && e->turn) e->turn->cancel();
    st_->waiting_turn.clear();
  }

 private:
  // One exchange's deadline. Whatever finishes first (the exchange, or the timer) reports;
  // the other stays silent.
  using Clock = std::chrono::steady_clock;
  struct Exchange {
    explicit Exchange(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    Clock::time_point accepted = Clock::now();
    Clock::time_point deadline;
    std::function<typename Msg::FromHandler()> on_expiry;
    ByteStream* stream = nullptr;  // while the coroutine holds it
    std::shared_ptr<ResponseSlot<Resp>> slot;
    std::optional<InboundRequestId> inbound_id;
    std::optional<InboundBudget::Reservation> reservation;
    // While the answer is written: the stall time-out counts from the last byte that went out.
    bool writing = false;
    Clock::time_point last_progress;
    bool finished = false;
    bool silent = false;  // a refused request: its end is reported to nobody
    bool answering = false;  // counted among the connection's answers under way
    std::unique_ptr<boost::asio::steady_timer> turn;  // while it waits for its turn to be answered
  };
  using ExchangePtr = std::shared_ptr<Exchange>;

  // The answer's bytes go out in pieces so that the exchange sees whether the requester
  // takes them.
  class WatchedStream final : public ByteStream {
   public:
    WatchedStream(ByteStream& inner, Exchange& ex) : inner_(inner), ex_(ex) {}
    awaitable<Result<size_t>> read_some(MutableBytesView buf) override { return inner_.read_some(buf); }
    awaitable<Result<void>> write_all(BytesView data) override {
      constexpr size_t kPiece = 64 * 1024;
      while (!data.empty()) {
        const size_t n = std::min(kPiece, data.size());
        if (auto r = co_await inner_.write_all(data.subspan(0, n)); !r) co_return r;
        ex_.last_progress = Clock::now();
        data = data.subspan(n);
      }
      co_return Result<void>{};
    }
    awaitable<Result<void>> close_write() override { return inner_.close_write(); }
    void reset() override { inner_.reset(); }

   private:
    ByteStream& inner_;
    Exchange& ex_;
  };

  struct State : std::enable_shared_from_this<State> {
    swarm::HandlerContextPtr ctx;
    CodecPtr<Req, Resp> codec;
    std::chrono::milliseconds timeout{};
    std::chrono::milliseconds stall_timeout{};
    std::chrono::milliseconds unread_after{};
    size_t max_streams = 0;
    size_t max_answering = 0;  // 0: no limit
    size_t first_answering = 0;  // 0: max_answering from the start
    size_t answering = 0;
    // Answers the peer left unread on this connection (those it took: budget_share).
    uint64_t left_unread = 0;
    // Accepted requests waiting for a turn to be answered, oldest first.
    std::list<std::weak_ptr<Exchange>> waiting_turn;
    std::shared_ptr<uint64_t> next_inbound_id;
    InboundBudgetPtr budget;
    std::shared_ptr<InboundBudget::ConnectionShare> budget_share;
    std::shared_ptr<const std::optional<Resp>> busy_response;
    ConnectionBudget abandoned;  // answers the peer may still leave unread
    std::vector<std::string> inbound_protocols, outbound_protocols;
    size_t active = 0;
    struct Queued {
      typename Msg::SendRequest request;
      ExchangePtr exchange;
    };
    // Lists, not deques: an empty deque still holds a block, and most connections queue nothing.
    std::list<Queued> queued;
    std::vector<std::weak_ptr<ResponseSlot<Resp>>> slots;
    // Inbound exchanges holding budget bytes, oldest first.
    std::list<std::weak_ptr<Exchange>> holding;
    bool closed = false;

    // Ends an exchange that holds budget bytes (its stream is reset, the application's channel
    // closes) and gives the bytes back now: the one waiting longest for its turn, else the
    // oldest.
    bool reclaim_one() {
      auto held = [](const std::weak_ptr<Exchange>& w) {
        auto e = w.lock();
        return e && !e->finished && e->reservation ? e : nullptr;
      };
      ExchangePtr e;
      for (const auto& w : waiting_turn)
        if ((e = held(w))) break;
      while (!e && !holding.empty()) {
        e = held(holding.front());
        holding.pop_front();
      }
      if (!e) return false;
      const InboundRequestId id = *e->inbound_id;
      abort(e, typename Msg::FromHandler(typename Msg::InboundFailed{
                   id, InboundFailure::io_error(IoError::kind_only(IoErrorKind::ConnectionReset))}));
      return true;
    }
    // When the oldest exchange still holding budget bytes was accepted (now: none).
    Clock::time_point holding_since() const {
      for (const auto& w : holding)
        if (auto e = w.lock(); e && !e->finished && e->reservation) return e->accepted;
      return Clock::now();
    }
    // Whether an answer has had no byte taken for unread_after.
    bool leaves_answers_unread() const {
      const auto since = Clock::now() - unread_after;
      for (const auto& w : holding)
        if (auto e = w.lock(); e && !e->finished && e->writing && e->last_progress <= since) return true;
      return false;
    }
    void abort(const ExchangePtr& e, typename Msg::FromHandler event) {
      if (e->stream) e->stream->reset();
      if (e->turn) e->turn->cancel();
      if (e->slot) {
        e->slot->closed = true;
        e->slot->wake();
      }
      e->reservation.reset();
      finish(e, std::move(event));
      drop_finished_queued();
    }

    void begin() {
      if (active++ == 0) ctx->keep_alive_changed();
    }
    // Whether another answer may be under way now: up to max_answering, and on a connection
    // that is to show first that its peer reads, up to first_answering plus one for each
    // answer taken and less one for each left unread (one at least).
    bool may_answer() const {
      if (max_answering == 0) return true;
      uint64_t limit = max_answering;
      if (first_answering > 0) {
        const uint64_t earned = first_answering + budget_share->answers_taken;
        limit = std::clamp<uint64_t>(earned > left_unread ? earned - left_unread : 0, 1, max_answering);
      }
      return answering < limit;
    }
    // An answer ended: the requests waiting longest take the freed turns.
    void end_answer(Exchange& e) {
      if (!e.answering) return;
      e.answering = false;
      --answering;
      while (!closed && may_answer() && !waiting_turn.empty()) {
        auto next = waiting_turn.front().lock();
        waiting_turn.pop_front();
        if (!next || next->finished) continue;
        next->answering = true;
        ++answering;
        next->turn->cancel();
      }
    }
    void end() {
      if (--active == 0 && !closed) ctx->keep_alive_changed();
      start_queued();
    }
    void start_queued() {
      drop_finished_queued();
      while (!closed && !queued.empty() && active < max_streams) {
        auto q = std::move(queued.front());
        queued.pop_front();
        begin();
        boost::asio::co_spawn(ctx->executor(),
                              outbound(this->shared_from_this(), std::move(q.request), std::move(q.exchange)),
                              boost::asio::detached);
      }
    }
    // Requests that timed out while waiting for a stream.
    void drop_finished_queued() {
      const bool had = !queued.empty();
      std::erase_if(queued, [](const Queued& q) { return q.exchange->finished; });
      if (had && queued.empty() && active == 0 && !closed) ctx->keep_alive_changed();
    }
    // Reports once per exchange, and never after the connection is gone: the behaviour
    // reports those exchanges itself.
    void finish(const ExchangePtr& ex, typename Msg::FromHandler event) {
      if (ex->finished) return;
      ex->finished = true;
      ex->timer.cancel();
      if (!closed && !ex->silent) ctx->emit(std::move(event));
    }
  };
  using StatePtr = std::shared_ptr<State>;

  template <class OnExpiry>
  static ExchangePtr start_exchange(const StatePtr& st, OnExpiry on_expiry,
                                    std::optional<Clock::time_point> deadline = std::nullopt) {
    auto ex = std::make_shared<Exchange>(st->ctx->executor());
    ex->deadline = deadline ? *deadline : Clock::now() + st->timeout;
    ex->on_expiry = std::move(on_expiry);
    arm(st, ex, ex->deadline);
    return ex;
  }

  // The exchange ends at its deadline, or earlier while its answer is written and no byte
  // went out for the stall time-out.
  static void arm(const StatePtr& st, const ExchangePtr& ex, Clock::time_point at) {
    ex->timer.expires_at(at);
    ex->timer.async_wait([st, w = std::weak_ptr<Exchange>(ex)](const boost::system::error_code& ec) {
      auto e = w.lock();
      if (ec || !e || e->finished) return;
      const auto now = Clock::now();
      if (now < e->deadline && e->writing && st->stall_timeout.count() > 0) {
        const auto next = std::min(e->deadline, e->last_progress + st->stall_timeout);
        if (next > now) {
          arm(st, e, next);
          return;
        }
      }
      st->abort(e, e->on_expiry());
    });
  }

  static void start_writing(const StatePtr& st, const ExchangePtr& ex) {
    ex->writing = true;
    ex->last_progress = Clock::now();
    if (st->stall_timeout.count() > 0) arm(st, ex, std::min(ex->deadline, ex->last_progress + st->stall_timeout));
  }

  // Returns once `ex` may be answered, or once it has ended (finished, or the connection gone).
  static awaitable<void> take_turn(const StatePtr& st, const ExchangePtr& ex) {
    if (st->may_answer()) {
      ex->answering = true;
      ++st->answering;
      co_return;
    }
    ex->turn = std::make_unique<boost::asio::steady_timer>(st->ctx->executor());
    ex->turn->expires_at(boost::asio::steady_timer::time_point::max());
    st->waiting_turn.push_back(ex);
    while (!ex->answering && !ex->finished && !st->closed)
      co_await ex->turn->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  static awaitable<void> inbound(StatePtr st, swarm::NegotiatedStream ns, InboundRequestId id) {
    auto ex = start_exchange(st, [id] { return typename Msg::FromHandler(typename Msg::InboundFailed{id, InboundFailure::timeout()}); });
    ex->stream = ns.stream.get();
    ex->inbound_id = id;
    auto fail_io = [&](const IoError& e) {
      ns.stream->reset();
      st->finish(ex, typename Msg::InboundFailed{id, InboundFailure::io_error(e)});
    };

    auto req = co_await st->codec->read_request(ns.protocol, *ns.stream);
    const bool leaves_answers = !st->abandoned.has(1);
    if (req && !ex->finished && !st->closed && !leaves_answers) {
      ex->reservation = st->budget->try_reserve(st->budget_share);
      if (ex->reservation) {
        st->holding.push_back(ex);
        give_up_on_remote_reset(st, ex, *ns.stream);
      }
    }
    if (!ex->finished && !st->closed) {
      if (!req) {
        fail_io(req.error());
      } else if (!ex->reservation) {
        ex->silent = true;
        co_await refuse(st, ns);
        st->finish(ex, typename Msg::InboundFailed{id, InboundFailure::response_omission()});
      } else if (co_await take_turn(st, ex); ex->finished || st->closed) {
        // ended while it waited: reported by whoever ended it
      } else if (!st->abandoned.has(static_cast<double>(st->answering))) {
        // Its answers under way, this one included, may all be left unread as well: past
        // what the connection may still leave unread, nothing is built for it.
        ex->silent = true;
        co_await refuse(st, ns);
        st->finish(ex, typename Msg::InboundFailed{id, InboundFailure::response_omission()});
      } else {
        auto slot = std::make_shared<ResponseSlot<Resp>>(st->ctx->executor());
        slot->wakeup.expires_at(boost::asio::steady_timer::time_point::max());
        ex->slot = slot;
        st->slots.push_back(slot);
        std::erase_if(st->slots, [](const auto& w) { return w.expired(); });
        auto channel = std::make_shared<ResponseChannel<Resp>>(id, st->ctx->peer(), slot);
        st->ctx->emit(typename Msg::FromHandler(typename Msg::Received{id, std::move(*req), std::move(channel)}));
        while (!slot->response && !slot->dropped && !slot->closed)
          co_await slot->wakeup.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        slot->closed = true;
        if (!ex->finished && !st->closed) {
          if (!slot->response) {
            ns.stream->reset();
            st->finish(ex, typename Msg::InboundFailed{id, InboundFailure::response_omission()});
          } else {
            start_writing(st, ex);
            WatchedStream watched(*ns.stream, *ex);
            auto w = co_await st->codec->write_response(ns.protocol, watched, std::move(*slot->response));
            if (!w) {
              st->abandoned.charge(1);
              ++st->left_unread;
            }
            if (!ex->finished && !st->closed) {
              if (!w) {
                fail_io(w.error());
              } else if (auto c = co_await ns.stream->close_write(); !c) {
                if (!ex->finished && !st->closed) fail_io(IoError::from_stream_error(c.error()));
              } else {
                ++st->budget_share->answers_taken;
                st->finish(ex, typename Msg::Sent{id});
              }
            }
          }
        }
      }
    }
    ex->stream = nullptr;
    ex->reservation.reset();
    ex->finished = true;
    ex->timer.cancel();
    std::erase_if(st->holding, [](const auto& w) {
      auto e = w.lock();
      return !e || e->finished;
    });
    std::erase_if(st->waiting_turn, [](const auto& w) {
      auto e = w.lock();
      return !e || e->finished;
    });
    st->end_answer(*ex);
    st->end();
  }

  // A requester that resets its stream while its request waits for a turn no longer wants the
  // answer: the exchange ends then and gives its budget bytes back, and as the application
  // never saw the request, nobody hears of it (like a refused one). Once the application has
  // it, the answer's write finds the reset.
  static void give_up_on_remote_reset(const StatePtr& st, const ExchangePtr& ex, ByteStream& stream) {
    swarm::watch_remote_reset(stream, [strand = st->ctx->executor(), ws = std::weak_ptr<State>(st),
                                       we = std::weak_ptr<Exchange>(ex)] {
      boost::asio::post(strand, [ws, we] {
        auto st = ws.lock();
        auto e = we.lock();
        if (!st || !e || st->closed || e->finished || e->slot || e->writing) return;
        e->silent = true;
        st->abort(e, typename Msg::FromHandler(typename Msg::InboundFailed{
                         *e->inbound_id, InboundFailure::io_error(IoError::kind_only(IoErrorKind::ConnectionReset))}));
      });
    });
  }

  // Answers a request over budget with the protocol's busy response (a few bytes, bounded by
  // the exchange's time-out like any answer), or resets its stream.
  static awaitable<void> refuse(const StatePtr& st, swarm::NegotiatedStream& ns) {
    if (!*st->busy_response) {
      ns.stream->reset();
      co_return;
    }
    bool written = bool(co_await st->codec->write_response(ns.protocol, *ns.stream, **st->busy_response));
    if (written) written = bool(co_await ns.stream->close_write());
    if (!written) ns.stream->reset();
  }

  static awaitable<void> outbound(StatePtr st, typename Msg::SendRequest req, ExchangePtr ex) {
    OutboundRequestId id = req.id;
    auto failed = [&](OutboundFailure f) { st->finish(ex, typename Msg::OutboundFailed{id, std::move(f)}); };

    auto ns = co_await st->ctx->open_stream(st->outbound_protocols);
    if (!ns) {
      if (ns.error().is(Errc::unsupported)) failed(OutboundFailure::unsupported_protocols());
      else if (!ns.error().is(Errc::closed)) failed(OutboundFailure::io_error(IoError::from_stream_error(ns.error())));
      // a closed connection is reported by the behaviour
    } else if (!ex->finished && !st->closed) {
      ByteStream& s = *ns->stream;
      ex->stream = &s;
      auto run = [&]() -> awaitable<IoResult<Resp>> {
        auto w = co_await st->codec->write_request(ns->protocol, s, std::move(req.request));
        if (!w) co_return std::unexpected(w.error());
        if (auto c = co_await s.close_write(); !c) co_return std::unexpected(IoError::from_stream_error(c.error()));
        co_return co_await st->codec->read_response(ns->protocol, s);
      };
      auto resp = co_await run();
      if (!ex->finished && !st->closed) {
        if (!resp) {
          s.reset();
          // With one protocol proposed, a refusal surfaces at the first read.
          if (resp.error().kind() == IoErrorKind::Unsupported) failed(OutboundFailure::unsupported_protocols());
          else failed(OutboundFailure::io_error(resp.error()));
        } else {
          st->finish(ex, typename Msg::Responded{id, std::move(*resp)});
        }
      }
      ex->stream = nullptr;
    }
    ex->finished = true;
    ex->timer.cancel();
    st->end();
  }

  StatePtr st_;
};

}  // namespace libp2p::request_response
