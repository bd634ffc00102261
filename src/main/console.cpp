#include "console.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/console_out.h"
#include "build_config.h"

namespace korval {

void ReportFatal(const Error& err) {
  if (err) OutFatal(err);
}

void check(const Error& err) {
  if (err.ok()) return;
  ReportFatal(err);
  std::exit(1);
}

void fail(const Error& err) { OutFail(err); }

std::string BannerText() {
  // Four lines of block letters, 54, 55, 55 and 55 columns wide.
  static constexpr const char* kWordmark[] = {
      "   _   __   ______   _____    _    _   ______   _     ",
      "  | | < <  |  __  | |  _  |  | |  | | |  __  | | |     ",
      "  | |<<    | |__| | |    <    | || |  | |--| | | |____ ",
      "  |_| <__< |______| |_| <_|    |__|   |_|  |_| |______|",
  };
  std::string text = "\n";
  for (const char* line : kWordmark) {
    text += line;
    text += '\n';
  }
  text += fmt::format("\nKORVAL UPDATER {} {}/{}\n\n", build::kVersion, build::kOs, build::kArch);
  return text;
}

void PrintBanner() { Out(BannerText()); }

}  // namespace korval
