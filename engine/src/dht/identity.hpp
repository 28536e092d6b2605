#pragma once
// The node's persistent identity: one Ed25519 key pair in the 68-byte identity file
// (libp2p protobuf private-key encoding), created on first use, owner-only.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/crypto/ed25519.hpp"

namespace vorsel {

inline constexpr const char* kIdentityFileName = "identity.key";

// Where the identity file is: NODE_KEY_PATH (even empty), else the storage directory,
// else NODE_STORAGE, else the working directory; "identity.key" in the directories.
std::filesystem::path identity_path(const std::optional<std::string>& storage_dir);

// The 68-byte form, and its reader: Ed25519, 64 data bytes whose second half is the public
// key of the first.
libp2p::Bytes encode_identity(const libp2p::crypto::Ed25519Keypair& keypair);
std::optional<libp2p::crypto::Ed25519Keypair> decode_identity(libp2p::BytesView bytes);

// Reads the identity file, or creates it when it does not exist. An existing file that
// does not decode fails with "invalid identity key at {path}"; one that cannot be read
// fails with the read error's text and is never replaced.
Result<libp2p::crypto::Ed25519Keypair> load_or_create_keypair(const std::optional<std::string>& storage_dir);

}  // namespace vorsel
