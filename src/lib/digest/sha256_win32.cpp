// SHA-256 through the Windows CNG (BCrypt). One reusable hash object serves every digest.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "digest/sha256.h"

namespace korval::digest {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash object's memory, owned by us
  bool failed = false;
  State() {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_HASH_REUSABLE_FLAG))) {
      algorithm = nullptr;
      return;
    }
    DWORD object_size = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&object_size),
                                          sizeof object_size, &got, 0))) {
      return;
    }
    object.resize(object_size);
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, object.data(), object_size, nullptr, 0,
                                         BCRYPT_HASH_REUSABLE_FLAG))) {
      hash = nullptr;
    }
  }
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t size) {
  if (state_->hash == nullptr || state_->failed) return;
  // BCryptHashData takes at most 4 GiB - 1 per call.
  constexpr size_t kMaxPiece = 0x40000000;
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    const size_t piece = std::min(size, kMaxPiece);
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, static_cast<ULONG>(piece), 0))) {
      state_->failed = true;
      return;
    }
    bytes += piece;
    size -= piece;
  }
}

Error Sha256::Finish(Sha256Digest& out) {
  // Finishing resets a reusable hash object for the next digest.
  const bool ok = state_->hash != nullptr &&
                  BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(),
                                                  static_cast<ULONG>(out.size()), 0)) &&
                  !state_->failed;
  state_->failed = false;
  return ok ? Error() : Error("cannot compute SHA-256");
}

}  // namespace korval::digest
