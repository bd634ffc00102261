// What a transfer does with the destination, decided from what it found there and what
// the probe answered: a pure function, so that every rule is tested as a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korval::client {

// A partial file's marker: what the file was started from.
struct PartialMarker {
  int64_t length = -1;        // the announced length, -1 for none
  std::string last_modified;  // the Last-Modified value, "" for none
};

// The probe's answer (HEAD, after redirects).
struct ProbeFacts {
  int status = 0;
  int64_t length = -1;  // announced length, -1 for none
  bool ranges = false;  // Accept-Ranges is exactly "bytes"
  std::optional<std::string> last_modified;
};

enum class PlanStep {
  kProbe,             // send the probe first, then plan again
  kFresh,             // nothing there: a plain GET creates the file
  kContinue,          // GET with "Range: bytes=N-", appended at N
  kComplete,          // the file is whole: nothing is sent, nothing touched
  kRewrite,           // a plain GET truncates the file and writes it anew
  kBadContentLength,  // the file is longer than announced, or no length was announced
};

struct TransferPlan {
  PlanStep step = PlanStep::kFresh;
  int64_t offset = 0;  // kContinue: the existing size; kComplete: the file's size
};

// `existing_size`: the size of the file at the destination, none when nothing is there.
// `marker`: the partial-file marker beside it, when there is one. `probe`: the probe's
// answer when it has been made (nullopt before), whatever its status; `probe_failed_status`
// is not a thing: a failed probe ends the transfer before any plan.
TransferPlan PlanTransfer(std::optional<int64_t> existing_size, const std::optional<PartialMarker>& marker,
                          const std::optional<ProbeFacts>& probe);

}  // namespace korval::client
