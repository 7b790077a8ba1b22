/*
 * Both functions run the input through run_kbasic. A status other than the one script_status finds
 * in the output is a non-fatal failure, so the text is still returned.
 */
#include "support/console_session.h"

#include <gtest/gtest.h>

#include "support/run_kbasic.h"

std::string console_session(const std::string& input, int timeout_seconds) {
  const KbasicRun r = run_kbasic(input, {}, {}, "", timeout_seconds);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  return r.out;
}

std::string console_after_banner(const std::string& input, int timeout_seconds) {
  const std::string out = console_session(input, timeout_seconds);
  const std::string banner_end = "READY\n";
  const size_t at = out.find(banner_end);
  return at == std::string::npos ? out : out.substr(at + banner_end.size());
}

