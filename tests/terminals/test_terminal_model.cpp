// Model records, applying a model to a device, and the definition built
// from its mnemonic table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/errors.h"
#include "startup/device_table.h"
#include "terminals/terminal_model.h"

namespace {

// A model record as the record buffer holds it: count, 28 bytes of key and
// name, the level-header offset, the header and the model data.
std::vector<uint8_t> record(const std::vector<uint8_t>& model, uint16_t offset = 0, uint8_t level = 0x07,
                            int claimed = -1) {
  // Byte layout: count at 0-1, key and name at 2-29, offset at 30-31 with the high byte first,
  // then the header at 32 plus the offset. The header is 01, the level and a two-byte length, so
  // with offset 0 the model starts at 36.
  std::vector<uint8_t> r(2 + 28, ' ');
  r.push_back(static_cast<uint8_t>(offset >> 8));
  r.push_back(static_cast<uint8_t>(offset));
  // Filler stops at 64 bytes, so an offset such as 0x7000 is stated in full but points far past
  // the end of a small record.
  for (uint16_t i = 0; i < offset && i < 64; ++i) r.push_back(0);  // the header's place moves by the offset
  r.push_back(0x01);
  r.push_back(level);
  // A claimed length of zero or more replaces the real one, while the model bytes stay as they
  // are. That gives records whose length field disagrees with their contents.
  const size_t m = claimed >= 0 ? static_cast<size_t>(claimed) : model.size();
  r.push_back(static_cast<uint8_t>(m >> 8));
  r.push_back(static_cast<uint8_t>(m));
  r.insert(r.end(), model.begin(), model.end());
  // The count is the one little-endian field and leaves out its own two bytes. It is written last
  // because it depends on the finished size.
  put_le16(r.data(), static_cast<uint16_t>(r.size() - 2));
  return r;
}

std::vector<uint8_t> assemble(const std::string& text) {
  std::vector<uint8_t> m;
  std::string error;
  EXPECT_TRUE(assemble_model_text(text, m, error)) << error;
  return m;
}

// Makes `count` distinct mnemonics named AA, AB and so on, each sending its own number as a single
// byte. Number 28 is BC (28 / 26 = 1, 28 % 26 = 2) and sends 1C, so a test can tell from the byte
// which line an entry came from. Descending order gives the same set with the highest name first.
std::string mnemonics(int count, bool descending) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const int n = descending ? count - 1 - i : i;
    char line[64];
    std::snprintf(line, sizeof line, "MNEMONIC %c%c 81 : %02X\n", 'A' + n / 26, 'A' + n % 26, n);
    text += line;
  }
  return text;
}

class ModelTest : public ::testing::Test {
 protected:
  DeviceRecord dev{};
  void SetUp() override {
    // Terminal states are held outside the fixture, so they are cleared before and after each test
    // to keep one test's model out of the next.
    reset_terminal_states();
    std::memcpy(dev.name, "T0", 2);
    dev.window_kind = 1;
  }
  void TearDown() override { reset_terminal_states(); }
  TerminalState& state() { return terminal_state(&dev); }
};

}  // namespace

TEST(ModelRecord, FindsTheModelDataOrRefusesTheRecord) {
  const std::vector<uint8_t> model(40, 0x55);
  uint32_t m = 0;
  std::vector<uint8_t> good = record(model);
  // 36 is 2 + 28 + 2 for count, key and offset, plus the 4 header bytes. An offset of 6 moves the
  // result to 42.
  EXPECT_EQ(parse_model_record(good.data(), good.size(), &m), 36);
  EXPECT_EQ(m, 40u);
  std::vector<uint8_t> moved = record(model, 6);
  EXPECT_EQ(parse_model_record(moved.data(), moved.size(), &m), 42);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
  };
  // The count of 18 agrees with the 20 bytes, so the record is refused for its size and not for a
  // wrong count.
  std::vector<uint8_t> short_record(20, 0);
  put_le16(short_record.data(), 18);
  // With offset 2 the header begins at byte 34, so bytes 32 and 33 are filler in front of it.
  // Setting both must give -2, even though the header itself is in order.
  std::vector<uint8_t> both_nonzero = record(model, 2);
  both_nonzero[32] = 1;
  both_nonzero[33] = 1;
  // -1 answers sizes and offsets that don't fit, -2 a wrong marker. The claimed length 41 is just
  // one more than the 40 bytes present, and 0x8000 is negative as a signed 16-bit word.
  const Case cases[] = {
      {"too short", short_record, -1},
      {"level 8 marker missing", record(model, 0, 0x08), -2},
      {"header bytes not zero", both_nonzero, -2},
      {"length past the record", record(model, 0, 0x07, 41), -1},
      {"length below 2", record(model, 0, 0x07, 1), -1},
      {"offset past the record", record(model, 0x7000), -1},
      {"negative offset", record(model, 0x8000), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_model_record(c.bytes.data(), c.bytes.size(), &m), c.result) << c.name;
}

