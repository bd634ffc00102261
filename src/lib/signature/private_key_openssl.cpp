// The signing key through OpenSSL's EVP.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "platform/platform.h"
#include "signature/openssl_key.h"
#include "signature/private_key.h"

namespace korval::signature {
namespace {

// Far more than any PEM private key of P-256 (about 250 bytes).
constexpr size_t kMaxKeyFileBytes = 64 << 10;

// The file's text, wiped from memory when it goes.
struct WipedText {
  std::string text;
  // The destructor's body runs before the string frees its buffer, so the bytes are still there to
  // overwrite.
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

struct PrivateKey::Key {
  PkeyPointer key;
};

// These are defaulted here, where Key is complete, because unique_ptr needs the full type to
// delete it.
PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

Error PrivateKey::Load(const std::string& pem_path, PrivateKey& out) {
  // Declared before the read so that every return below, errors included, wipes the text.
  WipedText file;
  if (Error err = platform::ReadSmallFile(pem_path, kMaxKeyFileBytes, file.text)) return err;
  if (file.text.size() > kMaxKeyFileBytes) {
    return Error(fmt::format("the key {} is too large to be a PEM private key", pem_path));
  }
  // The word stands in the PKCS#8 header and in the Proc-Type line of the older form. Looking for
  // it first gives its own error, as ReadPemKey returns null for a protected key and for a
  // malformed one alike.
  if (file.text.find("ENCRYPTED") != std::string::npos) {
    return Error(fmt::format("the key {} is protected by a pass phrase", pem_path));
  }
  PkeyPointer key = ReadPemKey(file.text, true);
  if (!key) return Error(fmt::format("the key {} is not a PEM private key", pem_path));
  if (!IsP256Key(key.get())) {
    return Error(fmt::format("the key {} is not an ECDSA P-256 key", pem_path));
  }
  // `out` changes only after all the checks, so a failed load keeps the key it had.
  out.key_ = std::make_unique<Key>(Key{std::move(key)});
  return Error();
}

Error PrivateKey::Sign(const digest::Sha256Digest& message_digest,
                       std::vector<uint8_t>& der) const {
  const PkeyContextPointer context =
      key_ ? Sha256Context(key_->key.get(), EVP_PKEY_sign_init) : nullptr;
  size_t size = 0;
  // The first call, without a buffer, gives the largest size the signature can have.
  bool signed_ok =
      context != nullptr && EVP_PKEY_sign(context.get(), nullptr, &size, message_digest.data(),
                                          message_digest.size()) == 1;
  if (signed_ok) {
    der.resize(size);
    signed_ok = EVP_PKEY_sign(context.get(), der.data(), &size, message_digest.data(),
                              message_digest.size()) == 1;
    // DER integers vary in length, so the signature may be shorter than that: of 72 bytes
    // reserved, perhaps 70 are used. A failed second call leaves `der` empty.
    der.resize(signed_ok ? size : 0);
  }
  ERR_clear_error();
  return signed_ok ? Error() : Error("cannot make an ECDSA signature");
}

}  // namespace korval::signature
