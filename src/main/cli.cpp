#include "cli.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "cli_grammar.h"
#include "cli_help.h"
#include "cli_text.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace korval {

namespace {

using cli::ArgDecl;
using cli::CommandDecl;
using cli::FlagDecl;
using cli::Grammar;

// More "expected" items than this are cut and followed by "...".
constexpr size_t kMaxExpected = 5;

std::string QuotedList(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += Quote(items[i]);
  }
  return text;
}

// ", did you mean ..." for the candidates that begin with `word` or lie within two edits.
std::string Suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::string> chosen;
  for (const std::string& candidate : candidates) {
    if (candidate.starts_with(word) || cli::EditDistance(word, candidate) <= 2)
      chosen.push_back(candidate);
  }
  if (chosen.empty()) return "";
  if (chosen.size() == 1) return fmt::format(", did you mean {}?", Quote(chosen[0]));
  return fmt::format(", did you mean one of {}?", QuotedList(chosen, ", "));
}

// True for "true", "1", "yes", false for "false", "0", "no", in any letter case.
std::optional<bool> ParseBool(std::string_view value) {
  const std::string lower = cli::LowerCase(value);
  if (lower == "true" || lower == "1" || lower == "yes") return true;
  if (lower == "false" || lower == "0" || lower == "no") return false;
  return std::nullopt;
}

class Parser {
 public:
  Parser(const Grammar& grammar, std::string_view app_name)
      : grammar_(grammar), app_name_(app_name) {}

  ParseResult Run(const std::vector<std::string>& words) {
    bool flags_ended = false;
    for (const std::string& word : words) {
      Error err;
      // The first "--" makes every later word plain, so a path that begins with "-" can be given.
      // A lone "-" is a plain word too, by the size test below.
      if (!flags_ended && word == "--") {
        flags_ended = true;
      } else if (!flags_ended && word.size() > 2 && word.starts_with("--")) {
        err = LongFlag(std::string_view(word).substr(2));
      } else if (!flags_ended && word.size() > 1 && word[0] == '-') {
        err = ShortFlags(std::string_view(word).substr(1));
      } else {
        err = PlainWord(word);
      }
      // The first bad word ends the parse, even when a help flag came before it.
      if (err) return Failed(err.text());
    }
    return Outcome();
  }

 private:
  ParseResult Outcome() {
    ParseResult result;
    // Help is settled before missing arguments are looked for, so "update --help" works without
    // its arch and path.
    if (help_) {
      result.outcome = ParseResult::Outcome::kHelp;
      result.text = command_ ? cli::CommandHelp(grammar_, *command_, app_name_)
                             : cli::ProgramHelp(grammar_, app_name_);
      return result;
    }
    std::vector<std::string> expected;
    if (command_ && filled_ < command_->args.size()) {
      std::string missing;
      // All missing arguments form one item: "update" alone expects "<arch> <path>", and "update
      // X" expects "<path>".
      for (size_t i = filled_; i < command_->args.size(); ++i) {
        missing += fmt::format("{}<{}>", i > filled_ ? " " : "", command_->args[i].name);
      }
      expected.push_back(std::move(missing));
    }
    if (!command_) {
      for (const CommandDecl& command : grammar_.commands) expected.emplace_back(command.name);
    }
    if (expected.size() == 1) return Failed(fmt::format("expected {}", Quote(expected[0])));
    if (!expected.empty()) {
      const bool cut = expected.size() > kMaxExpected;
      if (cut) expected.resize(kMaxExpected);
      std::string list = QuotedList(expected, ",  ");
      if (cut) list += ",  ...";
      return Failed(fmt::format("expected one of {}", list));
    }
    result.outcome = ParseResult::Outcome::kAccepted;
    // Reached only with a command chosen, since without one the command names fill `expected`. The
    // record gets the summary line, so an update is stored as "update <arch> <path>" with the
    // placeholders, not the values.
    record_.command = cli::SummaryLine(*command_);
    result.record = record_;
    return result;
  }

  ParseResult Failed(std::string_view message) const {
    ParseResult result;
    result.outcome = ParseResult::Outcome::kError;
    result.text = ErrorReport(app_name_, message);
    return result;
  }

  Error LongFlag(std::string_view body) {
    // Splits at the first "=". A missing value and an empty one differ: "--no-self-upd" switches
    // the flag on, while "--no-self-upd=" is an error.
    const size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = body.substr(equals + 1);
    for (const FlagDecl& flag : grammar_.flags) {
      if (flag.long_name == name) return Set(flag, value);
    }
    return UnknownFlag(fmt::format("--{}", name));
  }

  Error ShortFlags(std::string_view group) {
    // Letters may be grouped, so "-nh" sets both flags, but they take no value: "-n=no" fails at
    // "=" as an unknown flag.
    for (std::string_view ch : cli::Characters(group)) {
      const FlagDecl* match = nullptr;
      for (const FlagDecl& flag : grammar_.flags) {
        if (!flag.short_name.empty() && flag.short_name == ch) {
          match = &flag;
          break;
        }
      }
      if (!match) return UnknownFlag(fmt::format("-{}", ch));
      if (Error err = Set(*match, std::nullopt)) return err;
    }
    return Error();
  }

  Error Set(const FlagDecl& flag, std::optional<std::string_view> value) {
    bool on = true;
    if (value) {
      // Checked before the help test, so "--help=maybe" is an error although "--help=false" still
      // shows help.
      const std::optional<bool> parsed = ParseBool(*value);
      if (!parsed) {
        return Error(fmt::format("--{}: bool value must be true, 1, yes, false, 0 or no but got {}",
                                 flag.long_name, Quote(cli::LowerCase(*value))));
      }
      on = *parsed;
    }
    // The help flag asks for help whatever its value says; a field takes the last value.
    if (grammar_.IsHelp(flag)) {
      help_ = true;
    } else {
      // The field pointer cannot be null here, because a null one is what marks the help flag.
      record_.*flag.field = on;
    }
    return Error();
  }