TEST_F(ModelTest, ApplyingGivesGeometryKeysAndImage) {
  // Zero rows and columns stand for the default 24 by 80, hence an image of 1920 bytes. The two
  // editing keys come before the function keys and take 5 bytes each, 3 besides the sequence, so
  // the first function key is at offset 10 with index 2. A function key's three-byte sequence
  // makes the longest entry 6.
  std::vector<uint8_t> m = assemble("ROWS 0\nCOLUMNS 0\nFLAGS 8000\nKEY -1 1B 43\nKEY -4 1B 41\nKEY 0 1B 4F 50\nKEY 1 1B 4F 51\n" +
                                    mnemonics(6, false));
  set_device_model(&dev, m.data(), m.size());
  ASSERT_EQ(apply_terminal_model(&dev), 1);
  EXPECT_EQ(state().rows, 24);
  EXPECT_EQ(state().columns, 80);
  EXPECT_EQ(state().screen_image.size(), 1920u);
  EXPECT_EQ(state().key_count, 4u);
  EXPECT_EQ(state().key_buffer_size, 7u);  // longest entry 6, plus one
  const uint8_t* model = device_model(state());
  EXPECT_EQ(model_word(model, kModelFlags), 0x8000);  // machine order now
  EXPECT_EQ(static_cast<int16_t>(model_word(model, kModelFirstFkeyOffset)), 10);
  EXPECT_EQ(model_word(model, kModelFirstFkeyIndex), 2);
  // Applying again does not swap the words back.
  ASSERT_EQ(apply_terminal_model(&dev), 1);
  // The words are swapped in place, so a second swap would show up here as 0x0080.
  EXPECT_EQ(model_word(device_model(state()), kModelFlags), 0x8000);

  // With no function key the offset is -1 and the index equals the number of keys, 2. The image is
  // empty too, so nothing of the previous model's 1920 bytes is left.
  std::vector<uint8_t> editing_only = assemble("KEY -1 41\nKEY -2 42\n" + mnemonics(6, false));
  set_device_model(&dev, editing_only.data(), editing_only.size());
  ASSERT_EQ(apply_terminal_model(&dev), 1);
  EXPECT_EQ(static_cast<int16_t>(model_word(device_model(state()), kModelFirstFkeyOffset)), -1);
  EXPECT_EQ(model_word(device_model(state()), kModelFirstFkeyIndex), 2);
  EXPECT_TRUE(state().screen_image.empty());
}

