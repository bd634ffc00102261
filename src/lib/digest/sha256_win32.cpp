// SHA-256 through the Windows CNG (BCrypt). One reusable hash object serves every digest.
#include "digest/bcrypt_hash.h"
#include "digest/sha256.h"

namespace korval::digest {

struct Sha256::State {
  BcryptHash hash{BCRYPT_SHA256_ALGORITHM};
  bool failed = false;  // since the last Finish
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t size) {
  if (!state_->failed && !state_->hash.Update(data, size)) state_->failed = true;
}

Error Sha256::Finish(Sha256Digest& out) {
  // Finishing resets a reusable hash object for the next digest.
  const bool ok = state_->hash.Finish(out.data(), out.size()) && !state_->failed;
  state_->failed = false;
  return ok ? Error() : Error("cannot compute SHA-256");
}

}  // namespace korval::digest