  Error UnknownFlag(const std::string& compared) const {
    std::vector<std::string> candidates;
    for (const FlagDecl& flag : grammar_.flags) {
      // Candidates carry their dashes, as `compared` does, so the edit distance counts only real
      // differences.
      candidates.push_back(fmt::format("--{}", flag.long_name));
      if (!flag.short_name.empty()) candidates.push_back(fmt::format("-{}", flag.short_name));
    }
    return Error(fmt::format("unknown flag {}{}", compared, Suggestion(compared, candidates)));
  }

  Error PlainWord(const std::string& word) {
    // While arguments are open, any plain word fills the next one, even a command's name: "update
    // version" sets arch to "version".
    if (command_ && filled_ < command_->args.size()) {
      record_.*command_->args[filled_++].field = word;
      return Error();
    }
    // Stays empty once a command is chosen, so a surplus word is reported without a suggestion.
    std::vector<std::string> candidates;
    if (!command_) {
      for (const CommandDecl& command : grammar_.commands) {
        if (command.name == word) {
          command_ = &command;
          return Error();
        }
        candidates.emplace_back(command.name);
      }
    }
    return Error(fmt::format("unexpected argument {}{}", word, Suggestion(word, candidates)));
  }

  const Grammar& grammar_;
  std::string_view app_name_;
  const CommandDecl* command_ = nullptr;
  size_t filled_ = 0;  // arguments of command_ filled so far
  bool help_ = false;
  CommandLine record_;
};

}  // namespace

ParseResult ParseCommandLine(std::string_view app_name, const std::vector<std::string>& words) {
  return Parser(cli::ProgramGrammar(), app_name).Run(words);
}

std::string ErrorReport(std::string_view app_name, std::string_view message) {
  const std::string prefix = fmt::format("{}: error: ", app_name);
  std::string text;
  size_t start = 0;
  while (true) {
    const size_t end = message.find('\n', start);
    text += start == 0 ? prefix : std::string(prefix.size(), ' ');
    // On the last line `end` is npos, and substr cuts the oversized count to what is left. For the
    // name "korval" the prefix is 15 characters, so later lines are indented by 15 spaces.
    text += message.substr(start, end - start);
    text += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return text;
}

std::string AppName(std::string_view argv0, bool windows_paths) {
  if (argv0.empty()) return ".";
  while (!argv0.empty() && platform::IsPathSeparator(argv0.back(), windows_paths)) {
    argv0.remove_suffix(1);
  }
  // The drive goes before the search for a separator, since "C:korval.exe" has none.
  // "C:\tools\korval.exe" becomes "\tools\korval.exe" and then "korval.exe"; the extension stays.
  if (windows_paths) argv0.remove_prefix(platform::WindowsVolumeLength(argv0));
  const size_t last = platform::LastSeparator(argv0, windows_paths);
  if (last != std::string_view::npos) argv0.remove_prefix(last + 1);
  // Nothing left: the path was a root ("/", "C:\"), which names itself by its separator.
  if (argv0.empty()) return windows_paths ? "\\" : "/";
  return std::string(argv0);
}

Error ParseTransfers(const char* value, size_t& out) {
  out = 1;
  if (value == nullptr || *value == '\0') return Error();
  const std::string_view text(value);
  size_t number = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (failure != std::errc() || end != text.data() + text.size() || number < 1 ||
      number > kMaxTransfers) {
    return Error(
        fmt::format("KORVAL_TRANSFERS={}: the number of files fetched at once must be a "
                    "whole number from 1 to {}",
                    Quote(text), kMaxTransfers));
  }
  out = number;
  return Error();
}

Error ParseVerify(const char* value, bool& out) {
  out = false;
  if (value == nullptr || *value == '\0') return Error();
  if (std::string_view(value) != "1") {
    return Error(
        fmt::format("KORVAL_VERIFY={}: set it to 1 to verify the card's files, or "
                    "leave it empty",
                    Quote(value)));
  }
  out = true;
  return Error();
}

CommandLine ParseOrExit(const std::vector<std::string>& args) {
  const std::string app_name =
      AppName(args.empty() ? "" : args.front(), platform::UsesWindowsPaths());
  const std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
  const ParseResult result = ParseCommandLine(app_name, words);
  switch (result.outcome) {
    case ParseResult::Outcome::kAccepted: {
      CommandLine record = result.record;
      if (record.command == "version" || record.command == "arch-list") return record;
      // Checked before the run makes any request.
      Error err = ParseTransfers(std::getenv("KORVAL_TRANSFERS"), record.transfers);
      if (err.ok()) err = ParseVerify(std::getenv("KORVAL_VERIFY"), record.verify);
      if (err) {
        std::fputs(ErrorReport(app_name, err.text()).c_str(), stderr);
        std::exit(1);
      }
      return record;
    }
    case ParseResult::Outcome::kHelp: {
      errno = 0;
      const size_t written = std::fwrite(result.text.data(), 1, result.text.size(), stdout);
      if (written == result.text.size() && std::fflush(stdout) == 0) std::exit(0);
      const int errnum = errno != 0 ? errno : EIO;
      const std::string report = ErrorReport(app_name, OsError("write", "stdout", errnum).text());
      std::fputs(report.c_str(), stderr);
      std::exit(1);
    }
    case ParseResult::Outcome::kError: break;
  }
  std::fwrite(result.text.data(), 1, result.text.size(), stderr);
  std::exit(1);
}

}  // namespace korval
