/*
 * Passes text to stdout by its length, so a view needs no terminating NUL.
 */
#include "base/console_out.h"

#include <cstdio>
#include <string>

namespace korval {

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void OutFail(const Error& err) { Out("FAIL (" + err.text() + ")\n"); }

}  // namespace korval
