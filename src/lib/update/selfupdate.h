// The updater keeps itself current: before it works it compares its version with the
// server's newest release and, when they differ, puts that release in its own place and
// runs it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korval::update {

// Returns when the program is to go on with its current version; every problem is
// reported with "FAIL (%s)" first. When the new copy has been started, waits for it and
// ends the process with 0, or with 1 after printing why the copy failed.
// `args` are the program's arguments after argument zero.
void CheckUpdate(const std::vector<std::string>& args);

// Whether the output of "version" holds the title line of a build with this build's
// identity: "KORVAL UPDATER LABEL OS/ARCH" with any release label.
bool HasTitleLine(std::string_view output);

}  // namespace korval::update
