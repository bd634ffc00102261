// The publisher's signing key: an ECDSA P-256 private key read from a PEM file, and
// signatures made with it through OpenSSL's EVP. Built where OpenSSL is (the publishing
// tool's systems), never on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "digest/sha256.h"

namespace korval::signature {

class PrivateKey {
 public:
  PrivateKey();
  ~PrivateKey();
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;

  // Reads a PEM private key (SEC1 "EC PRIVATE KEY" or PKCS#8 "PRIVATE KEY") of ECDSA
  // P-256; a key with a pass phrase is refused. An error names the path and what is
  // wrong, never a byte of the file.
  static Error Load(const std::string& pem_path, PrivateKey& out);

  // The DER ECDSA-Sig-Value over the message whose SHA-256 is `message_digest`, as
  // `openssl dgst -sha256 -sign` writes it. Fails only without a key or when OpenSSL does.
  Error Sign(const digest::Sha256Digest& message_digest, std::vector<uint8_t>& der) const;

 private:
  struct Key;  // OpenSSL's key object, freed by OpenSSL
  std::unique_ptr<Key> key_;
};

}  // namespace korval::signature
