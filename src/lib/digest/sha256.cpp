// The system-neutral half of sha256.h: hex text and the hashing thread.
#include "digest/sha256.h"

#include <cstring>
#include <utility>

#include "base/text.h"

namespace korval::digest {

std::string Sha256Hex(const Sha256Digest& digest) {
  return text::HexDigits(digest.data(), digest.size());
}

std::optional<Sha256Digest> ParseSha256Hex(std::string_view text) {
  if (text.size() != 2 * kSha256Size) return std::nullopt;
  Sha256Digest digest{};
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Lowercase only: one digest has one spelling, so texts compare as digests do.
    if (!text::IsDigit(c) && (c < 'a' || c > 'f')) return std::nullopt;
    const int value = text::HexDigitValue(c);
    digest[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? value << 4 : digest[i / 2] | value);
  }
  return digest;
}

Error Sha256Of(std::string_view data, Sha256Digest& out) {
  Sha256 sha;
  sha.Update(data.data(), data.size());
  return sha.Finish(out);
}

BackgroundSha256::BackgroundSha256() = default;

BackgroundSha256::~BackgroundSha256() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void BackgroundSha256::Update(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  if (!worker_.joinable() && size_ + size <= kInlineBytes) {
    inline_.Update(bytes, size);
    size_ += size;
    return;
  }
  if (!worker_.joinable()) {
    filling_.reserve(kPieceBytes);
    handed_.reserve(kPieceBytes);
    worker_ = std::thread([this] { Work(); });
  }
  size_ += size;
  while (size > 0) {
    const size_t room = kPieceBytes - filling_.size();
    const size_t piece = size < room ? size : room;
    filling_.insert(filling_.end(), bytes, bytes + piece);
    bytes += piece;
    size -= piece;
    if (filling_.size() == kPieceBytes) HandOver();
  }
}

void BackgroundSha256::HandOver() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  std::swap(handed_, filling_);
  filling_.clear();
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
}

// The thread owns `inline_` while it runs: the caller touches it again only in Finish,
// after the last piece has been hashed.
void BackgroundSha256::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;
    lock.unlock();
    inline_.Update(handed_.data(), handed_.size());
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

Error BackgroundSha256::Finish(Sha256Digest& out) {
  if (worker_.joinable()) {
    if (!filling_.empty()) HandOver();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }
  size_ = 0;
  return inline_.Finish(out);
}

}  // namespace korval::digest
