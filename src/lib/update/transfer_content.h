// What a transfer's file must be (the size and SHA-256 a catalog lists for it) against
// what it turns out to be: the length is checked before and while the bytes are written,
// the digest computed beside the copy (on a hashing thread a step behind it) and compared
// at the end. One that checks and hashes nothing costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "digest/sha256.h"
#include "platform/directory_tree.h"

namespace korval::update {

class ContentCheck {
 public:
  // Hashes the content when a digest is expected or `hash` is set.
  ContentCheck(std::optional<int64_t> expected_size,
               std::optional<digest::Sha256Digest> expected_sha256, bool hash);
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;
  ~ContentCheck();

  bool hashing() const { return hasher_ != nullptr; }

  // A file that will end at `length` bytes (-1: not known): fails when that is not the
  // expected size, before anything is written.
  Error CheckLength(int64_t length) const;
  // Before the bytes that bring the file to `end` bytes are written: fails once that
  // passes the expected size, so nothing past it is written.
  Error CheckRoom(int64_t end) const;
  // Where the next bytes may be read to and written from, at most `size` of them (lowered
  // to what fits), so that taking them copies nothing; null: anywhere.
  char* Room(size_t& size);
  // The next bytes of the file's content, in order.
  void Take(const char* data, size_t size);
  // The next `length` bytes of the content are the file at `path`, as it stands now:
  // read through and taken (from the device itself with `from_device`). Fails when the
  // file holds other than `length` bytes. Reads nothing when nothing is hashed.
  Error TakeFile(const platform::DirectoryTree& tree, const std::string& path, int64_t length,
                 bool from_device);
  // The content ended at `length` bytes: its length, then its digest, compared with the
  // expected ones.
  Error Finish(int64_t length);

  // After a Finish that hashed: the digest of the content.
  const std::optional<digest::Sha256Digest>& digest() const { return digest_; }

 private:
  std::optional<int64_t> expected_size_;
  std::optional<digest::Sha256Digest> expected_sha256_;
  std::unique_ptr<digest::BackgroundSha256> hasher_;
  std::optional<digest::Sha256Digest> digest_;
};

// Reads the file at `path` back from the device itself (its written pages flushed, the
// system's cache of it passed by) and fails when its digest is not `written`.
Error ReadBack(const platform::DirectoryTree& tree, const std::string& path,
               const digest::Sha256Digest& written);

}  // namespace korval::update
