// Program files end to end, the way a user works with them at the console:
// SAVE and LOAD across processes, RUN by name, CALL and ADDR from disk,
// DROP, DELETE, PSAVE with its password, LIST to channels and MERGE back,
// and files that are damaged or cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/run_kbasic.h"

namespace {

// One kbasic process in the directory; what it showed after its banner.
std::string program_session(const std::string& dir, const std::string& input) {
  const KbasicRun r = run_kbasic(input, {}, {}, dir, 60);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  const size_t at = r.out.find("READY\n");
  return at == std::string::npos ? r.out : r.out.substr(at + 6);
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lines 10-200, each printing its number.
std::string long_program() {
  std::string text;
  for (int n = 10; n <= 200; n += 10) text += std::to_string(n) + " PRINT \"L" + std::to_string(n) + "\"\n";
  return text;
}

const char kErr12[] = "!ERROR=12  (Undefined or Duplicate File ID)";
const char kErr13[] = "!ERROR=13  (File/Device Access)";
const char kErr17[] = "!ERROR=17  (Invalid Parameter)";
const char kErr18[] = "!ERROR=18  (Illegal Program Encryption Error)";
const char kErr19[] = "!ERROR=19  (Program Format or Size)";
const char kErr36[] = "!ERROR=36  (CALL/ENTER Mismatch)";
const char kErr45[] = "!ERROR=45  (Statement Usage)";

TEST(ProgramFiles, SaveInOneProcessLoadListAndRunInAnother) {
  const std::string dir = make_temp_dir();
  const std::string saved = program_session(dir, "10 A=1\n20 PRINT \"HELLO\",A\nSAVE \"T1\",2000\nSAVE \"NOFILE\"\n");
  EXPECT_TRUE(contains(saved, kErr12)) << saved;
  const std::string out = program_session(dir, "LOAD \"T1\"\nLIST\nRUN\n");
  EXPECT_TRUE(contains(out, "00010 LET A=1\n00020 PRINT \"HELLO\",A\n")) << out;
  EXPECT_TRUE(contains(out, "HELLO 1\n")) << out;
  // LOAD inside a program is refused; RUN "name" loads by name, and a
  // missing name leaves the program in memory alone.
  const std::string in_program = program_session(dir, "10 LOAD \"T1\"\nRUN\n");
  EXPECT_TRUE(contains(in_program, kErr45)) << in_program;
  const std::string by_name = program_session(dir, "10 PRINT \"OLD\"\nRUN \"T1\"\nRUN \"XX\"\nLIST\n");
  EXPECT_TRUE(contains(by_name, "HELLO 1\n")) << by_name;
  EXPECT_TRUE(contains(by_name, kErr12)) << by_name;
  EXPECT_FALSE(contains(by_name, "OLD")) << by_name;
  EXPECT_TRUE(contains(by_name, "00020 PRINT \"HELLO\",A")) << by_name;
  // A SAVE over the same file replaces it; the name stays with the program.
  const std::string again = program_session(dir, "LOAD \"T1\"\n30 PRINT \"MORE\"\nSAVE\n");
  EXPECT_FALSE(contains(again, "!ERROR")) << again;
  EXPECT_TRUE(contains(program_session(dir, "RUN \"T1\"\n"), "HELLO 1\nMORE\n"));
}

// A line that did not compile is stored as typed; the file that holds it
// loads again, lists it and reports its error when it runs.
TEST(ProgramFiles, ALineThatDidNotCompileSavesAndLoads) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 PRINT \"A\"\n20 PRINT ((\n30 PRINT \"C\"\nSAVE \"E1\",500\n");
  const std::string out = program_session(dir, "LOAD \"E1\"\nLIST\nRUN\n");
  EXPECT_FALSE(contains(out, kErr19)) << out;
  EXPECT_TRUE(contains(out, "00010 PRINT \"A\"\n*ERRV\n00020 PRINT ((\n00030 PRINT \"C\"\n")) << out;
  EXPECT_TRUE(contains(out, "A\n\n!ERROR=20  (Statement Structure (Syntax))\n00020 PRINT ((\n")) << out;
  EXPECT_TRUE(contains(program_session(dir, "CALL \"E1\"\n"), "!ERROR=20")) << dir;
}

