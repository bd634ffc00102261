#include "arch_list.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/console_out.h"
#include "update/api.h"
#include "console.h"

namespace korval {

int RunArchList(const update::SignatureCheck& signatures) {
  Out("> Getting architecture list...");
  std::vector<std::string> names;
  check(update::GetArchList(names, signatures));
  Out("OK\n");
  for (const std::string& name : names) Out(fmt::format("  - {}\n", text::ForTerminal(name)));
  return 0;
}

}  // namespace korval
