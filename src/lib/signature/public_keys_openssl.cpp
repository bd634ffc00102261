// Verification through OpenSSL's EVP.
#include <openssl/err.h>

#include "signature/openssl_key.h"
#include "signature/public_keys.h"

namespace korval::signature {

// OpenSSL keeps its own count of references; the key is only read after it is made.
struct PublicKeys::Key {
  PkeyPointer key;
};

Error PublicKeys::ReadKey(std::string_view pem, std::shared_ptr<const Key>& out) {
  PkeyPointer key = ReadPemKey(pem, false);
  if (!key) return Error("not a PEM public key");
  if (!IsP256Key(key.get())) return Error("not an ECDSA P-256 key");
  out = std::make_shared<const Key>(Key{std::move(key)});
  return Error();
}

bool PublicKeys::KeyVerifies(const Key& key, const digest::Sha256Digest& message_digest,
                             std::span<const uint8_t> der_signature) {
  // A context per check: contexts are not shared between threads, keys are.
  const PkeyContextPointer context = Sha256Context(key.key.get(), EVP_PKEY_verify_init);
  const bool verified = context != nullptr &&
                        EVP_PKEY_verify(context.get(), der_signature.data(), der_signature.size(),
                                        message_digest.data(), message_digest.size()) == 1;
  ERR_clear_error();
  return verified;
}

}  // namespace korval::signature