TEST(ProgramFiles, CallAddrAndDrop) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 ENTER X,Y$\n20 X=X+1; Y$=\"Z\"\n30 EXIT\nSAVE \"P\",500\n");
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"10 A=1; B$=\"Q\"\n20 CALL \"P\",A,B$\n30 PRINT A,B$\nRUN\n", " 2Z\n"},
      {"10 A=1; B$=\"Q\"\n20 CALL \"P\",A+1,B$\n30 PRINT A,B$\nRUN\n", " 1Z\n"},
      {"10 A=1; B$=\"Q\"\n20 CALL \"P\",B$\nRUN\n", kErr36},
      {"ADDR \"P\"\nERASE \"P\"\n10 A=1; B$=\"Q\"\n20 CALL \"P\",A,B$\n30 PRINT A,B$\nRUN\n", " 2Z\n"},
      {"ADDR \"P\"\nDROP \"P\"\nDROP \"P\"\n", kErr13},
      {"DROP ALL\n", kErr12},
      {"CALL \"NOPE\"\n", kErr12},
  };
  for (const Case& c : cases) {
    const std::string out = program_session(dir, c.input);
    EXPECT_TRUE(contains(out, c.expected)) << c.input << "\n" << out;
  }
  // The ERASE case removed the file: CALL finds nothing any more.
  EXPECT_TRUE(contains(program_session(dir, "CALL \"P\"\n"), kErr12));
}

// The option is checked before the I/O-trigger library is looked for: only
// "IOT", and a member key of at most 8 characters. This directory has no
// library, and nothing was loaded to drop.
TEST(ProgramFiles, TheTriggerLibraryOption) {
  const std::string dir = make_temp_dir();
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"LOAD \"X\",OPT=\"IOT\"\n", "!ERROR=12  (Undefined or Duplicate File ID)"},
      {"LOAD \"X\",OPT=\"IO\"\n", "!ERROR=20  (Statement Structure (Syntax))"},
      {"LOAD \"ABCDEFGHI\",OPT=\"IOT\"\n", "!ERROR=46  (String Size)"},
      {"DROP \"X\",OPT=\"IOT\"\n", "!ERROR=13  (File/Device Access)"},
      {"DROP \"X\",OPT=\"IOTA\"\n", "!ERROR=20  (Statement Structure (Syntax))"},
  };
  for (const Case& c : cases) {
    const std::string out = program_session(dir, c.input);
    EXPECT_TRUE(contains(out, c.expected)) << c.input << out;
  }
}

TEST(ProgramFiles, ProtectedSaveAndLoad) {
  const std::string dir = make_temp_dir();
  const std::string made = program_session(dir, long_program() + "PROGRAM \"T2\",900\nPSAVE \"T2\"\nPSAVE \"T2\",PWD=\"KEY1\"\n"
                                                          "SAVE \"T3\",900\nDELETE 100,200\nSAVE \"T1\",900\n");
  EXPECT_TRUE(contains(made, kErr18)) << made;  // PSAVE without PWD=
  // Without the password the program runs, and lists only below line 100.
  const std::string plain = program_session(dir, "LOAD \"T2\"\nRUN\nLIST\n");
  EXPECT_TRUE(contains(plain, "L200\n")) << plain;
  EXPECT_TRUE(contains(plain, "00090 PRINT \"L90\"\n")) << plain;
  EXPECT_FALSE(contains(plain, "00100 PRINT")) << plain;
  EXPECT_TRUE(contains(plain, kErr18)) << plain;
  EXPECT_TRUE(contains(program_session(dir, "LOAD \"T2\"\nSAVE \"T9\",900\n"), kErr18));
  // With it, everything lists; a wrong or needless password is refused.
  const std::string keyed = program_session(dir, "LOAD \"T2\",PWD=\"KEY1\"\nLIST 190,200\n");
  EXPECT_TRUE(contains(keyed, "00190 PRINT \"L190\"\n00200 PRINT \"L200\"\n")) << keyed;
  EXPECT_FALSE(contains(keyed, "!ERROR")) << keyed;
  EXPECT_TRUE(contains(program_session(dir, "LOAD \"T2\",PWD=\"KEY2\"\n"), kErr18));
  EXPECT_TRUE(contains(program_session(dir, "LOAD \"T1\",PWD=\"KEY1\"\n"), kErr18));
  // No clear text of the protected lines is left in the file.
  const std::vector<uint8_t> bytes = file_bytes(dir + "/T2");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_TRUE(contains(text, "L90"));
  EXPECT_FALSE(contains(text, "L150"));
  // PSAVE of a program without line 100 is refused.
  EXPECT_TRUE(contains(program_session(dir, "LOAD \"T1\"\nPSAVE \"T1\",PWD=\"KEY1\"\n"), kErr18));

  // ENCRYPT replaces T3 by its enciphered form, which lists as T2 does;
  // a program without a line above 99 cannot be enciphered.
  const std::vector<uint8_t> t1 = file_bytes(dir + "/T1");
  const std::string enciphered = program_session(dir, "ENCRYPT \"T3\",\"T3\",PWD=\"KEY1\"\nENCRYPT \"T1\",\"T1\",PWD=\"KEY1\"\n");
  EXPECT_TRUE(contains(enciphered, kErr18)) << enciphered;
  EXPECT_EQ(file_bytes(dir + "/T1"), t1);
  const std::string t3 = program_session(dir, "LOAD \"T3\"\nRUN\nLIST\n");
  EXPECT_TRUE(contains(t3, "L200\n")) << t3;
  EXPECT_TRUE(contains(t3, "00090 PRINT \"L90\"\n")) << t3;
  EXPECT_FALSE(contains(t3, "00100 PRINT")) << t3;
  EXPECT_TRUE(contains(program_session(dir, "LOAD \"T3\",PWD=\"KEY1\"\nLIST 200\n"), "00200 PRINT \"L200\""));
  // A copy under a new name leaves its source; the copy is created.
  program_session(dir, "LOAD \"T2\",PWD=\"KEY1\"\nSAVE \"T6\",900\nENCRYPT \"T6\",\"T7\",PWD=\"KEY2\"\n");
  EXPECT_FALSE(file_bytes(dir + "/T6").empty());
  EXPECT_TRUE(contains(program_session(dir, "LOAD \"T7\",PWD=\"KEY2\"\nLIST 200\n"), "00200 PRINT \"L200\""));
}

