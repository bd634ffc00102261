// The system-neutral half of sha256.h: hex text and the hashing thread.
#include "digest/sha256.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace korval::digest {

std::string Sha256Hex(const Sha256Digest& digest) {
  return text::HexDigits(digest.data(), digest.size());
}

std::optional<Sha256Digest> ParseSha256Hex(std::string_view text) {
  // With the length fixed here, i / 2 below stays inside the digest.
  if (text.size() != 2 * kSha256Size) return std::nullopt;
  Sha256Digest digest{};
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Lowercase only: one digest has one spelling, so texts compare as digests do.
    if (!text::IsDigit(c) && (c < 'a' || c > 'f')) return std::nullopt;
    const int value = text::HexDigitValue(c);
    // An even position stores the high half of a byte, the odd one after it adds the low half:
    // "a7" gives 0xa0, then 0xa0 | 7 = 0xa7.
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
    // Set under the mutex, so that the thread cannot test its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void BackgroundSha256::Start() {
  filling_.reset(new char[kPieceBytes]);
  handed_.reset(new char[kPieceBytes]);
  worker_ = std::thread([this] { Work(); });
}

void BackgroundSha256::Update(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // Exactly kInlineBytes in total still stay in line. A thread once started is kept after Finish,
  // so later digests go through it from their first byte.
  if (!worker_.joinable() && size_ + size <= kInlineBytes) {
    inline_.Update(bytes, size);
    size_ += size;
    return;
  }
  if (!worker_.joinable()) Start();
  size_ += size;
  // Recognised by address alone: the caller must give no more bytes than Room allowed, and must
  // not have called Update in between.
  if (bytes == filling_.get() + filled_) {  // written in place through Room
    filled_ += size;
    if (filled_ == kPieceBytes) HandOver();
    return;
  }
  while (size > 0) {
    const size_t piece = std::min(size, kPieceBytes - filled_);
    std::memcpy(filling_.get() + filled_, bytes, piece);
    filled_ += piece;
    bytes += piece;
    size -= piece;
    if (filled_ == kPieceBytes) HandOver();
  }
}

char* BackgroundSha256::Room(size_t& size) {
  if (!worker_.joinable()) return nullptr;
  size = std::min(size, kPieceBytes - filled_);
  return filling_.get() + filled_;
}

void BackgroundSha256::HandOver() {
  std::unique_lock lock(mutex_);
  // The thread reads handed_ without the lock while busy_ is set, so the two pieces may be swapped
  // only once it is clear.
  changed_.wait(lock, [this] { return !busy_; });
  std::swap(handed_, filling_);
  handed_size_ = std::exchange(filled_, 0);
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
    // busy_ is tested, not stop_, so a piece already handed over is still hashed when the
    // destructor asks the thread to end.
    if (!busy_) return;
    lock.unlock();
    inline_.Update(handed_.get(), handed_size_);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

Error BackgroundSha256::Finish(Sha256Digest& out) {
  if (worker_.joinable()) {
    // The last piece is usually partly filled; handed_size_ tells the thread how much of it
    // counts.
    if (filled_ > 0) HandOver();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }
  size_ = 0;
  return inline_.Finish(out);
}

}  // namespace korval::digest
