// Console reports of the front end: the fatal check, the non-fatal fail, the banner.
#pragma once

#include <string>

#include "base/error.h"

namespace korval {

// Does nothing without an error; otherwise prints "\n> *** ERROR %s ***\n", which says
// why a run cannot go on. The leading newline ends any open step line.
void ReportFatal(const Error& err);

// ReportFatal, then, with an error, ends the process with status 1.
void check(const Error& err);

// Prints "FAIL (%s)\n" with the error's text; the caller carries on.
void fail(const Error& err);

// The wordmark and the title line "KORVAL UPDATER <version> <os>/<arch>".
std::string BannerText();
void PrintBanner();

}  // namespace korval
