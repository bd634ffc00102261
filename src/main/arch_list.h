// The arch-list command: the architectures the server serves, one per line.
#pragma once

namespace korval {

// Prints the step line and the names; a failure ends the process through check.
// Returns the exit status.
int RunArchList();

}  // namespace korval
