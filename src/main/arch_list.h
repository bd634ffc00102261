// The arch-list command: the architectures the server serves, one per line.
#pragma once

#include "update/signed_fetch.h"

namespace korval {

// Prints the step line and the names of the list that passes `signatures`; a failure ends the
// process through check. Returns the exit status.
int RunArchList(const update::SignatureCheck& signatures);

}  // namespace korval
