#include "signature/signature_file.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "signature/base64.h"

namespace korval::signature {
namespace {

constexpr std::string_view kPathKey = "path ";
constexpr std::string_view kSignedKey = "signed ";
constexpr std::string_view kExpiresKey = "expires ";
constexpr std::string_view kSignatureKey = "ecdsa-p256-sha256 ";

// The number of exactly `width` digits at text[at].
std::optional<unsigned> Digits(std::string_view text, size_t at, size_t width) {
  const std::string_view digits = text.substr(at, width);
  const std::optional<uint64_t> number = text::DecimalNumber(digits);
  if (digits.size() != width || !number) return std::nullopt;
  return static_cast<unsigned>(*number);
}

// YYYY-MM-DDTHH:MM:SSZ of a valid date and time (no leap second), nothing else.
std::optional<int64_t> ParseTime(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != 20) return std::nullopt;
  for (const auto& [at, c] :
       {std::pair{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}, {19, 'Z'}}) {
    if (text[at] != c) return std::nullopt;
  }
  const auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  const auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day date{year(static_cast<int>(*y)), month(*mo), day(*d)};
  if (!date.ok()) return std::nullopt;
  const sys_seconds at = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
  return at.time_since_epoch().count();
}

bool IsPathText(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (const char c : path) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// The text taken apart line by line, each without its "\n".
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // The next line, numbered from 1; an error when the text ends before it or it has no "\n".
  Error Next(std::string_view& line) {
    ++number_;
    if (rest_.empty()) return Error(fmt::format("the file ends after line {}", number_ - 1));
    const size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      return Error(fmt::format("line {} does not end in a line feed", number_));
    }
    line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return Error();
  }
  Error Refused(std::string_view form) const {
    return Error(fmt::format("line {} is not \"{}\"", number_, form));
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  int number_ = 0;
};

// The value after `key` on the next line.
Error NextValue(Lines& lines, std::string_view key, std::string_view form,
                std::string_view& value) {
  if (Error err = lines.Next(value)) return err;
  if (!value.starts_with(key)) return lines.Refused(form);
  value.remove_prefix(key.size());
  return Error();
}

Error NextTime(Lines& lines, std::string_view key, std::string_view form, int64_t& out) {
  std::string_view value;
  if (Error err = NextValue(lines, key, form, value)) return err;
  const std::optional<int64_t> time = ParseTime(value);
  if (!time) return lines.Refused(form);
  out = *time;
  return Error();
}

Error ParseSignatureLine(Lines& lines, std::string_view line, SignatureFile& out) {
  if (!line.starts_with(kSignatureKey)) return lines.Refused("ecdsa-p256-sha256 <base64>");
  std::optional<std::vector<uint8_t>> signature = Base64Decode(line.substr(kSignatureKey.size()));
  if (!signature) return Error("the signature is not base64");
  if (signature->empty()) return Error("the signature is empty");
  out.signature = std::move(*signature);
  return Error();
}

Error ParseLines(std::string_view text, SignatureFile& out) {
  Lines lines(text);
  std::string_view line;
  if (Error err = lines.Next(line)) return err;
  if (line != kFirstLine.substr(0, kFirstLine.size() - 1))
    return lines.Refused("korval-signature 1");
  std::string_view path;
  if (Error err = NextValue(lines, kPathKey, "path <path>", path)) return err;
  if (!IsPathText(path)) return lines.Refused("path <path>");
  out.path = path;
  if (Error err = NextTime(lines, kSignedKey, "signed <UTC time>", out.signed_at)) return err;
  if (Error err = lines.Next(line)) return err;
  if (line.starts_with(kExpiresKey)) {
    const std::optional<int64_t> expires = ParseTime(line.substr(kExpiresKey.size()));
    if (!expires) return lines.Refused("expires <UTC time>");
    out.expires_at = expires;
    if (Error err = lines.Next(line)) return err;
  }
  if (Error err = ParseSignatureLine(lines, line, out)) return err;
  if (!lines.AtEnd()) return Error("bytes follow the signature line");
  return Error();
}

}  // namespace

std::string SignedHead(const SignatureFile& file) {
  std::string head(kFirstLine);
  head += fmt::format("{}{}\n{}{}\n", kPathKey, file.path, kSignedKey, TimeText(file.signed_at));
  if (file.expires_at) head += fmt::format("{}{}\n", kExpiresKey, TimeText(*file.expires_at));
  return head;
}

std::string ComposeSignatureFile(const SignatureFile& file) {
  return fmt::format("{}{}{}\n", SignedHead(file), kSignatureKey, Base64Encode(file.signature));
}

Error ParseSignatureFile(std::string_view text, SignatureFile& out) {
  if (text.size() > kMaxSignatureFileBytes) {
    return Error(fmt::format("longer than {} bytes", kMaxSignatureFileBytes));
  }
  // Said on its own: a text-mode copy is the likely cause, and every line would be refused.
  if (text.find("\r\n") != std::string_view::npos) return Error("its lines end in CR LF");
  SignatureFile file;
  if (Error err = ParseLines(text, file)) return err;
  out = std::move(file);
  return Error();
}

std::string TimeText(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string DateText(int64_t seconds) { return TimeText(seconds).substr(0, 10); }

SignedMessage::SignedMessage(const SignatureFile& file) {
  const std::string head = SignedHead(file);
  sha_.Update(head.data(), head.size());
}

void SignedMessage::Update(const void* data, size_t size) { sha_.Update(data, size); }

Error SignedMessage::Finish(digest::Sha256Digest& out) { return sha_.Finish(out); }

}  // namespace korval::signature
