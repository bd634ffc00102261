// The keys that vouch for served documents: ECDSA P-256 public keys, and the check of a
// signature with them. The system's library does the work (OpenSSL's EVP on Linux in
// public_keys_openssl.cpp; crypt32 and the CNG on Windows in public_keys_win32.cpp);
// nothing of the mathematics is written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "digest/sha256.h"

namespace korval::signature {

// Copies share the system's key objects; usable from several threads at once.
class PublicKeys {
 public:
  PublicKeys() = default;  // none: empty()

  // The keys of PEM texts of ECDSA P-256 public keys ("-----BEGIN PUBLIC KEY-----"). An
  // error names the first text, counted from 1, that is not one ("public key 2: not an
  // ECDSA P-256 key"); `out` is then left empty.
  static Error FromPem(std::span<const std::string_view> pems, PublicKeys& out);

  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }

  // Whether any of the keys verifies the DER signature (an ECDSA-Sig-Value) over the
  // message whose SHA-256 is `message_digest`. A malformed signature simply does not.
  bool Verifies(const digest::Sha256Digest& message_digest,
                std::span<const uint8_t> der_signature) const;

 private:
  struct Key;  // the system's key object

  // The key of one PEM text, or why it holds none.
  static Error ReadKey(std::string_view pem, std::shared_ptr<const Key>& out);
  static bool KeyVerifies(const Key& key, const digest::Sha256Digest& message_digest,
                          std::span<const uint8_t> der_signature);

  std::vector<std::shared_ptr<const Key>> keys_;
};

}  // namespace korval::signature
