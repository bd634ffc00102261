// SHA-256 through OpenSSL's EVP, which uses the processor's SHA instructions where present.
#include <openssl/evp.h>

#include "digest/sha256.h"

namespace korval::digest {

struct Sha256::State {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ready = false;  // ctx initialised for a digest
  bool failed = false;
  ~State() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  // Starts a digest on first need and remembers a failure, so that a context that could not be
  // initialised is not tried again until Finish clears the flags.
  bool Ready() {
    if (!ready && !failed) {
      ready = ctx != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
      failed = !ready;
    }
    return ready;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t size) {
  if (size == 0 || !state_->Ready()) return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) state_->failed = true;
}

Error Sha256::Finish(Sha256Digest& out) {
  unsigned int length = 0;
  // Ready is called here too, so a digest without any Update is that of no bytes. A failure in an
  // earlier Update is kept in failed and spoils the result here.
  const bool ok = state_->Ready() && !state_->failed &&
                  EVP_DigestFinal_ex(state_->ctx, out.data(), &length) == 1 && length == out.size();
  // Cleared whatever the outcome: the next Update or Finish initialises the context again.
  state_->ready = false;
  state_->failed = false;
  return ok ? Error() : Error("cannot compute SHA-256");
}

}  // namespace korval::digest
