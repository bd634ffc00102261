// MD5 through the Windows CNG (BCrypt). One reusable hash object serves every digest.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "base/text.h"
#include "file/md5_hex.h"

namespace korval::file {

struct Md5Hasher::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash object's memory, owned by us
  State() {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr,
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

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {}

Md5Hasher::~Md5Hasher() = default;

std::string Md5Hasher::Hex(std::string_view data) {
  if (state_->hash == nullptr) return {};
  // BCryptHashData takes at most 4 GiB - 1 per call.
  constexpr size_t kMaxPiece = 0x40000000;
  size_t done = 0;
  do {
    const size_t piece = std::min(data.size() - done, kMaxPiece);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, static_cast<ULONG>(piece), 0))) {
      return {};
    }
    done += piece;
  } while (done < data.size());
  unsigned char digest[16];
  // Finishing resets a reusable hash object for the next digest.
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, sizeof digest, 0))) return {};
  return text::HexDigits(digest, sizeof digest);
}

}  // namespace korval::file