TEST_F(ModelTest, DefinitionSortsCodesAndKeepsEachSequence) {
  // The thirty generated names run from BD down to AA, so sorting has to reverse them, and each
  // sequence must move with its code. CS is added last, making 31.
  std::vector<uint8_t> m = assemble("FLAGS 6000\nATTRIBUTE 7E\nCURSOR 2 3 1B 59 20 20\n" + mnemonics(30, true) +
                                    "MNEMONIC CS 83 A2 : 1B 48 1B 4A\n");
  set_device_model(&dev, m.data(), m.size());
  ASSERT_EQ(apply_terminal_model(&dev), 1);
  ASSERT_TRUE(state().has_definition);
  const TerminalDefinition& def = state().definition;
  ASSERT_EQ(def.mnemonic_count, 31u);
  for (uint32_t i = 1; i < def.mnemonic_count; ++i) ASSERT_LT(def.entries[i - 1].code, def.entries[i].code);
  const int aa = find_terminal_mnemonic(def, mnemonic_code('A', 'A'));
  ASSERT_GE(aa, 0);
  // AA sends a single zero byte, so the length has to be kept separately: a zero does not end a
  // sequence.
  ASSERT_EQ(def.entries[aa].length, 1u);
  EXPECT_EQ(def.entries[aa].sequence[0], 0);
  const int bc = find_terminal_mnemonic(def, mnemonic_code('B', 'C'));  // the 29th
  ASSERT_GE(bc, 0);
  EXPECT_EQ(def.entries[bc].sequence[0], 28);
  const int cs = find_terminal_mnemonic(def, mnemonic_code('C', 'S'));
  ASSERT_GE(cs, 0);
  EXPECT_EQ(def.entries[cs].action, 10u);  // from the built-in table
  EXPECT_EQ(def.entries[cs].pad, 3);
  EXPECT_EQ(def.entries[cs].second, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(def.entries[cs].sequence), def.entries[cs].length), "\x1bH\x1bJ");
  EXPECT_EQ(def.entries[aa].action, 0u);
  EXPECT_EQ(find_terminal_mnemonic(def, mnemonic_code('Z', 'Z')), -1);
  EXPECT_EQ(def.attribute_char_flag, 1);
  EXPECT_EQ(def.attribute_char, 0x7E);
  EXPECT_EQ(def.decimal_cursor, 1);
  std::string address;
  // The template's blanks are 32, so 4 becomes 36 and 11 becomes 43, written as decimal digits
  // after ESC Y.
  def.cursor_plain(def, 4, 11, address);
  EXPECT_EQ(address, "\x1bY3643");  // decimal rows and columns, offset by the template's blanks
}

TEST_F(ModelTest, MnemonicCountLimits) {
  std::vector<uint8_t> six = assemble(mnemonics(6, false));
  set_device_model(&dev, six.data(), six.size());
  EXPECT_EQ(apply_terminal_model(&dev), 1);
  // Counts just below six and just above 200 are refused: applying returns 0 and raises error 33.
  // The collector is made anew in each round, before the call, so the error read belongs to that
  // count.
  for (int count : {5, 201}) {
    std::vector<uint8_t> m = assemble(mnemonics(count, false));
    set_device_model(&dev, m.data(), m.size());
    DeferredErrors deferred;
    EXPECT_EQ(apply_terminal_model(&dev), 0) << count;
    EXPECT_EQ(deferred.stored(), 33) << count;
  }
}

TEST_F(ModelTest, SlavePrinterSequencesOfTheTaskTerminal) {
  std::vector<uint8_t> m = assemble(mnemonics(6, false) + "MNEMONIC SP : 1B 5B 35 69\nMNEMONIC EP : 1B 5B 34 69\n");
  set_device_model(&dev, m.data(), m.size());
  ASSERT_EQ(apply_terminal_model(&dev), 1);
  DeviceRecord other{};
  std::memcpy(other.name, "T9", 2);
  // Sequences are loaded just for the device that is the task's terminal. The other device is
  // tried first, while nothing has been loaded, so the null pointer shows that the call loaded
  // nothing. The global is cleared at the end because it points into this fixture.
  g_task_terminal = &dev;
  load_slave_printer_sequences(&other);
  EXPECT_EQ(g_slave_printer_sequences.start, nullptr);
  load_slave_printer_sequences(&dev);
  ASSERT_NE(g_slave_printer_sequences.start, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_slave_printer_sequences.start),
                        g_slave_printer_sequences.start_length),
            "\x1b[5i");
  EXPECT_EQ(g_slave_printer_sequences.stop_length, 4u);
  g_task_terminal = nullptr;
}

