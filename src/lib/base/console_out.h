// The program's one writer to standard output. Every write is flushed at once: step
// lines are announced before long operations, and a re-run child shares the stream.
#pragma once

#include <string_view>

namespace korval {

void Out(std::string_view text);

}  // namespace korval
