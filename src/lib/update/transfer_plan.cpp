#include "update/transfer_plan.h"

#include <charconv>

namespace korval::update {

TransferPlan PlanTransfer(std::optional<int64_t> existing_size,
                          const std::optional<file::PartialOrigin>& marker,
                          const std::optional<ProbeFacts>& probe, bool marker_required) {
  if (!existing_size) return {PlanStep::kFresh, 0};
  // Bytes of unknown origin: nothing tells which file, or which version, they belong to.
  if (marker_required && !marker) return {PlanStep::kRewrite, 0};
  if (!probe) return {PlanStep::kProbe, 0};
  const int64_t size = *existing_size;
  const int64_t length = probe->length;
  if (probe->status != 200 || length == 0) return {PlanStep::kRewrite, 0};
  // A partial file is only ever continued onto the answer it was started from; bytes of
  // another version of the file are written anew.
  if (marker &&
      (marker->length < 0 || *marker != file::PartialOrigin{length, probe->last_modified})) {
    return {PlanStep::kRewrite, 0};
  }
  if (length == size) return {PlanStep::kComplete, size};
  if (length < size) return {PlanStep::kBadContentLength, 0};  // also: no length announced
  if (probe->ranges) return {PlanStep::kContinue, size};
  return {PlanStep::kRewrite, 0};
}

namespace {

// A decimal number without sign that fills `text` exactly.
std::optional<int64_t> Number(std::string_view text) {
  int64_t value = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == value.npos || slash == value.npos || slash < dash) return std::nullopt;
  const std::optional<int64_t> first = Number(value.substr(0, dash));
  const std::optional<int64_t> last = Number(value.substr(dash + 1, slash - dash - 1));
  const std::string_view total_text = value.substr(slash + 1);
  const std::optional<int64_t> total =
      total_text == "*" ? std::optional<int64_t>(-1) : Number(total_text);
  if (!first || !last || !total || *last < *first) return std::nullopt;
  if (*total >= 0 && *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

bool RangeContinues(const std::optional<ContentRange>& range, std::string_view last_modified,
                    int64_t kept, const file::PartialOrigin& origin) {
  if (!range || range->first != kept || origin.length < 0 || range->total != origin.length) {
    return false;
  }
  return last_modified.empty() || last_modified == origin.last_modified;
}

}  // namespace korval::update
