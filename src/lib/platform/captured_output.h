// A captured run (platform.h's RunCaptured) by one rule on every system: how long the
// program's output is read, what of it is kept, what is taken after its end, and what the
// run returns. Each platform file supplies the system's side: StartCaptured and its
// CapturedChild. Only the platform files include this.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace korval::platform {

// A started program as a captured run sees it: its end, the read end of the pipe that its
// standard output goes into, and the group of processes it may start.
class CapturedChild {
 public:
  virtual ~CapturedChild() = default;

  // Whether the program has ended, without waiting. It stays unreaped, so that its number
  // names no other process until EndAll has ended whatever it left behind.
  virtual bool Ended() = 0;

  // Reads into `buffer` up to `size` bytes of what the program has written, waiting at
  // most `wait` (and at most the system's polling step) for some to come; returns how
  // many came, 0 when none did. Once every writer has closed the pipe it returns 0 and
  // only waits (for the program's end).
  virtual size_t Read(char* buffer, size_t size, std::chrono::milliseconds wait) = 0;

  // Kills the program (when it still runs at the limit) and whatever it started, a
  // process that has left its group included, and waits for their end. Called once,
  // whether the program ended or not.
  virtual Error EndAll() = 0;

  // The program's exit status, once EndAll has waited for it.
  virtual Error ReadExitStatus(int& exit_status) = 0;
};

// One per system: starts `program` with the argument list `args` (argv[0] included),
// standard input and standard error on the null device and standard output into a pipe,
// in a group of processes of its own (a process group, a job object) that EndAll ends.
Error StartCaptured(const std::string& program, const std::vector<std::string>& args,
                    std::unique_ptr<CapturedChild>& child);

// Reads the program's output until it has ended or `limit` has passed, and returns
// whether it ended in time. The first `output_limit` bytes are appended to `output`; the
// rest is read all the same (a full pipe would stall the program) and dropped. Once the
// program has ended, what it wrote before its end is taken without waiting for more, and
// no longer than the limit lasts: a child it left behind may hold the pipe open, and may
// keep writing.
bool CaptureUntilEnd(CapturedChild& child, std::chrono::milliseconds limit, size_t output_limit,
                     std::string& output);

}  // namespace korval::platform