TEST(ProgramFiles, ListingErrorsAndDelete) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 PRINT 1\nSAVE \"T1\",500\n");
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"10 PRINT 1\nLIST 10,5\n", kErr45},
      {"10 PRINT 1\nOPEN (1,OPT=\"TEXT\")\"NOTES\"\nLIST (1)\n", kErr17},
      {"LOAD \"T1\"\nDELETE 1,65534\nSAVE\n", kErr17},
  };
  put_file(dir + "/NOTES", {});
  for (const Case& c : cases) {
    const std::string out = program_session(dir, c.input);
    EXPECT_TRUE(contains(out, c.expected)) << c.input << "\n" << out;
  }
}

TEST(ProgramFiles, ListToASerialFileAndMergeBack) {
  const std::string dir = make_temp_dir();
  const std::string x(150, 'X');
  const std::string program = "10 A$=\"" + x + "\"; PRINT LEN(A$)\n20 FOR I=1 TO 2; PRINT I; NEXT I\n";
  const std::string listed = program_session(dir, program + "LIST\n");
  const std::string out = program_session(dir, program + "SERIAL \"S1\",10,40\nOPEN (1)\"S1\"\nLIST (1)\nCLOSE (1)\n"
                                                 "DELETE 1,65534\nOPEN (1)\"S1\"\nMERGE (1)\nLIST\nRUN\n");
  const size_t at = listed.find("00010");
  ASSERT_NE(at, std::string::npos) << listed;
  EXPECT_TRUE(contains(out, listed.substr(at, listed.find("\n", listed.find("00020")) - at))) << out;
  EXPECT_TRUE(contains(out, " 150\n")) << out;
  // A line longer than the record width goes out as continuation records.
  const std::string narrow = program_session(dir, program + "INDEXED \"I1\",10,60\nOPEN (2)\"I1\"\nLIST (2)\nCLOSE (2)\n"
                                                    "DELETE 1,65534\nOPEN (2)\"I1\"\nMERGE (2)\nRUN\n");
  EXPECT_TRUE(contains(narrow, " 150\n")) << narrow;
  const std::vector<uint8_t> indexed = file_bytes(dir + "/I1");
  const std::string records(indexed.begin(), indexed.end());
  EXPECT_TRUE(contains(records, "00010:")) << records;
}

