#include "man_page.h"

#include <fmt/format.h>

#include "cli_help.h"

namespace korval::man {

namespace {

// The text is escaped before the font codes go around it; the other way round their backslashes
// would be escaped too and printed. "-n" becomes \fB\-n\fR.
std::string Bold(std::string_view text) { return "\\fB" + RoffText(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + RoffText(text) + "\\fR"; }

// Short name "h" with long name "help" gives \fB\-h\fR, \fB\-\-help\fR; without a short name only
// the long half remains. The comma stays outside the bold.
std::string FlagTerm(const cli::FlagDecl& flag) {
  std::string term;
  if (!flag.short_name.empty()) term = Bold(fmt::format("-{}", flag.short_name)) + ", ";
  return term + Bold(fmt::format("--{}", flag.long_name));
}

// "update <arch> <path>": the command in bold, each argument in italics.
std::string CommandTerm(const cli::CommandDecl& command) {
  std::string term = Bold(command.name);
  for (const cli::ArgDecl& arg : command.args) {
    term += ' ';
    // The angle brackets are part of the italic text, as in the hand-written FILES section.
    term += Italic(fmt::format("<{}>", arg.name));
  }
  return term;
}

// The sections that describe the program rather than its command line. Written once,
// here; the command line itself always comes from the declaration.
constexpr std::string_view kDescription = R"(.SH DESCRIPTION
For one board architecture the update server publishes a catalog of files (core
bitstreams with the .rbf extension among them, in directories).
.B korval\-updater
compares that catalog with the SD card mounted at a path, creates missing directories,
downloads every file the card lacks and reports what it did. Before it works it keeps
itself current: when the server holds another release of the program, it replaces its
own executable and runs again.
)";

constexpr std::string_view kRun = R"(.SH WHAT A RUN DOES
Unless
.B \-n
is given,
.B arch\-list
and
.B update
first ask the server for the label of the newest release. When it differs from the
program's own, the new build is downloaded over HTTPS next to the executable, checked to
be a native executable for this system, put in the executable's place and run with
.B \-n
in front of the same arguments; its exit status ends the run.
.PP
.B update
then checks the architecture against the server's list, refuses "/" and "\e" as the card
root, fetches the catalog and scans the card. For every catalog entry, in catalog order,
a missing directory is created and a file whose identifier the card lacks is downloaded
under a live progress line: a partial file is resumed where the server offers ranges, and
the server's file time is kept. Entries that would land outside the card are skipped.
After a core file has been downloaded, older releases of the same core in the same
directory are removed, unless the server still lists them. A failed download is reported
and the run goes on. A summary of three lines ends the run.
.PP
A program built with the publisher's public keys uses the version document, the
architecture list and the catalog only when the signature beside each (its path with
".sig" appended) verifies with one of those keys, for that very document and before it
expires; a document that fails is reported with the reason. Such a program also requires
a SHA\-256 of every file and release it takes from those documents: an entry without one
fails on its own line, and a release without one is not installed.
.PP
An interrupt (Ctrl\-C, SIGTERM, SIGHUP) during a download ends the program; the next run
resumes or replaces the unfinished file.
)";

constexpr std::string_view kEnvironment = R"(.SH ENVIRONMENT
The server's address is fixed when the program is built; nothing else is configured but
these variables. Of each pair the upper\-case name wins when it is set and not empty.
.TP
.B KORVAL_TRANSFERS
How many files an update fetches at once, from 1 to 16 (1 when unset or empty); any other
value is an error before anything is requested. Each transfer has a connection of its
own. What the run prints is the same for any number: files are shown one after another
in catalog order, a file finished early when its turn comes; an interrupt keeps every
unfinished file for the next run.
.TP
.B KORVAL_VERIFY
Set to 1, an update also checks the card: before the walk it reads every card file that
the catalog gives a SHA\-256 for and that would count as up to date, from the card itself
rather than the system's cache, and fetches anew each one whose content differs or cannot
be read; every file it writes is read back from the card before it counts as present.
The summary then has a fourth line, "N files verified, M repaired". Unset or empty is
off; any other value is an error before anything is requested.
.TP
.BR HTTPS_PROXY ", " https_proxy
Proxy for HTTPS requests: a URL with the scheme http, https or socks5 (http when none is
given), optionally with user and password.
.TP
.BR HTTP_PROXY ", " http_proxy
Proxy for plain HTTP requests, which only a redirect can lead to.
.TP
.BR NO_PROXY ", " no_proxy
Comma\-separated hosts and domains reached without a proxy; "*" for all. Loopback
addresses are always reached directly.
.TP
.B SSL_CERT_FILE
A file of trusted certificate authorities (PEM) used instead of the system's trust store.
.TP
.B SSL_CERT_DIR
A directory of trusted certificate authorities, in the layout of the system's trust store.
)";

