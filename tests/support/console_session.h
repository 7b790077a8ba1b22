// The headless kbasic driven the way most end-to-end tests drive it: the
// input typed at its console, a clean exit expected (a failure is reported
// with what it wrote to standard error), and what the console showed.
#pragma once
#include <string>

#include "support/run_kbasic.h"  // contains(), which most callers check the text with

// Everything the console showed, banner included.
std::string console_session(const std::string& input, int timeout_seconds = 20);

// What the console showed after the banner's READY line (all of it when
// no READY came).
std::string console_after_banner(const std::string& input, int timeout_seconds = 20);

