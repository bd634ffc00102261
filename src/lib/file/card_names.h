// How the file systems of cards treat names: FAT and exFAT (and Windows folders) match
// names without regard to letter case, and refuse some characters; Windows also rewrites
// names that end in "." or " " and keeps device names for itself. Pure text work, with
// nothing below it but base: the command line's library uses the folding too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korval::file {

// `text` with its letters folded to lower case as a case-insensitive card compares them:
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; every other byte is kept. Appends to `out`.
// The one folding of the program: the command line's lower case is this one too.
void AppendFoldedCase(std::string_view text, std::string& out);
std::string FoldCase(std::string_view text);

// `text` with every ASCII letter in the other case: the spelling that tells whether a
// file system matches names without regard to case. Empty when `text` has no ASCII letter.
std::string SwapAsciiCase(std::string_view text);

// The characters FAT, exFAT and Windows refuse in a name: \ : * ? " < > | and control
// characters (below 0x20, and DEL). "/" is the catalog's separator, never in a name; "\"
// separates only on Windows, and a FAT or exFAT card refuses it elsewhere.
bool HasCardRefusedCharacter(std::string_view name);

// Why Windows cannot hold `name` as it is: it ends in "." or " " (Windows would store it
// without them, so two catalog names would meet in one file), or it is a device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case, with or without an extension).
enum class WindowsNameIssue { kNone, kTrailingDotOrSpace, kDeviceName };
WindowsNameIssue WindowsNameProblem(std::string_view name);

}  // namespace korval::file