// .TP takes the next line as the tag and what follows as its indented text. For the last entry,
// SIGINT (2) gives 130.
constexpr std::string_view kExitStatus = R"(.SH EXIT STATUS
.TP
.B 0
Success, and after the help text.
.TP
.B 1
Any reported error, command\-line errors included. After a self\-update the status is
the new copy's, 0 or 1.
.TP
.B 128 + signal
Ended by an interrupt during a download.
)";

constexpr std::string_view kFiles = R"(.SH FILES
.TP
.I <path>
The card root: files and directories below it are created, and older releases of a core
removed, as the catalog says. Names beginning with "." are never read.
.TP
.I <executable>.tmp
The new release during a self\-update, beside the program's own executable, which must be
writable for the self\-update to take place.
)";

}  // namespace

// Looking at the first character is enough, because newlines become spaces and nothing later in
// the text can begin a line. ".a-b" becomes \&.a\-b.
std::string RoffText(std::string_view text) {
  std::string out;
  // \& prints nothing and has no width; it only keeps the dot or quote from being first on the
  // line.
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out = "\\&";
  for (char c : text) {
    if (c == '\\') {
      // \e prints a backslash, where a bare one would start an escape and swallow what follows.
      out += "\\e";
    } else if (c == '-') {
      // A bare "-" may be set as a typographic hyphen, which spoils searching for an option or
      // copying it.
      out += "\\-";
    } else if (c == '\n') {
      // A tag or help text has to stay on one line: .TP takes just one line as its tag.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string ManPage(const cli::Grammar& grammar, std::string_view app_name,
                    std::string_view version) {
  std::string upper;
  for (char c : app_name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::string page = fmt::format(".TH {} 1 \"\" \"{}\" \"User Commands\"\n", RoffText(upper),
                                 RoffText(fmt::format("{} {}", app_name, version)));
  page += fmt::format(
      ".SH NAME\n{} \\- keep the SD card of an FPGA board current from an update server\n",
      RoffText(app_name));

  page += ".SH SYNOPSIS\n";
  std::string flags;
  for (const cli::FlagDecl& flag : grammar.flags) {
    flags += " [" +
             Bold(flag.short_name.empty() ? fmt::format("--{}", flag.long_name)
                                          : fmt::format("-{}", flag.short_name)) +
             "]";
  }
  for (size_t i = 0; i < grammar.commands.size(); ++i) {
    if (i > 0) page += ".br\n";
    page += Bold(app_name) + flags + " " + CommandTerm(grammar.commands[i]) + "\n";
  }

  page += kDescription;

  page += ".SH COMMANDS\n";
  for (const cli::CommandDecl& command : grammar.commands) {
    page += ".TP\n" + CommandTerm(command) + "\n" + RoffText(command.help) + "\n";
    if (command.args.empty()) continue;
    page += ".RS\n";
    for (const cli::ArgDecl& arg : command.args) {
      page += ".TP\n" + Italic(fmt::format("<{}>", arg.name)) + "\n" + RoffText(arg.help) + "\n";
    }
    page += ".RE\n";
  }

  page += ".SH OPTIONS\n";
  for (const cli::FlagDecl& flag : grammar.flags) {
    page += ".TP\n" + FlagTerm(flag) + "\n" + RoffText(flag.help) + "\n";
  }

  page += kRun;
  page += kEnvironment;
  page += kExitStatus;
  page += kFiles;
  page +=
      ".SH SEE ALSO\n.B korval\\-publish \\-\\-help\nfor making the tree an update server "
      "serves.\n";
  return page;
}

}  // namespace korval::man
