// A gateway installation with a data dictionary: the fixture of
// support/gateway_fixture.h whose D0 holds the dictionary built from the
// given text (tools/dict_build), and the peer's log read from after that
// build: the client's requests of one code, the codes in order, and lines
// typed at the console one after the other.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/gateway_fixture.h"
#include "tests/statements/test_file_create_support.h"
#include "tools/dict_build/dict_text.h"

struct GatewayInstallation {
  explicit GatewayInstallation(const char* dictionary, GatewaySetup setup = {}) : f(std::move(setup)) {
    const KbasicRun r = f.run(dictbuild::basic_script(dictbuild::build_records(dictionary)));
    EXPECT_TRUE(filetest::exists(f.dir() + "/QDDBD")) << r.out << r.err;
    mark = f.peer().log().size();
  }
  // The client's requests of `code` since the dictionary was built.
  std::vector<std::vector<uint8_t>> requests(uint16_t code) {
    std::vector<std::vector<uint8_t>> out;
    const auto log = f.peer().log();
    for (size_t i = mark; i < log.size(); ++i)
      if (log[i].from_client && !log[i].sync && log[i].code == code) out.push_back(log[i].wire);
    return out;
  }
  // The codes of the client's requests but login and logout, in order.
  std::vector<uint16_t> codes() {
    std::vector<uint16_t> out;
    const auto log = f.peer().log();
    for (size_t i = mark; i < log.size(); ++i)
      if (log[i].from_client && !log[i].sync && log[i].code != 38 && log[i].code != 39) out.push_back(log[i].code);
    return out;
  }
  std::vector<filetest::Typed> type(const std::vector<std::string>& lines, std::string* raw) {
    return filetest::type_lines(f.dir(), lines, raw);
  }
  GatewayFixture f;
  size_t mark = 0;
};