// TABLE 7F with the lower-case letters mapped to upper case, or the reverse.
std::string case_table_line(int number, bool to_upper) {
  const char* hex = "0123456789ABCDEF";
  std::string line = std::to_string(number) + " TABLE 7F";
  for (int c = 0; c < 128; ++c) {
    int v = c;
    if (to_upper && c >= 'a' && c <= 'z') v = c - 32;
    if (!to_upper && c >= 'A' && c <= 'Z') v = c + 32;
    line += hex[v >> 4];
    line += hex[v & 15];
  }
  return line + "\n";
}

TEST(ProgramFiles, ListingFitsTheTerminalTranslatesAndMarksErrors) {
  const std::string dir = make_temp_dir();
  // The console's terminal has 80 columns: records of 79, 70 text bytes each.
  const std::string x(100, 'X');
  const std::string console = program_session(dir, "10 PRINT \"" + x + "\"\nLIST\n");
  EXPECT_TRUE(contains(console, "00010 PRINT \"" + x.substr(0, 63) + "\n00010:" + x.substr(63) + "\"\n")) << console;
  // TBL= translates the statement text, never the line number.
  const std::string lower = case_table_line(5, false);
  const std::string listed = program_session(dir, lower + "20 PRINT \"HELLO\"; GOTO 20\nLIST (0,TBL=5)20\n");
  EXPECT_TRUE(contains(listed, "00020 print \"hello\"; goto 00020\n")) << listed;
  EXPECT_TRUE(contains(program_session(dir, lower + "20 PRINT 1\nLIST (0,TBL=20)\n"), kErr45));
  EXPECT_TRUE(contains(program_session(dir, lower + "20 PRINT 1\nLIST (0,TBL=15)\n"), "!ERROR=21  (Statement Number Error)"));
  // A line stored with a compile error is led by "*ERR", ESC 1, the error's
  // column, "V" and ESC "LF"; MERGE skips the marker.
  const std::string errors = "30 PRINT ((\n40 PRINT \"ABCDEFGHIJKLMNOPQRSTUV\" ((\n";
  program_session(dir, errors + "SERIAL \"S2\",10,40\nOPEN (1)\"S2\"\nLIST (1)\nCLOSE (1)\n"
                        "INDEXED \"I2\",10,20\nOPEN (1)\"I2\"\nLIST (1)40\nCLOSE (1)\n");
  const std::vector<uint8_t> serial = file_bytes(dir + "/S2");
  const std::string s2(serial.begin(), serial.end());
  EXPECT_TRUE(contains(s2, std::string("*ERR\x1b\x01\x0dV\x1bLF\x12" "00030 PRINT ((\x1bLF", 26))) << s2;
  EXPECT_TRUE(contains(s2, std::string("*ERR\x1b\x01\x25V\x1bLF", 11))) << s2;
  // In records of 20 bytes the column 37 lies in the third record.
  const std::vector<uint8_t> indexed = file_bytes(dir + "/I2");
  const std::string i2(indexed.begin(), indexed.end());
  EXPECT_TRUE(contains(i2, std::string("00040:EFGHIJKLMNO\x1bLF*ERR\x1b\x01\x0fV\x1bLF", 31))) << i2;
  const std::string merged = program_session(dir, "OPEN (1)\"S2\"\nMERGE (1)\nLIST\n");
  EXPECT_TRUE(contains(merged, "00030 PRINT ((\n*ERRV\n00040 PRINT \"ABCDEFGHIJKLMNOPQRSTUV\" ((\n")) << merged;
  // MERGE with TBL= translates each line before it is entered.
  const std::string text = "10 print \"a\"\n20 goto 10\n30 end\n";
  put_file(dir + "/M4", std::vector<uint8_t>(text.begin(), text.end()));
  const std::string upper = program_session(dir, case_table_line(5, true) + "OPEN (1,OPT=\"TEXT\")\"M4\"\nMERGE (1,TBL=5)\nLIST 10,30\n");
  EXPECT_TRUE(contains(upper, "00010 PRINT \"A\"\n00020 GOTO 00010\n00030 END")) << upper;
  EXPECT_TRUE(contains(program_session(dir, "OPEN (1,OPT=\"TEXT\")\"M4\"\nMERGE (1,TBL=5)\n"),
                       "!ERROR=21  (Statement Number Error)"));
}

