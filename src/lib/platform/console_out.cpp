/*
 * Text goes straight to platform::WriteStdout; both error reports pass the error's text through
 * text::ForTerminal and reach Out as one string.
 */
#include "platform/console_out.h"

#include <string>

#include "base/text.h"
#include "platform/platform.h"

namespace korval {

void Out(std::string_view text) { platform::WriteStdout(text); }

void OutFail(const Error& err) { Out("FAIL (" + text::ForTerminal(err.text()) + ")\n"); }

void OutFatal(const Error& err) {
  Out("\n> *** ERROR " + text::ForTerminal(err.text()) + " ***\n");
}

}  // namespace korval
