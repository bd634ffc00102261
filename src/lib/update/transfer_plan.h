// What a transfer does with the destination, decided from what it found there, the
// partial-file marker beside it and the probe's answer: a pure function, so that every
// rule is tested as a table and the engine keeps only the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "file/partial_marker.h"

namespace korval::update {

// The probe's answer (the HEAD, after redirects), whatever its status.
struct ProbeFacts {
  int status = 0;
  int64_t length = -1;        // announced length, -1 for none
  bool ranges = false;        // Accept-Ranges is exactly "bytes"
  std::string last_modified;  // as sent, "" for none
};

enum class PlanStep {
  kProbe,             // send the probe first, then examine the destination again
  kFresh,             // nothing there: a plain GET creates the file
  kContinue,          // GET with "Range: bytes=N-", appended at N
  kComplete,          // the file is whole: nothing is sent, nothing touched
  kRewrite,           // a plain GET truncates the file and writes it anew
  kBadContentLength,  // the file is longer than announced, or no length was announced
};

struct TransferPlan {
  PlanStep step = PlanStep::kFresh;
  int64_t offset = 0;  // kContinue and kComplete: the existing size
};

// `existing_size`: the size of the file at the destination, none when nothing is there.
// `marker`: what a partial file there was started from, when it carries a marker.
// `probe`: the probe's answer once it has been made. A marked file is continued (or found
// complete) only when the probe announces the length and Last-Modified it was started
// from; otherwise it is written anew. With `marker_required` a file without a marker is
// never taken up either: it is written anew without a probe.
TransferPlan PlanTransfer(std::optional<int64_t> existing_size,
                          const std::optional<file::PartialOrigin>& marker,
                          const std::optional<ProbeFacts>& probe, bool marker_required = false);

// What the Content-Range of a 206 says: "bytes FIRST-LAST/TOTAL", TOTAL -1 for "*".
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// Whether a 206 with this Content-Range and Last-Modified ("" for none) continues a file
// of `kept` bytes that was started from `origin`: it starts at the kept size, its total
// is the origin's length, and a Last-Modified it carries is the origin's.
bool RangeContinues(const std::optional<ContentRange>& range, std::string_view last_modified,
                    int64_t kept, const file::PartialOrigin& origin);

}  // namespace korval::update