TEST(ProgramFiles, MergeOfATextFile) {
  const std::string dir = make_temp_dir();
  put_file(dir + "/M1", {'1', '0', ' ', 'P', 'R', 'I', 'N', 'T', ' ', '1', '\n', '2', '0', ' ', 'P', 'R', 'I', 'N', 'T',
                         ' ', '2', '\n'});
  const std::string two = program_session(dir, "OPEN (1,OPT=\"TEXT\")\"M1\"\nMERGE (1)\nLIST\n");
  EXPECT_TRUE(contains(two, "!ERROR=2  (End-of-File)")) << two;
  EXPECT_TRUE(contains(two, "00010 PRINT 1\n00020 PRINT 2\n")) << two;
  const std::string end_text = "10 PRINT 1\n20 PRINT 2\n30 END\n40 PRINT 4\n";
  put_file(dir + "/M2", std::vector<uint8_t>(end_text.begin(), end_text.end()));
  const std::string ended = program_session(dir, "OPEN (1,OPT=\"TEXT\")\"M2\"\nMERGE (1)\nLIST\n");
  EXPECT_FALSE(contains(ended, "!ERROR")) << ended;
  EXPECT_TRUE(contains(ended, "00030 END")) << ended;
  EXPECT_FALSE(contains(ended, "00040")) << ended;
  const std::string bad = "PRINT 1\n";
  put_file(dir + "/M3", std::vector<uint8_t>(bad.begin(), bad.end()));
  EXPECT_TRUE(contains(program_session(dir, "OPEN (1,OPT=\"TEXT\")\"M3\"\nMERGE (1)\n"), kErr45));
  // A file an editor wrote opens without OPT="TEXT" as a file of no type of
  // its own; MERGE still reads it line by line, CR LF and long lines too,
  // and the channel reads blocks again afterwards.
  const std::string edited = "10 PRINT \"" + std::string(900, 'W') + "\"\r\n20 PRINT 2\r\n";
  put_file(dir + "/M5", std::vector<uint8_t>(edited.begin(), edited.end()));
  const std::string plain =
      program_session(dir, "OPEN (1)\"M5\"\nMERGE (1)\nREAD RECORD (1,IND=0)X$\nPRINT LEN(X$)\nRUN\n");
  EXPECT_TRUE(contains(plain, "!ERROR=2  (End-of-File)")) << plain;
  EXPECT_TRUE(contains(plain, std::string(900, 'W') + "\n 2\n")) << plain;
  EXPECT_TRUE(contains(plain, " 512\n")) << plain;
}

// Source written by a Linux editor is UTF-8: MERGE takes such a line as the
// same line typed, one byte a character; a line that is not UTF-8 (what
// LIST wrote in the system's own bytes) keeps its bytes.
TEST(ProgramFiles, MergeTakesUtf8LinesAsTyped) {
  const std::string dir = make_temp_dir();
  const std::string line = "10 A$=\"M\xC3\xBCller\"";  // UTF-8, as typed at a Linux terminal
  const std::string text = line + "\n20 PRINT LEN(A$),A$\n";
  put_file(dir + "/U8", std::vector<uint8_t>(text.begin(), text.end()));
  const std::string merged = program_session(dir, "OPEN (1,OPT=\"TEXT\")\"U8\"\nMERGE (1)\nRUN\nLIST\n");
  const std::string typed = program_session(dir, text + "RUN\nLIST\n");
  ASSERT_TRUE(contains(typed, " 6M\xC3\xBCller\n")) << typed;
  ASSERT_TRUE(contains(merged, " 6M\xC3\xBCller\n")) << merged;
  // The same run and the same listing, byte for byte.
  EXPECT_EQ(merged.substr(merged.find(" 6M")), typed.substr(typed.find(" 6M"))) << merged;
  // The system's own byte for the letter is no UTF-8: it stays one byte.
  const std::string listed = "10 A$=\"M\xFCller\"\n20 PRINT LEN(A$),A$\n";
  put_file(dir + "/L1", std::vector<uint8_t>(listed.begin(), listed.end()));
  const std::string kept = program_session(dir, "OPEN (1,OPT=\"TEXT\")\"L1\"\nMERGE (1)\nRUN\n");
  EXPECT_TRUE(contains(kept, " 6M\xC3\xBCller\n")) << kept;
}

