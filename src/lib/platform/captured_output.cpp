// RunCaptured of platform.h, on every system.
#include "platform/captured_output.h"

#include <algorithm>

#include "platform/platform.h"

namespace korval::platform {
namespace {

// The error of a captured run that was killed at its time limit.
std::string TimeLimitReached(std::string_view program, std::chrono::milliseconds limit) {
  return std::string(program) + " did not finish within " + std::to_string(limit.count() / 1000) +
         " s";
}

// Appends to a captured output what still fits under `limit` bytes; the rest is dropped.
void KeepOutput(std::string& output, size_t limit, const char* data, size_t size) {
  const size_t room = output.size() < limit ? limit - output.size() : 0;
  output.append(data, std::min(room, size));
}

// The time from now until `deadline`, zero or less once it has passed.
std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

}  // namespace

bool CaptureUntilEnd(CapturedChild& child, std::chrono::milliseconds limit, size_t output_limit,
                     std::string& output) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    if (child.Ended()) {
      // A child it left behind may keep writing: the taking stops at the limit too.
      while (TimeLeft(deadline).count() > 0) {
        const size_t got = child.Read(buffer, sizeof buffer, std::chrono::milliseconds(0));
        if (got == 0) break;
        KeepOutput(output, output_limit, buffer, got);
      }
      return true;
    }
    const auto left = TimeLeft(deadline);
    if (left.count() <= 0) return false;
    KeepOutput(output, output_limit, buffer, child.Read(buffer, sizeof buffer, left));
  }
}

Error RunCaptured(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit, size_t output_limit, std::string& output,
                  int& exit_status) {
  output.clear();
  exit_status = -1;
  std::unique_ptr<CapturedChild> child;
  if (Error err = StartCaptured(program, args, child)) return err;
  const bool ended = CaptureUntilEnd(*child, limit, output_limit, output);
  if (Error err = child->EndAll()) return err;
  if (!ended) return Error(TimeLimitReached(program, limit));
  return child->ReadExitStatus(exit_status);
}

}  // namespace korval::platform
