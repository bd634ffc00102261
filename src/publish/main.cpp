// korval-publish: makes or updates the static tree an update server serves.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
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
    "Flags, before the words:\n"
    "  --sign <key.pem>     Sign each document written with this ECDSA P-256 private key:\n"
    "                       <document>.sig beside it. The key is never copied or shown.\n"
    "  --valid-days <n>     With --sign: the signatures expire after <n> days (1 to 3650).\n"
    "  -h, --help           Show this help.\n";

int Fail(std::string_view message) {
  std::fprintf(stderr, "korval-publish: error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fprintf(stderr, "Run \"korval-publish --help\" for the usage.\n");
  return 1;
}

constexpr int kMaxValidDays = 3650;
constexpr int64_t kSecondsPerDay = 86400;

struct CommandLine {
  std::vector<std::string> words;
  bool help = false;
  std::optional<std::string> sign;        // --sign: the private key's file
  std::optional<std::string> valid_days;  // --valid-days, as given
};

// The flags that take a value, as "--name VALUE" or "--name=VALUE".
struct ValueFlag {
  std::string_view name;
  std::string_view placeholder;
  std::optional<std::string> CommandLine::*value;
};
constexpr ValueFlag kValueFlags[] = {
    {"--sign", "<key.pem>", &CommandLine::sign},
    {"--valid-days", "<n>", &CommandLine::valid_days},
};

const ValueFlag* FindValueFlag(std::string_view word) {
  for (const ValueFlag& flag : kValueFlags) {
    if (word.starts_with(flag.name) &&
        (word.size() == flag.name.size() || word[flag.name.size()] == '=')) {
      return &flag;
    }
  }
  return nullptr;
}

// Flags come before "--"; after it every word is an argument, even one starting with "-".
// "-h" ends the parse: the usage is all that is shown.
Error ParseCommandLine(int argc, char** argv, CommandLine& out) {
  bool flags_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (flags_end || !word.starts_with("-") || word == "-") {
      out.words.push_back(word);
    } else if (word == "--") {
      flags_end = true;
    } else if (word == "-h" || word == "--help") {
      out.help = true;
      return {};
    } else if (const ValueFlag* flag = FindValueFlag(word)) {
      std::optional<std::string>& value = out.*(flag->value);
      if (value) return Error(fmt::format("{} is given twice", flag->name));
      if (word.size() > flag->name.size()) {
        value = word.substr(flag->name.size() + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      }
      if (!value || value->empty()) {
        return Error(fmt::format("{} expects {}", flag->name, flag->placeholder));
      }
    } else {
      return Error(fmt::format("unknown flag {}", word));
    }
  }
  return {};
}

// The signing the command line asks for, at this moment; none without --sign.
Error SigningOf(const CommandLine& line, publish::Signing& out) {
  if (!line.sign) {
    if (line.valid_days) return Error("--valid-days needs --sign");
    return {};
  }
  out.key_file = *line.sign;
  out.signed_at = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (!line.valid_days) return {};
  const std::string& text = *line.valid_days;
  int days = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > kMaxValidDays) {
    return Error(fmt::format("--valid-days expects a whole number of days from 1 to {}, got {}",
                             kMaxValidDays, Quote(text)));
  }
  out.expires_at = out.signed_at + days * kSecondsPerDay;
  return {};
}

int RunRelease(const CommandLine& line) {
  const std::vector<std::string>& words = line.words;
  if (words.size() < 4)
    return Fail("release expects <label> <tree> and at least one <os>/<arch>=<executable>");
  std::vector<publish::ReleaseFile> files(words.size() - 3);
  for (size_t i = 3; i < words.size(); ++i) {
    if (Error err = publish::ParseReleaseFile(words[i], files[i - 3])) return Fail(err.text());
  }
  publish::Signing signing;
  if (Error err = SigningOf(line, signing)) return Fail(err.text());
  if (Error err = publish::PublishRelease(words[1], words[2], files, signing))
    return Fail(err.text());
  std::printf("Published release %s in %s for", words[1].c_str(), words[2].c_str());
  for (const publish::ReleaseFile& file : files)
    std::printf(" %s/%s", file.os.c_str(), file.arch.c_str());
  std::printf("\n");
  return 0;
}

int RunFiles(const CommandLine& line) {
  const std::vector<std::string>& words = line.words;
  if (words.size() != 3)
    return Fail(fmt::format("expected <arch> <dir> <tree>, got {} argument(s)", words.size()));
  publish::Signing signing;
  if (Error err = SigningOf(line, signing)) return Fail(err.text());
  publish::FilesReport report;
  const Error err = publish::PublishFiles(words[0], words[1], words[2], report, signing);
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

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (Error err = ParseCommandLine(argc, argv, line)) return Fail(err.text());
  if (line.help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (!line.words.empty() && line.words[0] == "release") return RunRelease(line);
  return RunFiles(line);
}
