#include "libp2p/multistream/lazy_select.hpp"

#include <optional>

#include "libp2p/multistream/message.hpp"
#include "libp2p/multistream/multistream.hpp"

namespace libp2p::multistream {

namespace {

// Checks the listener's side of the negotiation before the first read goes through.
class LazilySelectedStream final : public ByteStream {
 public:
  LazilySelectedStream(ByteStreamPtr inner, std::string protocol)
      : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (!checked_) {
      reading_ = true;
      failure_ = co_await confirm();
      reading_ = false;
      checked_ = true;
    }
    // A failed check stays failed: the bytes behind it belong to no protocol.
    if (failure_) co_return std::unexpected(*failure_);
    co_return co_await inner_->read_some(buf);
  }
  awaitable<Result<void>> write_all(BytesView data) override { co_return co_await explained(co_await inner_->write_all(data)); }
  awaitable<Result<void>> write_parts(std::span<const BytesView> parts) override {
    co_return co_await explained(co_await inner_->write_parts(parts));
  }
  awaitable<Result<void>> close_write() override { co_return co_await explained(co_await inner_->close_write()); }
  void reset() override { inner_->reset(); }

 private:
  // A listener that refuses the protocol resets the stream once it has read what followed the
  // proposal, so a write may fail before anything was read: the refusal, when the listener's
  // answer is already in, says why better than the reset.
  awaitable<Result<void>> explained(Result<void> written) {
    if (written || checked_ || reading_) co_return written;
    failure_ = co_await confirm();
    checked_ = true;
    if (failure_ && failure_->is(Errc::unsupported)) co_return std::unexpected(*failure_);
    co_return written;
  }

  // The error the negotiation ended in, or nothing when the listener took the protocol.
  awaitable<std::optional<Error>> confirm() {
    auto header = co_await read_message(*inner_);
    if (!header) co_return std::move(header).error().context("negotiating a stream protocol");
    if (*header != kProtocolId)
      co_return Error(Errc::protocol_violation, "multistream header mismatch: " + *header);
    auto answer = co_await read_message(*inner_);
    if (!answer) co_return std::move(answer).error().context("negotiating a stream protocol");
    if (*answer == protocol_) co_return std::nullopt;
    if (*answer == kNotAvailable) co_return Error(Errc::unsupported, "protocol refused: " + protocol_);
    co_return Error(Errc::protocol_violation, "unexpected multistream answer: " + *answer);
  }

  ByteStreamPtr inner_;
  std::string protocol_;
  bool checked_ = false;
  bool reading_ = false;
  std::optional<Error> failure_;
};

}  // namespace

awaitable<Result<ByteStreamPtr>> select_outbound_lazily(ByteStreamPtr inner, std::string protocol) {
  Bytes proposal;
  append_message(proposal, kProtocolId);
  append_message(proposal, protocol);
  if (auto w = co_await inner->write_all(proposal); !w) co_return std::unexpected(std::move(w).error());
  co_return std::make_unique<LazilySelectedStream>(std::move(inner), std::move(protocol));
}

}  // namespace libp2p::multistream
