/*
 * Reads PEM keys from memory, tells P-256 keys from others, and prepares contexts for signing or
 * verifying with SHA-256. Loading a key runs ReadPemKey and then IsP256Key; each later signature
 * or check makes its own context with Sha256Context. Failures come back as null or false, with no
 * reason attached.
 */
#include "signature/openssl_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

namespace korval::signature {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Refuses a pass phrase instead of letting OpenSSL ask for one on the terminal.
int NoPassPhrase(char*, int, int, void*) { return -1; }

}  // namespace

bool IsP256Key(const EVP_PKEY* key) {
  char group[64] = {};
  size_t length = 0;
  // A group name that does not fit the buffer makes the query fail, so such a key counts as not
  // P-256.
  return EVP_PKEY_is_a(key, "EC") == 1 &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

PkeyPointer ReadPemKey(std::string_view pem, bool private_key) {
  PkeyPointer key;
  if (pem.size() <= INT_MAX) {
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (bio) {
      key.reset(private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }
  }
  ERR_clear_error();
  return key;
}

PkeyContextPointer Sha256Context(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  PkeyContextPointer context(EVP_PKEY_CTX_new(key, nullptr));
  // `init` must come first: the digest can only be set on a context whose operation is chosen.
  if (!context || init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

}  // namespace korval::signature
