// Replays the program-file fuzz corpus (corpus/program_file: the data parts
// of program files) through kbasic itself: each is written as a PROGRAM file
// and LOADed, LISTed, RUN and CALLed. A file is refused with 19 or runs;
// a crash, a sanitizer report or a hang is a finding. fuzz_program_file.cpp
// is the libFuzzer target that grows the corpus (build_fuzz_program_file.sh).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "engine/big_endian.h"
#include "fuzz_runner.h"

namespace {

// The name in the file's program record when it is a plain one, else "P".
std::string record_name(const std::string& data) {
  size_t record = 12;
  if (data.size() > record && static_cast<uint8_t>(data[record]) == 0x80) record += 15;
  std::string name;
  for (size_t i = record + 3; i < record + 11 && i < data.size(); ++i) {
    const char c = data[i];
    if (c == ' ') break;
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "P";
    name += c;
  }
  return name.empty() ? "P" : name;
}

void write_program_file(const std::string& path, const std::string& name, const std::string& data) {
  uint8_t header[26] = {};
  for (size_t i = 0; i < 8; ++i) header[i] = i < name.size() ? static_cast<uint8_t>(name[i]) : ' ';
  header[8] = 4;  // PROGRAM
  put_be16(header + 10, 512);
  put_be32(header + 12, 1);
  put_be16(header + 16, 512);
  put_be32(header + 22, static_cast<uint32_t>((26 + data.size()) / 512 + 1));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(ProgramFileFuzz, CorpusFilesLoadListAndRunOrAreRefused) {
  const auto files = fuzz_corpus("program_file");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    const std::string dir = make_temp_dir();
    const std::string data = fuzz_read_file(path.string());
    const std::string name = record_name(data);
    write_program_file(dir + "/" + name, name, data);
    const std::string input =
        "LOAD \"" + name + "\"\nLIST\nRUN\nCALL \"" + name + "\"\nPRINT \"SURVIVED\"\n";
    const KbasicRun run = run_kbasic(input, {}, {"ASAN_OPTIONS=detect_leaks=0"}, dir, 30);
    EXPECT_FALSE(fuzz_sanitizer_report(run.err)) << path.filename() << "\n" << run.err;
    EXPECT_EQ(run.status, script_status(run.out)) << path.filename() << "\n" << run.err;
    EXPECT_NE(run.out.find("SURVIVED"), std::string::npos) << path.filename() << "\n" << run.out;
  }
}

}  // namespace
