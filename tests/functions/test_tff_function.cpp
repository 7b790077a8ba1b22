// TFF( typed at the console: URL coding, substitution, the cipher and
// the XML modes that are not built.
#include <gtest/gtest.h>

#include "support/expect_printed.h"

namespace {

// One line typed at the console and the text it must print. Failing cases expect the whole
// message, number and name, so a different error number fails the test too.
struct TffCase {
  const char* statement;
  const char* printed;
};

TEST(Tff, UrlCodingAndSubstitution) {
  // The statements are raw strings and the answers ordinary ones, so a single typed backslash
  // appears doubled on the right. Replacement text is not searched again: "aaa" with "a" to "aa"
  // gives six letters, not an endless growth. A bad hex digit (%4G) and a cut-off code (%4) are
  // different errors, 26 and 46.
  TffCase cases[] = {
      {R"(PRINT TFF("a b&c","E")+"|"+TFF("a b&c","E+")+"|"+TFF("a+b%26c","D+")+"|"+TFF("aXbXc","X","Y","s"))",
       "a%20b%26c|a+b%26c|a b&c|aYbXc"},
      {R"(PRINT TFF("a+b","D")+"|"+TFF("%41%62%2f","d")+"|"+TFF("Az09!()*-.\_~","e"))", "a+b|Ab/|Az09!()*-.\\_~"},
      {R"(PRINT TFF(CHR(0)+CHR(128)+CHR(255)+"/","E"))", "%00%80%FF%2F"},
      {R"(PRINT TFF(TFF("x y%z+"+CHR(200),"E+"),"D+"))", "x y%z+\xC3\x88"},  // CHR(200) shown in UTF-8
      {R"(PRINT "["+TFF("","E")+"]"+TFF("abc","","z","S"))", "[]abc"},
      {R"(PRINT TFF("aXbXc","X","Y","S")+"|"+TFF("abc","a,b","1,2",",","S")+"|"+TFF("aaa","a","aa","S"))",
       "aYbYc|12c|aaaaaa"},
      {R"(PRINT TFF("a-b","-","  +  ","S+")+"|"+TFF("a-b","-","  +  ","S"))", "a+b|a  +  b"},
      {R"(PRINT TFF("abc","a;b","1;2","","S"))", "abc"},
      {R"(PRINT TFF("%4G","D"))", "!ERROR=26  (Variable Usage)"},
      {R"(PRINT TFF("%4","D"))", "!ERROR=46  (String Size)"},
      {R"(PRINT TFF("abc","a,b","1",",","S"))", "!ERROR=20  (Statement Structure (Syntax))"},
      {R"(PRINT TFF("abc","a","S"))", "!ERROR=20  (Statement Structure (Syntax))"},
      {R"(PRINT TFF("abc",1,"S"))", "!ERROR=20  (Statement Structure (Syntax))"},
      {R"(PRINT TFF("abc","x","D"))", "!ERROR=20  (Statement Structure (Syntax))"},
      {R"(PRINT TFF("abc",""))", "!ERROR=17  (Invalid Parameter)"},
      {R"(PRINT TFF("abc","Q"))", "!ERROR=17  (Invalid Parameter)"},
      {R"(PRINT TFF("data","abc","C"))", "!ERROR=17  (Invalid Parameter)"},
      {R"(PRINT TFF("data","abcdefghi","C"))", "!ERROR=17  (Invalid Parameter)"},
      {R"(PRINT TFF("#FMT","XO"))", "!ERROR=162  (Format Name Has Not Been INCLUDEd)"},
      {R"(PRINT TFF("FMT","XO"))", "!ERROR=17  (Invalid Parameter)"},
      {R"(PRINT TFF("#FMT",1,"XI"))", "!ERROR=20  (Statement Structure (Syntax))"},
      {R"(PRINT TFF("#FMT","X"))", "!ERROR=17  (Invalid Parameter)"},
  };
  expect_printed(cases);
}

TEST(Tff, CipherTwiceGivesTheDataBack) {
  // The second case reads the A$ that the first one sets, so these two must stay in this order.
  // The data is 12 letters plus the bytes 0 and 255, hence the length of 14.
  TffCase cases[] = {
      {R"(A$=TFF("Invoice 1234"+CHR(0)+CHR(255),"KEY1","C"); PRINT LEN(A$),A$<>"Invoice 1234"+CHR(0)+CHR(255))", " 14 1"},
      {R"(PRINT TFF(A$,"KEY1","C")="Invoice 1234"+CHR(0)+CHR(255),TFF(A$,"KEY2","C")=TFF(A$,"KEY1","C"))", " 1 0"},
      {R"(B$=DIM(20000,"x"); PRINT TFF(TFF(B$,"12345678","c"),"12345678","C")=B$)", " 1"},
      {R"(PRINT "["+TFF("","ABCD","C")+"]")", "[]"},
      {R"(PRINT TFF("data","abcd"))", "!ERROR=17  (Invalid Parameter)"},
      {R"(PRINT TFF("data","abcd","x","C"))", "!ERROR=20  (Statement Structure (Syntax))"},
  };
  expect_printed(cases);
}

TEST(Tff, GrowthPastTheStringLimit) {
  // One letter doubled makes 80000 bytes and a space coded as %20 makes 90000, both refused; 20000
  // spaces become 60000 and still fit.
  TffCase cases[] = {
      {R"(X$=DIM(40000,"a"); PRINT LEN(TFF(X$,"a","bb","S")))", "!ERROR=46  (String Size)"},
      {R"(X$=DIM(30000," "); PRINT LEN(TFF(X$,"E")))", "!ERROR=46  (String Size)"},
      {R"(X$=DIM(20000," "); PRINT LEN(TFF(X$,"E")))", " 60000"},
  };
  expect_printed(cases);
}

}  // namespace
