// SHA-256 of file contents: what a catalog and a version document say a file is, checked
// as its bytes are written or read. The digest comes from the system's library (OpenSSL's
// EVP on Linux in sha256_openssl.cpp, the Windows CNG in sha256_win32.cpp); nothing of
// the algorithm is written here.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace korval::digest {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// 64 lowercase hexadecimal digits.
std::string Sha256Hex(const Sha256Digest& digest);
// The digest that exactly 64 lowercase hexadecimal digits spell; nullopt for any other text.
std::optional<Sha256Digest> ParseSha256Hex(std::string_view text);

// One digest computed over bytes given piece by piece, on the caller's thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, size_t size);
  // The digest of everything given since the start or the last Finish; begins anew.
  // Fails only when the system's library does ("cannot compute SHA-256").
  Error Finish(Sha256Digest& out);

 private:
  struct State;  // the system's digest objects
  std::unique_ptr<State> state_;
};

// The digest of one text.
Error Sha256Of(std::string_view data, Sha256Digest& out);

// The same beside the caller: a file's bytes are hashed on a thread of its own a step
// behind the caller, who goes on reading and writing meanwhile. The first bytes are
// hashed in line, so a small file starts no thread. Update copies what it is given,
// unless it was written into Room; it waits only while the thread is a whole piece
// behind. Not for use from two threads at once.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();  // waits for the thread
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void Update(const void* data, size_t size);
  // Once the thread runs: where the next bytes may be written in place, at most `size`
  // of them (lowered to what fits), for an Update of that place that then copies
  // nothing. Null while bytes are hashed in line: the caller writes them where it likes.
  char* Room(size_t& size);
  // Waits for the bytes still pending and returns the digest of them all; begins anew.
  Error Finish(Sha256Digest& out);
  // The bytes given since the start or the last Finish.
  uint64_t size() const { return size_; }

  // Below this many bytes no thread is started.
  static constexpr size_t kInlineBytes = size_t{1} << 20;
  // The size of each of the two pieces: one filled by the caller, one hashed.
  static constexpr size_t kPieceBytes = size_t{256} << 10;

 private:
  void Start();
  void HandOver();  // the filling piece to the thread, once it has hashed the last one
  void Work();

  Sha256 inline_;  // until kInlineBytes, and all bytes when no thread runs
  std::unique_ptr<char[]> filling_;
  size_t filled_ = 0;
  uint64_t size_ = 0;

  // Shared with the thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<char[]> handed_;  // the piece the thread hashes while busy_
  size_t handed_size_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace korval::digest
