#pragma once
// OpenSSL algorithm objects fetched once per process. Under OpenSSL 3 every EVP_sha256() or
// EVP_chacha20_poly1305() use looks the algorithm up by name again, which costs more than
// hashing a handshake message; these are looked up on first use and kept.

typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;

namespace libp2p::crypto {

const EVP_MD* sha256_algorithm();
const EVP_CIPHER* chacha20_poly1305_algorithm();

}  // namespace libp2p::crypto
