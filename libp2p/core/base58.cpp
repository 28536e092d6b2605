/*
 * Converts between base 256 and base 58 by long arithmetic: for each input digit, the number held
 * so far is multiplied by the old base and the digit added as a carry. The result grows least
 * significant digit first and is reversed at the end. Leading zeros have no weight in the number,
 * so both directions count them apart and put them back.
 */
#include "libp2p/core/base58.hpp"

#include <array>

namespace libp2p::base58 {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> make_index() {
  std::array<int8_t, 256> idx{};
  for (auto& v : idx) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) idx[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return idx;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string encode(BytesView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;

  // Base-58 digits, least significant first. log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((data.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    for (auto& d : digits) {
      // Bytes 01 00 leave digits [1], then 256 splits into 24 with carry 4, giving [24, 4], which
      // reverses to "5R".
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Result<Bytes> decode(std::string_view text) {
  if (text.empty()) return fail(Errc::invalid_input, "empty base58 text");
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  // Base-256 bytes, least significant first. log(58)/log(256) < 0.74.
  Bytes bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte above 0x7f would otherwise index below the
    // table.
    const int8_t v = kIndex[static_cast<uint8_t>(text[i])];
    if (v < 0) return fail(Errc::invalid_input, "invalid base58 character");
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }

  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace libp2p::base58
