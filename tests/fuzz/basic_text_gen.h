// Random BASIC text for the fuzzers: expressions over the operators and the
// built-in functions, statements, and whole console sessions of numbered
// lines, immediate statements, RUN and LIST. Mostly well-formed, with a
// share of broken text. Nothing here reaches outside the task: no SYSTEM,
// no external calls, no file statements.
#pragma once
#include <string>

#include "fuzz_runner.h"

namespace basic_gen {

// A quarter of the draws come from the edge values, such as 2147483647 and 2147483648 on either
// side of the signed 32-bit limit.
inline std::string number(FuzzRng& r) {
  static const char* const special[] = {"0",          "1",   "-1",   "2147483647", "2147483648", "-2147483648",
                                        "16777215",   ".5",  "1.5",  "99999999999999", "1E30", "1E-30",
                                        "1E127",      "1E-128", ".01", "0.005", "65535", "32768", "1E14", "-0"};
  switch (r.below(4)) {
    case 0: return r.pick(special);
    case 1: return std::to_string(r.below(100));
    // The remainder is taken before the cast, so it fits the signed type; the result runs from
    // -50000000000 to 49999999999.
    case 2: return std::to_string(static_cast<int64_t>(r.next() % 100000000000ull) - 50000000000ll);
    default: return std::to_string(r.below(1000)) + "." + std::to_string(r.below(1000));
  }
}

// The constants carry their own delimiters and can be pasted into a statement as they are. Some
// look like numbers, which gives NUM( something it can convert.
inline std::string string_constant(FuzzRng& r) {
  static const char* const texts[] = {"\"\"", "\"A\"", "\"HELLO\"", "\"CUSTOMER\"", "\"123\"", "\"  X  \"",
                                      "$41FF00$", "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"", "\"1E5\"", "\"-3.25\""};
  return r.pick(texts);
}

// The names are few so that statements meet the same variables again. A(I) takes its subscript
// from whatever the FOR loops or assignments left in I.
inline std::string num_var(FuzzRng& r) {
  static const char* const names[] = {"A", "B", "I", "J", "X", "N", "S", "C", "A(1)", "A(I)", "B(2,3)", "K%"};
  return r.pick(names);
}
inline std::string str_var(FuzzRng& r) {
  static const char* const names[] = {"A$", "B$", "K$", "S$", "A$(1)", "A$(2,3)", "B$(I)", "C$(1,1)"};
  return r.pick(names);
}

// num_expr and str_expr call each other, so this one has to be declared before the first is
// defined.
std::string str_expr(FuzzRng& r, int depth);

inline std::string num_expr(FuzzRng& r, int depth) {
  // Each nested call passes depth - 1 and depth 0 gives a leaf, so the recursion ends. The 25
  // percent chance of an early leaf keeps many expressions shorter than the depth allows.
  if (depth <= 0 || r.chance(25)) return r.chance(50) ? number(r) : num_var(r);
  static const char* const ops[] = {"+", "-", "*", "/", "^", "**"};
  static const char* const one[] = {"ABS(", "EPT(", "FPT(", "INT(", "SGN(", "EXP(", "NLG(", "SQR(", "SIN(",
                                    "COS(", "TAN(", "ATN(", "ACS(", "ASN(", "FIX(", "RND(", "LOG("};
  static const char* const two[] = {"MOD(", "ATQ(", "MAX(", "MIN("};
  static const char* const of_string[] = {"ASC(", "LEN(", "DEC(", "NUM(", "UNT(", "LRC("};
  switch (r.below(8)) {
    case 0:
    case 1:
    // The parentheses make the text group as it was generated, whatever the precedence of the
    // operators inside.
    case 2: return "(" + num_expr(r, depth - 1) + r.pick(ops) + num_expr(r, depth - 1) + ")";
    case 3: return "-" + num_expr(r, depth - 1);
    case 4: return std::string(r.pick(one)) + num_expr(r, depth - 1) + ")";
    case 5: {
      std::string s = std::string(r.pick(two)) + num_expr(r, depth - 1);
      // One argument is already there and one to three follow, so MOD( can get as many as four,
      // just like MAX(.
      for (uint32_t n = 1 + r.below(3); n > 0; --n) s += "," + num_expr(r, depth - 1);
      return s + ")";
    }
    case 6: return std::string(r.pick(of_string)) + str_expr(r, depth - 1) + ")";
    default: {
      // POS( takes a relation between two strings as its argument, not a comma-separated list.
      if (r.chance(50)) return "POS(" + str_expr(r, depth - 1) + "=" + str_expr(r, depth - 1) + ")";
      static const char* const rel[] = {"=", "<", ">", "<=", ">=", "<>"};
      return "(" + num_expr(r, depth - 1) + r.pick(rel) + num_expr(r, depth - 1) + ")";
    }
  }
}

inline std::string str_expr(FuzzRng& r, int depth) {
  if (depth <= 0 || r.chance(25)) return r.chance(50) ? string_constant(r) : str_var(r);
  static const char* const of_string[] = {"HTA(", "ATH(", "SWP(", "NOT(", "SDX(", "UPK(", "CPL("};
  static const char* const two_strings[] = {"AND(", "IOR(", "XOR("};
  switch (r.below(7)) {
    case 0:
    // No parentheses are needed here, since joining strings gives the same result in any grouping.
    case 1: return str_expr(r, depth - 1) + "+" + str_expr(r, depth - 1);
    case 2: return std::string(r.pick(of_string)) + str_expr(r, depth - 1) + ")";
    case 3: return std::string(r.pick(two_strings)) + str_expr(r, depth - 1) + "," + str_expr(r, depth - 1) + ")";
    case 4: {
      static const char* const masks[] = {"", ":\"##0.00\"", ":\"000\"", ":\"-#,##0\"", ":\"$###.##CR\""};
      // The mask follows the number directly and brings its own colon, as in STR(7:"000"); the
      // empty entry gives STR( without a mask.
      return "STR(" + num_expr(r, depth - 1) + r.pick(masks) + ")";
    }
    case 5: {
      std::string s = r.chance(50) ? "CHR(" + num_expr(r, depth - 1) + ")" : "BIN(" + num_expr(r, depth - 1) + "," + number(r) + ")";
      return s;
    }
    default: {
      // Built before the choice between PAD( and CVT(, so its random draws are spent even when
      // PAD( does not use it. Moving it would change the text a given seed produces.
      std::string s = "(" + str_expr(r, depth - 1) + ")";
      if (r.chance(50)) return "PAD(" + str_expr(r, depth - 1) + "," + num_expr(r, depth - 1) + ")";
      return "CVT(" + s + "," + number(r) + ")";
    }
  }
}

inline std::string condition(FuzzRng& r) {
  static const char* const rel[] = {"=", "<", ">", "<=", ">=", "<>"};
  // Strings are compared with strings and numbers with numbers, so the two sides agree in type.
  // The AND or OR tail is added to numeric comparisons alone.
  if (r.chance(30)) return str_expr(r, 1) + r.pick(rel) + str_expr(r, 1);
  std::string c = num_expr(r, 2) + r.pick(rel) + num_expr(r, 1);
  if (r.chance(20)) c += std::string(r.chance(50) ? " AND " : " OR ") + num_var(r) + r.pick(rel) + number(r);
  return c;
}

// Random bytes in the printable range and a few controls.
inline std::string garbage(FuzzRng& r) {
  std::string s;
  for (uint32_t n = 1 + r.below(40); n > 0; --n) {
    const uint32_t k = r.below(100);
    // Of 100 draws, 90 give a printable character from 32 to 126, 5 a control below 32 and 5 a
    // byte from 128 up.
    s += static_cast<char>(k < 90 ? 32 + r.below(95) : (k < 95 ? r.below(32) : 128 + r.below(128)));
  }
  // The text becomes part of one console line; a line end inside it would turn the rest into a
  // separate line.
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// One statement for a program line numbered `line` of a program whose lines
// are 10, 20, ... last: jumps go forward, loops are bounded.
inline std::string statement(FuzzRng& r, int line, int last) {
  auto forward = [&] { return std::to_string(line + 10 * (1 + static_cast<int>(r.below(3)))); };
  // Ranges from 10 to last + 10, so with last = 50 the target 60 names a line that was never
  // entered.
  auto any_line = [&] { return std::to_string(10 * (1 + static_cast<int>(r.below(static_cast<uint32_t>(last / 10 + 1))))); };
  switch (r.below(24)) {
    case 0: return num_var(r) + "=" + num_expr(r, 3);
    case 1: return str_var(r) + "=" + str_expr(r, 3);
    case 2: return "PRINT " + num_expr(r, 3) + (r.chance(50) ? "," + str_expr(r, 2) : "");
    case 3: return "PRINT " + str_expr(r, 3) + ";" + num_expr(r, 1);
    case 4: return "IF " + condition(r) + " THEN PRINT \"T\" ELSE PRINT \"F\"";
    case 5: return "IF " + condition(r) + " THEN GOTO " + forward();
    case 6: return "GOTO " + forward();
    // Unlike GOTO here, this may name its own line or an earlier one, so calls can pile up without
    // a RETURN.
    case 7: return "GOSUB " + any_line();
    case 8: return "RETURN";
    case 9: return "ON " + num_expr(r, 1) + " GOTO " + forward() + "," + forward();
    case 10: return "FOR I=" + number(r) + " TO " + std::to_string(r.below(8)) + (r.chance(30) ? " STEP " + number(r) : "");
    case 11: return "NEXT I";
    case 12: return "FOR J=1 TO 3; " + num_var(r) + "=" + num_expr(r, 2) + "; NEXT J";
    // The body prints or assigns a string variable, so nothing in it can reset C and the loop ends
    // after three passes.
    case 13: return "C=0; WHILE C<3; C=C+1; " + (r.chance(50) ? str_var(r) + "=" + str_expr(r, 2) : "PRINT C") + "; WEND";
    case 14: return "DIM A(" + std::to_string(r.below(12)) + "),B(3,4),A$(" + std::to_string(r.below(40)) + ")";
    // Cuts a subscripted name back to the bare one, A$(2,3) to A$, so that the new dimension can
    // be appended.
    case 15: return "DIM " + str_var(r).substr(0, 2) + "(" + number(r) + ")";
    case 16: return "SETERR " + forward();
    // E limits the retries to two. It is missing from num_var, so no random assignment can set it
    // back.
    case 17: return "IF E<2 THEN E=E+1; RETRY";
    case 18: return "EXITTO " + forward();
    case 19: return r.chance(50) ? "END" : "STOP";
    case 20: return "REM " + garbage(r);
    case 21: return "CLEAR";
    case 22: return "LIST " + any_line() + "," + any_line();
    default: return garbage(r);
  }
}

// A console session: numbered lines (some replaced or deleted), immediate
// statements, RUN and LIST, in a random order.
inline std::string session(FuzzRng& r) {
  std::string s;
  // Gives 2 to 15 lines, numbered 10 up to 20 at least and 150 at most.
  const int lines = 2 + static_cast<int>(r.below(14));
  const int last = lines * 10;
  for (int round = 0; round < 2; ++round) {
    for (int line = 10; line <= last; line += 10) {
      // The first round enters every line; the second types about 30 percent again, which replaces
      // them before the next RUN.
      if (round == 1 && !r.chance(30)) continue;
      std::string text = statement(r, line, last);
      if (r.chance(25)) text += "; " + statement(r, line, last);
      s += std::to_string(line) + " " + text + "\n";
    }
    for (uint32_t n = r.below(4); n > 0; --n) {
      switch (r.below(6)) {
        case 0: s += "PRINT " + num_expr(r, 3) + "\n"; break;
        case 1: s += str_var(r) + "=" + str_expr(r, 2) + "\n"; break;
        case 2: s += "LIST\n"; break;
        case 3: s += std::to_string(10 * (1 + r.below(static_cast<uint32_t>(lines)))) + "\n"; break;  // deletes it
        case 4: s += "GOTO " + std::to_string(10 * (1 + r.below(static_cast<uint32_t>(lines)))) + "\n"; break;
        // An immediate statement has no line of its own, so 0 is passed and forward jumps lead to
        // 10, 20 or 30.
        default: s += statement(r, 0, last) + "\n"; break;
      }
    }
    s += "RUN\n";
  }
  if (r.chance(50)) s += "LIST\n";
  return s;
}

// A session of immediate PRINT and LET lines over random expressions.
inline std::string expression_session(FuzzRng& r) {
  // Gives the plain variables of num_var and str_var known values first, so later lines compute
  // with more than zeros and empty strings. The subscripted names are left without a DIM. The line
  // end in the middle makes this two console lines.
  std::string s = "A=3; B=-2.5; I=2; J=1; X=1E20; N=7; S=0; C=0; K%=5\nA$=\"ABCDEF\"; B$=\"XYZ\"; K$=\"CUSTOMER42\"; S$=\"\"\n";
  for (uint32_t n = 10 + r.below(30); n > 0; --n) {
    // Two of the five draws reach the default, so numeric PRINT lines are the most frequent, and
    // their expressions nest one level deeper.
    switch (r.below(5)) {
      case 0: s += num_var(r) + "=" + num_expr(r, 4) + "\n"; break;
      case 1: s += str_var(r) + "=" + str_expr(r, 4) + "\n"; break;
      case 2: s += "PRINT " + str_expr(r, 4) + "\n"; break;
      default: s += "PRINT " + num_expr(r, 5) + "\n"; break;
    }
  }
  return s;
}

}  // namespace basic_gen
