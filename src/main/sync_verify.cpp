#include "sync_verify.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/byte_size.h"
#include "platform/console_out.h"

namespace korval {
namespace {

constexpr std::string_view kStepLine = "> Verifying card files...";
constexpr auto kRedrawPeriod = std::chrono::milliseconds(500);

// The progress line of the reads: the bytes read so far of the total, on a fixed 500 ms
// beat; a late beat is not made up.
class ReadProgress {
 public:
  explicit ReadProgress(uint64_t total) : total_(total) { Out(kStepLine); }

  void Add(size_t bytes) {
    read_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (now < tick_) return;
    Out(fmt::format("\r{}{} of {}...", kStepLine, text::ByteSizeText(read_),
                    text::ByteSizeText(total_)));
    tick_ += kRedrawPeriod;
    if (tick_ < now) tick_ = now + kRedrawPeriod;
  }

  void End() { Out("OK\n"); }

 private:
  uint64_t total_;
  uint64_t read_ = 0;
  std::chrono::steady_clock::time_point tick_ = std::chrono::steady_clock::now() + kRedrawPeriod;
};

// Whether the file at `path` reads whole from the device and has the digest `expected`;
// `hash` serves one file after another.
bool ContentMatches(const file::CardBoundary& card, const std::string& path,
                    const digest::Sha256Digest& expected, digest::BackgroundSha256& hash,
                    ReadProgress& progress) {
  const Error read = card.ReadFile(path, /*from_device=*/true, [&](const char* data, size_t size) {
    hash.Update(data, size);
    progress.Add(size);
    return Error();
  });
  digest::Sha256Digest found{};
  if (Error err = hash.Finish(found); err || read) return false;
  return found == expected;
}

}  // namespace

void CardVerification::Add(const std::string& id, std::string path, int64_t size,
                           const digest::Sha256Digest& expected) {
  if (!ids_.insert(id).second) return;
  files_.push_back({id, std::move(path), expected});
  total_bytes_ += static_cast<uint64_t>(size);
}

void CardVerification::Run(const file::CardBoundary& card,
                           std::unordered_set<std::string>& differing) const {
  ReadProgress progress(total_bytes_);
  digest::BackgroundSha256 hash;
  for (const HeldFile& file : files_) {
    if (!ContentMatches(card, file.path, file.expected, hash, progress)) {
      differing.insert(file.id);
    }
  }
  progress.End();
}

}  // namespace korval