TEST(ModelText, BuiltinModelAndFaults) {
  const std::vector<uint8_t>& builtin = builtin_default_model();
  ASSERT_GE(builtin.size(), kModelMinimumBlock);
  EXPECT_EQ(builtin[kModelInterruptChar], 0x03);
  EXPECT_NE(find_model_mnemonic(builtin.data(), builtin.size(), mnemonic_code('C', 'S')), nullptr);
  EXPECT_EQ(builtin_mnemonic_action(mnemonic_code('W', 'S')), 114u);
  EXPECT_EQ(builtin_mnemonic_action(mnemonic_code('Q', 'Q')), 0u);
  std::vector<uint8_t> m;
  std::string error;
  // Each text has one fault: a number over 255, flags that are not hexadecimal, a three-letter
  // name, a key without bytes, a cursor position of 5 with a one-byte sequence, and an unknown
  // word.
  for (const char* bad : {"ROWS 300\n", "FLAGS xyz\n", "MNEMONIC ABC : 00\n", "KEY 1\n", "CURSOR 5 0 1B\n", "NONSENSE\n"})
    EXPECT_FALSE(assemble_model_text(bad, m, error)) << bad;
}

// Model texts come from files written anywhere: CRLF line ends, tabs and
// comments must read as the plain form does, and a fault names the line it
// is on counting blank and comment lines.
TEST(ModelText, LayoutOfTheTextDoesNotChangeTheModel) {
  const std::string plain = "ROWS 25\nKEY 1 81 41\nMNEMONIC CS F0 : 1B 33 00\n";
  const std::vector<uint8_t> expected = assemble(plain);
  // The second and third texts also end without a line feed, so the last line must count without
  // one. In the third, a # directly after 41 ends the value.
  for (const char* text : {
           "ROWS 25\r\nKEY 1 81 41\r\nMNEMONIC CS F0 : 1B 33 00\r\n",
           "\tROWS\t25\nKEY  1\v81 41   \n\fMNEMONIC CS F0 : 1B 33 00",
           "# heading\n\nROWS 25 # the rows\nKEY 1 81 41#\n   \nMNEMONIC CS F0 : 1B 33 00\n#",
       }) {
    EXPECT_EQ(assemble(text), expected) << text;
  }
  struct Case {
    const char* text;
    const char* error;
  } faults[] = {
      {"ROWS 25\n\n# note\nROWS 300\n", "line 4: a number 0-255 expected"},
      {"ROWS 25\r\nKEY 1\r\n", "line 2: a key code and its hex bytes expected"},
      {"ROWS 2#5\nROWS 2 5\n", "line 2: a number 0-255 expected"},
      {"ROWS\t25 NONSENSE\n", "line 1: a number 0-255 expected"},
  };
  for (const Case& c : faults) {
    std::vector<uint8_t> m;
    std::string error;
    EXPECT_FALSE(assemble_model_text(c.text, m, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Without a TCONFIG8 the task's terminal takes the built-in model: its keys
// must be those of the shipped STANDARD model, or F1 and the editing keys
// would change with the file's presence.
TEST(ModelText, BuiltinModelIsTheShippedStandardModel) {
  std::ifstream in(std::string(KB_SOURCE_DIR) + "/tools/tconfig_build/models.txt");
  ASSERT_TRUE(in.good());
  std::string text;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // "MODEL STANDARD" and the further names it is kept under.
    if (line == "MODEL STANDARD" || line.rfind("MODEL STANDARD ", 0) == 0) {
      // The heading is not copied, since the built-in text has no MODEL line. An END met before
      // this point belongs to another model and is passed over.
      inside = true;
    } else if (inside && line == "END") {
      break;
    } else if (inside) {
      text += line + "\n";
    }
  }
  // Both texts go through the assembler, so comments and spacing in the shipped file may differ,
  // but no byte of the resulting model may.
  std::vector<uint8_t> shipped, builtin;
  std::string error;
  ASSERT_TRUE(assemble_model_text(text, shipped, error)) << error;
  ASSERT_TRUE(assemble_model_text(kBuiltinModelText, builtin, error)) << error;
  EXPECT_EQ(shipped, builtin);
}
