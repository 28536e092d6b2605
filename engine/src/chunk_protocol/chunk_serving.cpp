/*
 * Turns an inbound chunk request into a response read from disk and hands it to the behaviour. The
 * id is checked before it becomes part of a path, then the file is read whole, and a failure on
 * the way becomes a response with found false and a reason. The bytes are moved, not copied, from
 * the read buffer into the response and on to send_response.
 */
#include "engine/src/chunk_protocol/chunk_serving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/log.hpp"

namespace vorsel {
namespace {

// Hex digits alone leave no room for a slash or a dot, so an id that passes names an entry
// directly inside the chunks folder. Upper case passes too and is kept as sent when the file name
// is built.
bool is_chunk_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The whole file, or the operating system's text for why not (never the path: the text
// goes to the requesting peer). The bytes are read straight into the buffer that the answer
// then carries to the wire: it is sized from the file's length, and grows only if the file
// grew meanwhile.
std::expected<libp2p::Bytes, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  // One byte more than the length, so the end of the file is seen without a second buffer.
  libp2p::Bytes out(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  std::size_t filled = 0;
  for (;;) {
    // A read into zero free bytes would return 0 and look like the end of the file. For an
    // unchanged 100-byte file the buffer holds 101: once 100 are read, one byte is still free and
    // the next read returns 0.
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the unused tail, so an empty file gives empty data.
  out.resize(filled);
  return out;
}

ChunkResponse not_found(std::string reason) {
  ChunkResponse r;
  r.found = false;
  r.error = std::move(reason);
  return r;
}

}  // namespace

ChunkResponse serve_chunk_request(const std::optional<std::filesystem::path>& chunks_dir,
                                  const libp2p::PeerId& peer, const ChunkRequest& request) {
  const std::string id = log::escape(request.chunk_id);
  const std::string who = peer.to_string();
  log::info(log::kDht, "[dht] chunk request from " + who + " for " + id);

  if (!chunks_dir) return not_found("no chunks directory");

  bool exists = false;
  std::filesystem::path path;
  if (is_chunk_id(request.chunk_id)) {
    path = *chunks_dir / (request.chunk_id + ".bin");
    std::error_code ec;
    // With ec a failed lookup does not throw; it counts as not found.
    exists = std::filesystem::exists(path, ec) && !ec;
  }
  if (!exists) {
    log::debug(log::kDht, "[dht] chunk " + id + " not found locally");
    return not_found("chunk not found");
  }

  // The file can disappear after the check above; that then shows as a read error, not as chunk
  // not found.
  auto bytes = read_whole_file(path);
  if (!bytes) {
    log::warn(log::kDht, "[dht] chunk " + id + " read error: " + bytes.error());
    return not_found("read error: " + bytes.error());
  }
  log::info(log::kDht, "[dht] serving chunk " + id + " to " + who + " (" + std::to_string(bytes->size()) + " bytes)");
  ChunkResponse r;
  r.found = true;
  r.data = std::move(*bytes);
  return r;
}

void answer_chunk_request(ChunkBehaviour& behaviour, ChunkInboundRequest& request,
                          const std::optional<std::filesystem::path>& chunks_dir) {
  ChunkResponse response = serve_chunk_request(chunks_dir, request.peer, request.request);
  if (!request.channel) return log_chunk_response_not_sent(request.peer, response);
  // A refused response comes back as the return value, so it can still be logged although it was
  // moved into the call.
  if (auto refused = behaviour.send_response(*request.channel, std::move(response)))
    log_chunk_response_not_sent(request.peer, *refused);
}

void log_chunk_response_sent(const libp2p::PeerId& peer) {
  log::debug(log::kDht, "[dht] chunk response sent to " + peer.to_string());
}

void log_inbound_chunk_failure(const libp2p::PeerId& peer, const libp2p::request_response::InboundFailure& failure) {
  log::debug(log::kDht, "[dht] inbound chunk request from " + peer.to_string() + " failed: " + failure.debug());
}

void log_chunk_response_not_sent(const libp2p::PeerId& peer, const ChunkResponse& response) {
  log::warn(log::kDht, "[dht] failed to send chunk response to " + peer.to_string() + ": " +
                           chunk_response_debug(response, kLoggedResponseDataBytes));
}

}  // namespace vorsel
