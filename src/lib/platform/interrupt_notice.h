// The interrupt notice's slots and text, shared by both systems' handlers. Each system
// installs its own handler (a signal handler, a console control handler) and asks this
// file for the text; nothing here allocates or locks on the handler's side.
#pragma once

#include <cstddef>

namespace korval::platform::notice {

// Hands the notice to `write` piece by piece: one line per armed slot that names a file,
// else the plain line. Safe in a signal handler when `write` is.
using Writer = void (*)(void* context, const char* data, size_t size);
void Write(Writer write, void* context);

// Whether a slot is armed: the run has a notice to give. Safe in a signal handler.
bool AnyArmed();

// Per system: installs the handler when the first slot is armed and removes it when the
// last one is disarmed (called under the slots' lock).
void InstallHandler();
void RemoveHandler();

}  // namespace korval::platform::notice
