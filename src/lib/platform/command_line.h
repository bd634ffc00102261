// The Windows command-line convention: a child process receives one text, which its C
// runtime splits into arguments again. These functions build that text so that every
// argument comes back unchanged. Pure text work, so they are built and tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korval::platform {

// One argument as it must appear on a command line: unchanged when it holds no blank,
// tab, line feed, vertical tab or double quote and is not empty; otherwise in double
// quotes, with every double quote preceded by a backslash and every run of backslashes
// doubled where it comes before a double quote (the closing one included).
std::string QuoteWindowsArgument(std::string_view argument);

// The arguments quoted one by one and joined by single blanks.
std::string WindowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace korval::platform
