#include "client/transfer_plan.h"

namespace korval::client {

TransferPlan PlanTransfer(std::optional<int64_t> existing_size, const std::optional<PartialMarker>& marker,
                          const std::optional<ProbeFacts>& probe) {
  if (!existing_size) return {PlanStep::kFresh, 0};
  if (!probe) return {PlanStep::kProbe, 0};
  if (probe->status != 200) return {PlanStep::kRewrite, 0};
  const int64_t size = *existing_size;
  const int64_t length = probe->length;
  if (marker) {
    // A partial file: only the same file on the server (same length, same Last-Modified)
    // may be continued; anything else starts it again.
    const bool same = length > 0 && length == marker->length &&
                      probe->last_modified.value_or("") == marker->last_modified;
    if (same && probe->ranges && size < length) return {PlanStep::kContinue, size};
    return {PlanStep::kRewrite, 0};
  }
  if (length == 0) return {PlanStep::kRewrite, 0};
  if (length == size) return {PlanStep::kComplete, size};
  if (length < size) return {PlanStep::kBadContentLength, 0};
  if (probe->ranges) return {PlanStep::kContinue, size};
  return {PlanStep::kRewrite, 0};
}

}  // namespace korval::client
