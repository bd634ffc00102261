/*
 * Checks a file's length and SHA-256 against expected values that may each be absent. Content
 * reaches one running hash either as a file read through TakeFile or as blocks given to Take, so
 * kept bytes must be taken before the ones appended to them. Finish comes last and compares the
 * total length, then the digest. ReadBack stands apart and hashes a finished file again.
 */
#include "update/transfer_content.h"

#include <fmt/format.h>

#include <utility>

namespace korval::update {
namespace {

constexpr const char* kLengthDiffers =
    "the file differs from the catalog: {} bytes, expected {} bytes";
constexpr const char* kLengthPassed =
    "the file differs from the catalog: more than {} bytes, expected {} bytes";
constexpr const char* kDigestDiffers = "the file differs from the catalog: SHA-256 {}, expected {}";
constexpr const char* kFileChanged =
    "the file on the card changed while it was read: {} bytes, expected {} bytes";
constexpr const char* kReadBackDiffers =
    "the card returned other bytes than were written: SHA-256 {}, expected {}";

// Reads the file at `path` through into `hasher`; `read` counts its bytes.
Error HashFile(const platform::DirectoryTree& tree, const std::string& path, bool from_device,
               digest::BackgroundSha256& hasher, int64_t& read) {
  // Only the count restarts here; the hasher goes on from what it already holds, so a kept file of
  // 60 bytes followed by 40 taken bytes gives the digest of all 100.
  read = 0;
  return tree.ReadFile(path, from_device, [&](const char* data, size_t size) {
    hasher.Update(data, size);
    read += static_cast<int64_t>(size);
    return Error();
  });
}

}  // namespace

ContentCheck::ContentCheck(std::optional<int64_t> expected_size,
                           std::optional<digest::Sha256Digest> expected_sha256, bool hash)
    : expected_size_(expected_size), expected_sha256_(expected_sha256) {
  // A null hasher_ is the sign that nothing is hashed; Room, Take, TakeFile and Finish all test
  // it.
  if (hash || expected_sha256_) hasher_ = std::make_unique<digest::BackgroundSha256>();
}

ContentCheck::~ContentCheck() = default;

Error ContentCheck::CheckLength(int64_t length) const {
  if (!expected_size_ || length < 0 || length == *expected_size_) return Error();
  return Error(fmt::format(kLengthDiffers, length, *expected_size_));
}

Error ContentCheck::CheckRoom(int64_t end) const {
  // Reaching the expected size exactly passes: with 100 expected, an end of 100 is accepted and
  // 101 fails. The final length is still unknown then, so the message gives the limit twice.
  if (!expected_size_ || end <= *expected_size_) return Error();
  return Error(fmt::format(kLengthPassed, *expected_size_, *expected_size_));
}

char* ContentCheck::Room(size_t& size) { return hasher_ ? hasher_->Room(size) : nullptr; }

void ContentCheck::Take(const char* data, size_t size) {
  if (hasher_) hasher_->Update(data, size);
}

Error ContentCheck::TakeFile(const platform::DirectoryTree& tree, const std::string& path,
                             int64_t length, bool from_device) {
  if (!hasher_) return Error();
  int64_t read = 0;
  if (Error err = HashFile(tree, path, from_device, *hasher_, read)) return err;
  // The bytes are already in the hash by now, so after this error the check cannot go on to a
  // valid digest.
  if (read != length) return Error(fmt::format(kFileChanged, read, length));
  return Error();
}

Error ContentCheck::Finish(int64_t length) {
  if (Error err = CheckLength(length)) return err;
  if (!hasher_) return Error();
  digest::Sha256Digest computed{};
  if (Error err = hasher_->Finish(computed)) return err;
  // Stored before the comparison, so digest() also holds the computed value when it differs from
  // the expected one.
  digest_ = computed;
  if (expected_sha256_ && computed != *expected_sha256_) {
    return Error(fmt::format(kDigestDiffers, digest::Sha256Hex(computed),
                             digest::Sha256Hex(*expected_sha256_)));
  }
  return Error();
}

Error ReadBack(const platform::DirectoryTree& tree, const std::string& path,
               const digest::Sha256Digest& written) {
  digest::BackgroundSha256 hasher;
  int64_t read = 0;
  if (Error err = HashFile(tree, path, /*from_device=*/true, hasher, read)) return err;
  digest::Sha256Digest returned{};
  if (Error err = hasher.Finish(returned)) return err;
  if (returned == written) return Error();
  return Error(
      fmt::format(kReadBackDiffers, digest::Sha256Hex(returned), digest::Sha256Hex(written)));
}

}  // namespace korval::update
