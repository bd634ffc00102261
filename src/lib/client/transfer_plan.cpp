#include "client/transfer_plan.h"

namespace korval::client {

TransferPlan PlanTransfer(std::optional<int64_t> existing_size,
                          const std::optional<PartialOrigin>& marker,
                          const std::optional<ProbeFacts>& probe) {
  if (!existing_size) return {PlanStep::kFresh, 0};
  if (!probe) return {PlanStep::kProbe, 0};
  const int64_t size = *existing_size;
  const int64_t length = probe->length;
  if (probe->status != 200 || length == 0) return {PlanStep::kRewrite, 0};
  // A partial file is only ever continued onto the answer it was started from; bytes of
  // another version of the file are written anew.
  if (marker && (marker->length < 0 || *marker != PartialOrigin{length, probe->last_modified})) {
    return {PlanStep::kRewrite, 0};
  }
  if (length == size) return {PlanStep::kComplete, size};
  if (length < size) return {PlanStep::kBadContentLength, 0};  // also: no length announced
  if (probe->ranges) return {PlanStep::kContinue, size};
  return {PlanStep::kRewrite, 0};
}

}  // namespace korval::client
