/*
 * Settles which protocol a stream will carry, from either end. The dialer in select_outbound sends
 * the header with its first choice and then one further proposal per refusal, until the listener
 * echoes one. The listener in select_inbound answers the header, then meets each proposal with an
 * echo, its list or a refusal. Both return the agreed id, and a failed read or write ends the
 * negotiation at once.
 */
#include "libp2p/multistream/multistream.hpp"

#include <algorithm>

#include "libp2p/multistream/message.hpp"

namespace libp2p::multistream {

namespace {

constexpr std::string_view kList = "ls";

awaitable<Result<void>> send(ByteStream& s, std::string_view text) {
  Bytes out;
  append_message(out, text);
  co_return co_await s.write_all(out);
}

awaitable<Result<void>> expect_header(ByteStream& s) {
  auto header = co_await read_message(s);
  if (!header) co_return std::unexpected(std::move(header).error());
  if (*header != kProtocolId)
    co_return fail(Errc::protocol_violation, "multistream header mismatch: " + *header);
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<std::string>> select_outbound(ByteStream& s, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return fail(Errc::invalid_input, "no protocols to propose");

  // Header and first proposal leave together: saves a round trip, and peers rely on it.
  Bytes first;
  append_message(first, kProtocolId);
  append_message(first, protocols.front());
  if (auto w = co_await s.write_all(first); !w) co_return std::unexpected(std::move(w).error());
  if (auto h = co_await expect_header(s); !h) co_return std::unexpected(std::move(h).error());

  for (size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header, so round 0 only reads its answer.
    if (i > 0) {
      if (auto w = co_await send(s, protocols[i]); !w) co_return std::unexpected(std::move(w).error());
    }
    auto answer = co_await read_message(s);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if (*answer == protocols[i]) co_return *answer;
    // Only a plain refusal moves on to the next proposal; any other text means the two sides are
    // out of step.
    if (*answer != kNotAvailable)
      co_return fail(Errc::protocol_violation, "unexpected multistream answer: " + *answer);
  }
  co_return fail(Errc::unsupported, "no common protocol");
}

awaitable<Result<std::string>> select_inbound(ByteStream& s, std::span<const std::string> supported) {
  // The dialer's first proposal may already be waiting behind its header; read_message leaves it
  // in the stream for the loop below.
  if (auto h = co_await expect_header(s); !h) co_return std::unexpected(std::move(h).error());
  if (auto w = co_await send(s, kProtocolId); !w) co_return std::unexpected(std::move(w).error());

  // Refusals and list requests keep the loop going; it is left on a match or a stream error.
  for (;;) {
    auto proposal = co_await read_message(s);
    if (!proposal) co_return std::unexpected(std::move(proposal).error());
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      if (auto w = co_await send(s, *proposal); !w) co_return std::unexpected(std::move(w).error());
      co_return *proposal;
    }
    if (*proposal == kList) {
      // The answer is one message whose text is the framed protocol ids one after another.
      Bytes list;
      for (const auto& p : supported) append_message(list, p);
      Bytes out;
      // With "/a" as the only protocol, list holds 3, "/a\n", which is 4 bytes, and out becomes 5,
      // 3, "/a\n", '\n'.
      append_message(out, as_string(list));
      if (auto w = co_await s.write_all(out); !w) co_return std::unexpected(std::move(w).error());
      continue;
    }
    if (auto w = co_await send(s, kNotAvailable); !w) co_return std::unexpected(std::move(w).error());
  }
}

}  // namespace libp2p::multistream