TEST(ProgramFiles, DamagedFilesAreRefusedAndTheProgramInMemoryStays) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 ENTER X\n20 X=X*2\n30 PRINT \"IN\",X\n40 EXIT\nSAVE \"P\",500\n");
  const std::vector<uint8_t> good = file_bytes(dir + "/P");
  ASSERT_GT(good.size(), 60u);
  std::vector<uint8_t> cut(good.begin(), good.end() - 9);
  put_file(dir + "/P", cut);
  for (const char* statement : {"LOAD \"P\"", "RUN \"P\"", "CALL \"P\",A", "ADDR \"P\""}) {
    const std::string out = program_session(dir, std::string("10 PRINT \"KEPT\"\n") + statement + "\nLIST\n");
    EXPECT_TRUE(contains(out, kErr19)) << statement << "\n" << out;
    EXPECT_TRUE(contains(out, "00010 PRINT \"KEPT\"")) << statement << "\n" << out;
  }
  // Every single-byte change either loads a sound program or gives 19.
  for (size_t i = 26; i < good.size(); ++i) {
    std::vector<uint8_t> changed = good;
    changed[i] ^= 0x5A;
    put_file(dir + "/P", changed);
    const KbasicRun r = run_kbasic("A=3\nCALL \"P\",A\nPRINT \"DONE\"\n", {}, {}, dir, 30);
    EXPECT_EQ(r.status, script_status(r.out)) << "byte " << i << ": " << r.err;
    EXPECT_TRUE(contains(r.out, "DONE")) << "byte " << i << ": " << r.out;
  }
}

// Bytes changed inside a line's code (a string's head zeroed, so its text
// reads as codes; a condition's jump word sent past the line): LOAD, CALL
// and ADDR check every line's structure and give 19, and no program that
// loads makes the run read outside the program area.
TEST(ProgramFiles, ChangedCodeBytesInALineGive19OrRunSoundly) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 PRINT \"WHILE\"\nSAVE \"P\",1000\n");
  std::vector<uint8_t> bytes = file_bytes(dir + "/P");
  ASSERT_GT(bytes.size(), 58u);
  std::fill(bytes.begin() + 54, bytes.begin() + 58, 0);
  put_file(dir + "/P", bytes);
  for (const char* statement : {"LOAD \"P\"", "CALL \"P\"", "ADDR \"P\""}) {
    const std::string out = program_session(dir, std::string(statement) + "\nRUN\n");
    EXPECT_TRUE(contains(out, kErr19)) << statement << "\n" << out;
  }
  // Every run of four bytes zeroed, and every pair made a far jump word, in
  // a program of conditions, strings and statements: each copy loads and
  // runs in one session, which must live to its end.
  program_session(dir, "10 A=1; B$=\"WHILE\"; IF A=1 AND B$>\"A\" OR A<0 THEN PRINT \"T\"+B$ ELSE PRINT \"F\"\n"
               "20 IF A<>1 THEN GOTO 10\n30 PRINT \"END\"\nSAVE \"Q\",1000\n");
  const std::vector<uint8_t> good = file_bytes(dir + "/Q");
  ASSERT_GT(good.size(), 60u);
  std::string input;
  int copies = 0;
  for (size_t at = 50; at + 4 <= good.size(); ++at) {
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<uint8_t> changed = good;
      if (kind == 0) {
        std::fill(changed.begin() + at, changed.begin() + at + 4, 0);
      } else {
        changed[at] = 0x3F;
        changed[at + 1] = 0xFF;
      }
      const std::string name = "C" + std::to_string(copies++);
      put_file(dir + "/" + name, changed);
      input += "LOAD \"" + name + "\"\nRUN\n";
    }
  }
  const KbasicRun r = run_kbasic(input + "PRINT \"ALL DONE\"\n", {}, {}, dir, 120);
  // Copies that give 19 show their error at the console, so the session
  // ends with status 1: an exit of its own, not a crash.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.out, "ALL DONE")) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
}

// kbasic with files limited to `limit` bytes: a write past it fails (EFBIG)
// instead of killing the process.
std::string session_with_file_limit(const std::string& dir, const std::string& input, rlim_t limit) {
  const std::string in_path = dir + "/../in-" + std::to_string(getpid());
  const std::string out_path = in_path + ".out";
  std::ofstream(in_path) << input;
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(dir.c_str()) != 0) _exit(125);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
    _exit(126);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const std::vector<uint8_t> out = file_bytes(out_path);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return std::string(out.begin(), out.end());
}

