// The built-in mnemonic table: every two-letter mnemonic the terminal layer
// knows, with its action number. A terminal model that defines a mnemonic
// gets the action of the same code from here.
#include "terminals/terminal_model.h"

namespace {

// Maps a mnemonic's code to its action number through a fixed table built at compile time and
// searched from the front. The actions run from 1 to 114, so the 0 returned for an unknown code
// can't be mistaken for one of them.
struct BuiltinMnemonic {
  MnemonicCode code;
  uint32_t action;
};

// Passes the first two characters of the literal to mnemonic_code; a third would be ignored
// without an error.
constexpr BuiltinMnemonic M(const char* c, uint32_t action) { return {mnemonic_code(c[0], c[1]), action}; }

// The lookup goes by code, so the order of entries doesn't matter, but a code should appear once:
// a second entry for it would never be reached.
constexpr BuiltinMnemonic kBuiltinMnemonics[] = {
    M("BS", 1),   M("CE", 2),   M("CF", 3),   M("CH", 4),   M("CI", 5),   M("CL", 6),   M("CN", 7),
    M("CO", 8),   M("CR", 9),   M("CS", 10),  M("DN", 11),  M("DO", 12),  M("EL", 13),  M("FF", 14),
    M("LD", 15),  M("LF", 16),  M("LI", 17),  M("RB", 18),  M("RC", 19),  M("RM", 20),  M("SB", 21),
    M("SF", 22),  M("SL", 23),  M("TI", 24),  M("VT", 25),  M("YN", 26),  M("BR", 27),  M("ER", 28),
    M("BU", 29),  M("EU", 30),  M("BB", 31),  M("BD", 32),  M("BV", 33),  M("BF", 34),  M("EB", 35),
    M("BM", 36),  M("EM", 37),  M("BG", 38),  M("EG", 39),  M("RS", 40),  M("BT", 41),  M("ET", 42),
    M("ES", 43),  M("IC", 44),  M("DC", 45),  M("BE", 46),  M("EE", 47),  M("BI", 48),  M("EI", 49),
    M("UC", 50),  M("LC", 51),  M("BO", 52),  M("EO", 53),  M("RL", 54),  M("RP", 55),  M("TR", 56),
    M("CU", 57),  M("DM", 58),  M("WO", 59),  M("WN", 60),  M("WC", 61),  M("G0", 62),  M("G1", 63),
    M("G2", 64),  M("G3", 65),  M("G4", 66),  M("G5", 67),  M("G6", 68),  M("G7", 69),  M("G8", 70),
    M("G9", 71),  M("GA", 72),  M("GB", 73),  M("GC", 74),  M("GD", 75),  M("GE", 76),  M("GF", 77),
    M("GS", 78),  M("GH", 79),  M("GV", 80),  M("GL", 81),  M("GR", 82),  M("GU", 83),  M("SH", 84),
    M("MO", 85),  M("MN", 86),  M("K0", 87),  M("K1", 88),  M("K2", 89),  M("K3", 90),  M("K4", 91),
    M("K5", 92),  M("K6", 93),  M("K7", 94),  M("K8", 95),  M("K9", 96),  M("KA", 97),  M("KB", 98),
    M("KC", 99),  M("KD", 100), M("KE", 101), M("KF", 102), M("PS", 103), M("PE", 104), M("EF", 105),
    M("EX", 106), M("KW", 107), M("KX", 108), M("KY", 109), M("KZ", 110), M("MB", 111), M("ME", 112),
    M("NS", 113), M("WS", 114),
};
// Ties the table to the declared count: adding or removing an entry without changing
// kBuiltinMnemonicCount stops the build.
static_assert(sizeof kBuiltinMnemonics / sizeof kBuiltinMnemonics[0] == kBuiltinMnemonicCount);

}  // namespace

uint32_t builtin_mnemonic_action(MnemonicCode code) {
  for (const BuiltinMnemonic& m : kBuiltinMnemonics)
    if (m.code == code) return m.action;
  return 0;
}
