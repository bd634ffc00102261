#include "cli_help.h"

#include <fmt/format.h>

#include "cli_layout.h"

namespace korval::cli {

namespace {

constexpr size_t kWidth = 80;
constexpr size_t kEntryIndent = 2;    // entries under a heading
constexpr size_t kCommandIndent = 4;  // a command's help under its summary line

void Append(std::vector<std::string>& lines, std::vector<std::string> more) {
  for (std::string& line : more) lines.push_back(std::move(line));
}

std::vector<std::string> FlagTable(const Grammar& grammar) {
  bool any_short = false;
  for (const FlagDecl& flag : grammar.flags) any_short = any_short || !flag.short_name.empty();
  std::vector<TableRow> rows;
  for (const FlagDecl& flag : grammar.flags) {
    std::string left = !flag.short_name.empty()
                           ? fmt::format("-{}, --{}", flag.short_name, flag.long_name)
                       : any_short ? fmt::format("    --{}", flag.long_name)
                                   : fmt::format("--{}", flag.long_name);
    rows.push_back({std::move(left), std::string(flag.help)});
  }
  return Indent(TwoColumnTable(rows, kWidth - kEntryIndent), kEntryIndent);
}

std::vector<std::string> ArgumentTable(const CommandDecl& command) {
  std::vector<TableRow> rows;
  for (const ArgDecl& arg : command.args)
    rows.push_back({fmt::format("<{}>", arg.name), std::string(arg.help)});
  return Indent(TwoColumnTable(rows, kWidth - kEntryIndent), kEntryIndent);
}

const FlagDecl* HelpFlag(const Grammar& grammar) {
  for (const FlagDecl& flag : grammar.flags) {
    if (grammar.IsHelp(flag)) return &flag;
  }
  return nullptr;
}

}  // namespace

// The parser also stores this line as the accepted command, so changing its form changes what
// readers of CommandLine::command compare with.
std::string SummaryLine(const CommandDecl& command) {
  std::string line(command.name);
  for (const ArgDecl& arg : command.args) line += fmt::format(" <{}>", arg.name);
  return line;
}

std::string ProgramHelp(const Grammar& grammar, std::string_view app_name) {
  std::vector<std::string> lines = {fmt::format("Usage: {} <command>", app_name), "", "Flags:"};
  Append(lines, FlagTable(grammar));
  lines.insert(lines.end(), {"", "Commands:"});
  for (size_t i = 0; i < grammar.commands.size(); ++i) {
    const CommandDecl& command = grammar.commands[i];
    if (i > 0) lines.emplace_back();
    lines.push_back(std::string(kEntryIndent, ' ') + SummaryLine(command));
    Append(lines, Indent(Wrap(command.help, kWidth - kCommandIndent), kCommandIndent));
  }
  if (const FlagDecl* help = HelpFlag(grammar)) {
    lines.emplace_back();
    lines.push_back(fmt::format("Run \"{} <command> --{}\" for more information on a command.",
                                app_name, help->long_name));
  }
  return JoinLines(lines);
}

std::string CommandHelp(const Grammar& grammar, const CommandDecl& command,
                        std::string_view app_name) {
  std::vector<std::string> lines = {fmt::format("Usage: {} {}", app_name, SummaryLine(command)),
                                    ""};
  Append(lines, Wrap(command.help, kWidth));
  if (!command.args.empty()) {
    lines.insert(lines.end(), {"", "Arguments:"});
    Append(lines, ArgumentTable(command));
  }
  lines.insert(lines.end(), {"", "Flags:"});
  Append(lines, FlagTable(grammar));
  return JoinLines(lines);
}

}  // namespace korval::cli