TEST(ProgramFiles, FixupFindsDefinitionsAgainAndRefusesDuplicates) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 AAAA: PRINT 1\n20 BBBB: PRINT 2\n30 IF X=0 THEN X=1; GOTO BBBB\nSAVE \"FX\",900\n");
  const std::string fixed = program_session(dir, "FIXUP \"FX\"\nRUN \"FX\"\n");
  EXPECT_FALSE(contains(fixed, "!ERROR")) << fixed;
  EXPECT_TRUE(contains(fixed, " 1\n 2\n 2\n")) << fixed;
  // Line 20 made to define label 1 as well: AAAA is defined twice.
  std::vector<uint8_t> bytes = file_bytes(dir + "/FX");
  const uint8_t second[] = {0x8E, 0x6B, 0xF4, 0xA1, 0x00, 0x02};
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(second), std::end(second));
  ASSERT_NE(at, bytes.end());
  at[5] = 0x01;
  put_file(dir + "/FX", bytes);
  const std::string twice = program_session(dir, "FIXUP \"FX\"\n");
  EXPECT_TRUE(contains(twice, "!ERROR=21  (Statement Number Error)")) << twice;
  EXPECT_EQ(file_bytes(dir + "/FX"), bytes);
}

TEST(ProgramFiles, EditfOnlyAtTheConsole) {
  const std::string dir = make_temp_dir();
  EXPECT_TRUE(contains(program_session(dir, "10 EDITF\nRUN\n"), kErr45));
  // The editor program is looked for like any CALLed program.
  EXPECT_TRUE(contains(program_session(dir, "EDITF\n"), kErr12));
}

TEST(ProgramFiles, AFailedSaveLeavesTheOldFileWhole) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 PRINT \"SMALL\"\nSAVE \"T1\",500\n");
  const std::vector<uint8_t> old = file_bytes(dir + "/T1");
  ASSERT_FALSE(old.empty());
  std::string big;
  for (int n = 10; n <= 400; n += 10) big += std::to_string(n) + " PRINT \"" + std::string(60, 'Y') + "\"\n";
  const std::string out = session_with_file_limit(dir, big + "SAVE \"T1\"\nPRINT \"GOES ON\"\n", 1024);
  EXPECT_TRUE(contains(out, "!ERROR=")) << out;
  EXPECT_TRUE(contains(out, "GOES ON")) << out;
  EXPECT_EQ(file_bytes(dir + "/T1"), old);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "T1" || name == "TERMINAL") << name;
  }
  EXPECT_TRUE(contains(program_session(dir, "RUN \"T1\"\n"), "SMALL\n"));
}

// A task killed inside SAVE leaves its temporary file "<name>.~<pid>": the
// next SAVE of that name removes those of processes that no longer run,
// and leaves a running one's alone.
TEST(ProgramFiles, SaveRemovesTheTemporaryFilesOfKilledTasks) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 PRINT \"OLD\"\nSAVE \"T1\",500\n");
  // Tasks killed while saving: real ones first.
  std::string big;
  for (int n = 10; n <= 3000; n += 10) big += std::to_string(n) + " PRINT \"" + std::string(100, 'Z') + "\"\n";
  const std::string script = dir + "/../save-" + std::to_string(getpid());
  std::ofstream(script) << big << "SAVE \"T1\"\n";
  int left = 0;
  for (int round = 0; round < 40 && left == 0; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      const int in = open(script.c_str(), O_RDONLY);
      const int out = open("/dev/null", O_WRONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(dir.c_str()) != 0) _exit(125);
      execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
      _exit(126);
    }
    // Kill it once its temporary file is there.
    for (int tries = 0; tries < 2000 && left == 0; ++tries) {
      for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("T1.~", 0) == 0) ++left;
      if (left == 0) usleep(200);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::remove(script.c_str());
  // And one of a process that surely ended, and one of this live process.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  put_file(dir + "/T1.~" + std::to_string(gone), {1, 2, 3});
  put_file(dir + "/T1.~" + std::to_string(getpid()), {1, 2, 3});
  // The kills above left at least one behind.
  EXPECT_GT(left, 0);
  const std::string saved = program_session(dir, "10 PRINT \"NEW\"\nSAVE \"T1\"\n");
  EXPECT_FALSE(contains(saved, "!ERROR")) << saved;
  std::vector<std::string> temporaries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("T1.~", 0) == 0) temporaries.push_back(name);
  }
  EXPECT_EQ(temporaries, std::vector<std::string>{"T1.~" + std::to_string(getpid())});
  EXPECT_TRUE(contains(program_session(dir, "RUN \"T1\"\n"), "NEW\n"));
}

