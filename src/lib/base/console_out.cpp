#include "base/console_out.h"

#include <cstdio>

namespace korval {

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace korval
