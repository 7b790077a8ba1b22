// Replays the program-file fuzz corpus (corpus/program_file: the data parts
// of program files) through kbasic itself: each is written as a PROGRAM file
// and LOADed, LISTed, RUN and CALLed. A file is refused with 19 or runs;
// a crash, a sanitizer report or a hang is a finding. fuzz_program_file.cpp
// is the libFuzzer target that grows the corpus (build_fuzz_program_file.sh).
// Each corpus file also gives mutants whose line code is changed (runs of
// zero bytes, far jump words, random bytes): they load and run the same way.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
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

// The program record's name: 8 characters after its first 3 bytes.
size_t record_at(const std::string& data) {
  return data.size() > 12 && static_cast<uint8_t>(data[12]) == 0x80 ? 27 : 12;
}

// Bytes of the program text changed the ways that made lines run out of
// the program area: a string's head zeroed (its text read as codes), a
// jump word sent far ahead, any byte.
std::string mutate_code(const std::string& data, std::mt19937& rng) {
  std::string m = data;
  const size_t from = record_at(data) + 24;
  if (m.size() < from + 8) return m;
  const size_t at = from + rng() % (m.size() - from - 4);
  switch (rng() % 3) {
    case 0:
      for (size_t i = 0, n = 1 + rng() % 4; i < n; ++i) m[at + i] = 0;
      break;
    case 1:
      m[at] = static_cast<char>(rng() % 2 ? 0x3F : 0x7F);
      m[at + 1] = static_cast<char>(0xFF);
      break;
    default:
      m[at] = static_cast<char>(rng());
      break;
  }
  return m;
}

}  // namespace

TEST(ProgramFileFuzz, MutantsWithChangedLineCodeLoadAndRunOrAreRefused) {
  const auto files = fuzz_corpus("program_file");
  ASSERT_FALSE(files.empty());
  std::mt19937 rng(4107);
  constexpr int kMutants = 16;
  for (const auto& path : files) {
    const std::string dir = make_temp_dir();
    const std::string data = fuzz_read_file(path.string());
    std::string input;
    for (int i = 0; i < kMutants; ++i) {
      std::string m = mutate_code(data, rng);
      // Each mutant under a name of its own, in the record too.
      const std::string name = "M" + std::to_string(i);
      const size_t record = record_at(m);
      for (size_t k = 0; k < 8 && record + 3 + k < m.size(); ++k) m[record + 3 + k] = k < name.size() ? name[k] : ' ';
      write_program_file(dir + "/" + name, name, m);
      input += "LOAD \"" + name + "\"\nRUN\nCALL \"" + name + "\"\n";
    }
    // A mutant that runs may read the lines behind it as its INPUT or end
    // the task: the session need not reach its end, only end by itself.
    const KbasicRun run = run_kbasic(input, {}, {"ASAN_OPTIONS=detect_leaks=0"}, dir, 60);
    EXPECT_FALSE(fuzz_sanitizer_report(run.err)) << path.filename() << "\n" << run.err;
    EXPECT_GE(run.status, 0) << path.filename() << "\n" << run.err;
    EXPECT_LT(run.status, 128) << path.filename() << "\n" << run.err;
  }
}
