// MD5 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "base/text.h"
#include "file/md5_hex.h"

namespace korval::file {

struct Md5Hasher::State {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {}

Md5Hasher::~Md5Hasher() = default;

std::string Md5Hasher::Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed fetch leaves `md` null. EVP_md5() then stands in, at the cost of OpenSSL looking the
  // algorithm up again for each text.
  const EVP_MD* md = state_->md != nullptr ? state_->md : EVP_md5();
  EVP_MD_CTX* ctx = state_->ctx;
  // Each call starts the shared context afresh, so a text that failed halfway leaves no state for
  // the next one.
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
    return {};
  }
  return text::HexDigits(digest, length);
}

}  // namespace korval::file
