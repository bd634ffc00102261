// The program's one writer to standard output. Every text goes out at once, in one write:
// step lines are announced before long operations, and a re-run child shares the stream.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korval {

void Out(std::string_view text);

// The two reports of a failed step, one printer for every caller (check, fail, checkErr):
// "FAIL (%s)\n" with the error's text, how a step line ends when the run goes on, and
// "\n> *** ERROR %s ***\n", how a run that cannot go on ends (the leading newline ends any
// open step line).
void OutFail(const Error& err);
void OutFatal(const Error& err);

}  // namespace korval
