#include "engine/src/dht/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/src/dht/env_text.hpp"
#include "libp2p/core/keys.hpp"

namespace vorsel {
namespace {

namespace fs = std::filesystem;
using libp2p::crypto::Ed25519Keypair;

// The whole file, nullopt (with errno set) when it cannot be read.
std::optional<libp2p::Bytes> read_all(const fs::path& path, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  libp2p::Bytes out;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // An identity is 68 bytes; anything far larger is not one and need not be held.
    if (out.size() + static_cast<size_t>(n) > 64 * 1024) {
      ::close(fd);
      out.assign(64 * 1024 + 1, 0);
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Creates the file owner-only and writes it whole; the OS error text on failure.
Result<void> write_new(const fs::path& path, libp2p::BytesView bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return fail(os_error_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(os_error_text(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(os_error_text(e));
  }
  return {};
}

}  // namespace

fs::path identity_path(const std::optional<std::string>& storage_dir) {
  if (auto p = env_text("NODE_KEY_PATH")) return fs::path(*p);
  if (storage_dir) return fs::path(*storage_dir) / kIdentityFileName;
  if (auto s = env_text("NODE_STORAGE")) return fs::path(*s) / kIdentityFileName;
  return fs::path(".") / kIdentityFileName;
}

libp2p::Bytes encode_identity(const Ed25519Keypair& keypair) { return keypair.private_key().encode(); }

std::optional<Ed25519Keypair> decode_identity(libp2p::BytesView bytes) {
  auto key = libp2p::PrivateKey::decode(bytes);
  if (!key || key->type != libp2p::KeyType::Ed25519 || key->data.size() != libp2p::kEd25519PrivateSize)
    return std::nullopt;
  auto seed = libp2p::BytesView(key->data).first(32);
  auto pub = libp2p::BytesView(key->data).last(32);
  auto pair = Ed25519Keypair::from_seed(seed);
  if (!std::equal(pub.begin(), pub.end(), pair.public_bytes().begin())) return std::nullopt;
  return pair;
}

Result<Ed25519Keypair> load_or_create_keypair(const std::optional<std::string>& storage_dir) {
  const fs::path path = identity_path(storage_dir);
  int error = 0;
  if (auto bytes = read_all(path, error)) {
    if (auto pair = decode_identity(*bytes)) return std::move(*pair);
    return fail("invalid identity key at " + path.string());
  }
  // Only a file that is not there is replaced by a new identity; any other read failure
  // (permissions, I/O) would lose the stored one.
  if (error != ENOENT) return fail(os_error_text(error));
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  }
  auto pair = Ed25519Keypair::generate();
  auto bytes = encode_identity(pair);
  if (auto w = write_new(path, bytes); !w) return std::unexpected(std::move(w).error());
  return pair;
}

}  // namespace vorsel