// Process numbers come round again: a temporary file that a killed task
// left under the number a later task now has is stale too, and that
// task's SAVE replaces the file (it failed with 0, the name taken).
TEST(ProgramFiles, SaveRemovesAStaleTemporaryCarryingItsOwnProcessNumber) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 PRINT \"OLD\"\nSAVE \"T1\",500\n");
  const std::string script = dir + "/../own-" + std::to_string(getpid());
  std::ofstream(script) << "10 PRINT \"NEW\"\nSAVE \"T1\"\nPRINT \"ERR=\"+STR(ERR)\n";
  const std::string out_path = script + ".out";
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(125);
    put_file(dir + "/T1.~" + std::to_string(getpid()), {1, 2, 3});
    const int in = open(script.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
    _exit(126);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::string printed;
  {
    std::ifstream in(out_path);
    printed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(script.c_str());
  std::remove(out_path.c_str());
  EXPECT_FALSE(contains(printed, "!ERROR")) << printed;
  EXPECT_FALSE(std::filesystem::exists(dir + "/T1.~" + std::to_string(child)));
  EXPECT_TRUE(contains(program_session(dir, "RUN \"T1\"\n"), "NEW\n"));
}

// A file in the old format (the program record first, no name areas, the
// one-letter references of older programs) is converted by LOAD line by
// line; CALL refuses it.
TEST(ProgramFiles, OldFormatFileLoadsLineByLine) {
  const std::string dir = make_temp_dir();
  program_session(dir, "10 PRINT \"PLACE\"\nPROGRAM \"OLD\",2000\nSAVE \"OLD\"\n");
  std::vector<uint8_t> file = file_bytes(dir + "/OLD");
  ASSERT_GT(file.size(), 26u);
  const std::vector<uint8_t> lines = {
      // 10 PRINT "OLD",A with A in the older two-byte form
      0x0F, 0x00, 0x0A, 0x25, 0xF4, 0xF1, 0xE3, 0x03, 'O', 'L', 'D', 0xF0, 0xD0, 0x00, 0xF2,
      0x08, 0x00, 0x14, 0x36, 0xE0, 0x00, 0x28, 0xF2,  // 20 GOTO 40
      0x0C, 0x00, 0x1E, 0x25, 0xF4, 0xF1, 0xE3, 0x03, 'N', 'O', 'T', 0xF2,
      0x0C, 0x00, 0x28, 0x25, 0xF4, 0xF1, 0xE3, 0x03, 'E', 'N', 'D', 0xF2,
      0x05, 0xFF, 0xFF, 0x34, 0xF2};  // the end line
  std::vector<uint8_t> old(file.begin(), file.begin() + 26);
  const size_t length = 12 + lines.size();
  old.insert(old.end(), {static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length), 'O', 'L', 'D', ' ', ' ', ' ', ' ', ' ', 0});
  old.insert(old.end(), lines.begin(), lines.end());
  old.resize(std::max(old.size(), file.size()), 0);
  put_file(dir + "/OLD", old);
  const std::string out = program_session(dir, "LOAD \"OLD\"\nLIST\nRUN\nPRINT PGN\n");
  EXPECT_TRUE(contains(out, "00010 PRINT \"OLD\",A\n00020 GOTO 00040\n00030 PRINT \"NOT\"\n00040 PRINT \"END\"\n"))
      << out;
  EXPECT_TRUE(contains(out, "OLD 0\nEND\n")) << out;
  EXPECT_TRUE(contains(out, "READY\nOLD ")) << out;  // PGN: the file's name
  EXPECT_FALSE(contains(out, "!ERROR")) << out;
  EXPECT_TRUE(contains(program_session(dir, "CALL \"OLD\"\n"), kErr19));
  // A record whose lines run past it is refused, the program in memory kept.
  old[26 + 2] = 20;
  put_file(dir + "/OLD", old);
  const std::string cut = program_session(dir, "10 PRINT \"KEPT\"\nLOAD \"OLD\"\nLIST\n");
  EXPECT_TRUE(contains(cut, kErr19)) << cut;
  EXPECT_TRUE(contains(cut, "00010 PRINT \"KEPT\"")) << cut;
}

}  // namespace
