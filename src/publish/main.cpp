// korval-publish: makes or updates the static tree an update server serves.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/byte_size.h"
#include "publish/publish.h"

using namespace korval;

namespace {

constexpr std::string_view kUsage =
    "Usage: korval-publish <arch> <dir> <tree>\n"
    "       korval-publish release <label> <tree> <os>/<arch>=<executable>...\n"
    "\n"
    "Makes or updates a static update-server tree that any web server serves as it stands.\n"
    "\n"
    "  <arch> <dir> <tree>\n"
    "      Publish the files under <dir> as the catalog of <arch>, seen as the card's scan\n"
    "      sees them: <tree>/api/arch lists <arch>, <tree>/api/files/catalog/<arch> holds\n"
    "      the catalog and <tree>/api/files/download/<arch>/<id> each file (a hard link\n"
    "      where <dir> and <tree> share a file system, else a copy; file times kept).\n"
    "      Downloads of files no longer in <dir> are removed. A name holding \"\\\" or a\n"
    "      control character is refused; a name a FAT or exFAT card or Windows cannot hold,\n"
    "      and names of one directory differing only in letter case, are published with a\n"
    "      warning each.\n"
    "\n"
    "  release <label> <tree> <os>/<arch>=<executable>...\n"
    "      Publish an updater release: each executable becomes\n"
    "      <tree>/download/bin/<os>/<arch>, then <tree>/api/version/client names <label>.\n"
    "\n"
    "Flags:\n"
    "  -h, --help    Show this help.\n";

int Fail(std::string_view message) {
  std::fprintf(stderr, "korval-publish: error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fprintf(stderr, "Run \"korval-publish --help\" for the usage.\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Flags come before "--"; after it every word is an argument, even one starting with "-".
  std::vector<std::string> words;
  bool flags_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (!flags_end && word == "--") {
      flags_end = true;
    } else if (!flags_end && (word == "-h" || word == "--help")) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (!flags_end && word.starts_with("-") && word != "-") {
      return Fail(fmt::format("unknown flag {}", word));
    } else {
      words.push_back(word);
    }
  }

  if (!words.empty() && words[0] == "release") {
    if (words.size() < 4)
      return Fail("release expects <label> <tree> and at least one <os>/<arch>=<executable>");
    std::vector<publish::ReleaseFile> files(words.size() - 3);
    for (size_t i = 3; i < words.size(); ++i) {
      if (Error err = publish::ParseReleaseFile(words[i], files[i - 3])) return Fail(err.text());
    }
    if (Error err = publish::PublishRelease(words[1], words[2], files)) return Fail(err.text());
    std::printf("Published release %s in %s for", words[1].c_str(), words[2].c_str());
    for (const publish::ReleaseFile& file : files)
      std::printf(" %s/%s", file.os.c_str(), file.arch.c_str());
    std::printf("\n");
    return 0;
  }

  if (words.size() != 3)
    return Fail(fmt::format("expected <arch> <dir> <tree>, got {} argument(s)", words.size()));
  publish::FilesReport report;
  const Error err = publish::PublishFiles(words[0], words[1], words[2], report);
  for (const std::string& warning : report.warnings) {
    std::fprintf(stderr, "korval-publish: warning: %s\n", warning.c_str());
  }
  if (err) return Fail(err.text());
  std::printf(
      "Published %s in %s: %zu files (%s); %zu linked, %zu copied, %zu unchanged, %zu removed\n",
      words[0].c_str(), words[2].c_str(), report.files, text::ByteSizeText(report.bytes).c_str(),
      report.linked, report.copied, report.unchanged, report.removed);
  return 0;
}
