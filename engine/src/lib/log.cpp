/*
 * Holds one process-wide sink behind a mutex and mirrors its level in an atomic, so a disabled
 * line costs one load and no lock. write tests the level, copies the shared pointer under the lock
 * and calls the sink after releasing it. escape stands apart: write does not call it, so peer text
 * has to go through it beforehand.
 */
#include "engine/src/lib/log.hpp"

#include <atomic>
#include <string>
#include <memory>
#include <mutex>

namespace vorsel::log {
namespace {

struct Installed {
  Sink sink;
  Level max_level;
};

std::mutex g_mutex;
std::shared_ptr<const Installed> g_logger;   // guarded by g_mutex
std::atomic<int> g_max_level{0};             // 0: nothing installed, nothing written

std::shared_ptr<const Installed> current() {
  std::lock_guard lock(g_mutex);
  return g_logger;
}

}  // namespace

bool install(Sink sink, Level max_level) {
  std::lock_guard lock(g_mutex);
  if (g_logger) return false;
  g_logger = std::make_shared<const Installed>(Installed{std::move(sink), max_level});
  g_max_level.store(static_cast<int>(max_level));
  return true;
}

bool installed() {
  std::lock_guard lock(g_mutex);
  return g_logger != nullptr;
}

void reset_for_tests() {
  std::lock_guard lock(g_mutex);
  g_logger.reset();
  g_max_level.store(0);
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // The copy keeps the sink alive if a reset comes meanwhile. As no lock is held, the sink may log
  // in turn, but several threads can be inside it at once.
  if (auto logger = current()) logger->sink(level, target, message);
}

std::string escape(std::string_view untrusted) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view kept = untrusted;
  if (kept.size() > kMaxPeerTextBytes) {
    // If the byte at 256 continues a character, the cut moves back to where that character starts
    // and leaves it out whole.
    std::size_t cut = kMaxPeerTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept = kept.substr(0, cut);
  }
  std::string out;
  out.reserve(kept.size() + 24);
  for (unsigned char c : kept) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped too, so a backslash and n in the text cannot pass for a newline.
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (kept.size() < untrusted.size()) out += "\xe2\x80\xa6(" + std::to_string(untrusted.size()) + " bytes)";
  return out;
}

}  // namespace vorsel::log
