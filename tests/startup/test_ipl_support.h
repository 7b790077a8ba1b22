// Runs the configuration reader over a text and captures its report.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "startup/environment.h"
#include "startup/install_paths.h"
#include "startup/ipl_reader.h"
#include "startup/task_id.h"

// A static inside an inline function is one object for the whole program, even if several sources
// include this header.
inline std::string& ipl_reports() {
  static std::string s;
  return s;
}
inline int& ipl_report_count() {
  static int n = 0;
  return n;
}
// Only the first report is kept, but each one is counted, so a test can compare the first text and
// still notice further reports.
inline void capture_ipl_report(const std::string& text) {
  if (ipl_report_count()++ == 0) ipl_reports() = text;
}
inline bool no_remote_session() { return true; }

// The report text for a message and a line.
inline std::string ipl_report(const std::string& message, const std::string& line) {
  return "'IPLINPUT' file error.\n" + message + ".\nError =>\"" + line + "\"";
}

class IplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/kbipl.XXXXXX";
    // The trailing slash lets file names be appended directly.
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    g_ipl_error_hook = capture_ipl_report;
    g_ipl_session_hook = no_remote_session;
    // Emptied so that $NAME references and the IPLPRM switch see only what a test sets.
    g_environment.clear();
    g_common_data_dir = dir_;
    g_product_ini_path = dir_ + "KMX.INI";
    std::memset(g_task_id, 0, sizeof g_task_id);
    // The configurations define T0 as the control task, so the task takes that identity.
    std::memcpy(g_task_id, "T0", 2);
    g_task_id_arg = nullptr;
    ipl_reports().clear();
    ipl_report_count() = 0;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Runs the reader; the first report, or "" when there was none.
  std::string read(const std::string& text, bool* ok = nullptr) {
    ipl_reports().clear();
    ipl_report_count() = 0;
    const bool r = read_ipl_configuration_text(text);
    if (ok) *ok = r;
    if (r) {
      EXPECT_EQ(ipl_report_count(), 0) << ipl_reports();
    } else {
      EXPECT_GE(ipl_report_count(), 1);
    }
    return ipl_reports();
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // reader opens it.
  void write_file(const std::string& name, const std::string& text) { std::ofstream(dir_ + name) << text; }
  std::string dir_;
};

// A configuration around some lines put after the partition line.
inline std::string ipl_with(const std::string& prm_and_devices,
                            const std::string& devices = "DEV T0,7,0,0,0,0,0,CON\n") {
  // The extra lines go before the devices because a PRM line after a DEV line is a sequence error.
  return "CNF 1,1,1,20\nPTN 1,20000\n" + prm_and_devices + devices + "IPL 0,64,START\nEND\n";
}
