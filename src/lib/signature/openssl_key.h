// What the OpenSSL sides of the public and the private key share. Linux builds only.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace korval::signature {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPointer = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContextPointer = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// Whether the key is an EC key on P-256 (prime256v1).
bool IsP256Key(const EVP_PKEY* key);

// A key read from a PEM text in memory: `private_key` picks which kind. Null when the text
// holds no such key; OpenSSL's queue of errors is emptied either way.
PkeyPointer ReadPemKey(std::string_view pem, bool private_key);

// A context for one signing or verifying with SHA-256 as the signature's digest: `init`
// is EVP_PKEY_sign_init or EVP_PKEY_verify_init. Null when OpenSSL refuses.
PkeyContextPointer Sha256Context(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*));

}  // namespace korval::signature
