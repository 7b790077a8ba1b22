// Records read and written through formats: a whole format in an I/O list
// is the record (separated by its field layout when the dictionary asks
// for one), data names take fields, and the items of a linked channel
// fill the data names of its link format.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

// ORDERS and CUST as the other tests have them, CUSTP with a field layout.
std::string dictionary_text() {
  return std::string(fmttest::kOrdersText) +
         "FORMAT CUSTP POSITIONS\n"
         "FIELD NAME LEN=6\n"
         "FIELD CITY LEN=4\n"
         "FIELD NO LEN=2 TYPE=4 PREC=1\n"
         "LINK CUSTL KIND=I DATA=CUSTF FORMAT=CUST\n";
}

TEST(FormatIo, AWholeFormatIsTheRecordAndDataNamesTakeFields) {
  const std::string dir = fmttest::dictionary_dir(dictionary_text());
  const Line lines[] = {
      {"INDEXED \"F\",10,40", kOk, {}},
      {"OPEN (1)\"F\"", kOk, {}},
      {"FORMATINCLUDE #CUSTP", kOk, {}},
      {"FORMATINCLUDE #ORDERS", kOk, {}},
      {"LET #CUSTP.NAME=\"Bob\",#CUSTP.CITY=\"Rome\",#CUSTP.NO=7", kOk, {}},
      // A layout: each field followed by the channel's separator.
      {"WRITE (1,IND=0)#CUSTP", kOk, {}},
      {"READ RECORD (1,IND=0)A$", kOk, {}},
      {"PRINT A$(1,6),\"|\",A$(8,4),\"|\",HTA(A$(13,2)),\"|\",POS(SEP=A$(7,1)),POS(SEP=A$(12,1))", kOk, {"Bob   |Rome|0007| 1 1"}},
      {"LET #CUSTP.NAME=\"\",#CUSTP.NO=1", kOk, {}},
      {"READ (1,IND=0)#CUSTP", kOk, {}},
      {"PRINT #CUSTP.NAME,#CUSTP.CITY,#CUSTP.NO", kOk, {"Bob   Rome 7"}},
      // Fields of the same record into data names, in another order.
      {"READ (1,IND=0)#CUSTP.CITY,#CUSTP.NAME", kOk, {}},
      {"PRINT #CUSTP.NAME,\"|\",#CUSTP.CITY,\"|\"", kOk, {"Rome  |Bob |"}},
      // Without a layout the image goes as it is, and the statement writes
      // no separator after it.
      {"LET #ORDERS.AMT=123.45", kOk, {}},
      {"WRITE (1,IND=1)#ORDERS", kOk, {}},
      {"READ RECORD (1,IND=1)A$", kOk, {}},
      {"PRINT LEN(A$),HTA(A$(2,4))", kOk, {" 4000003039"}},
      {"LET #ORDERS.AMT=0", kOk, {}},
      {"READ (1,IND=1)#ORDERS", kOk, {}},
      {"PRINT #ORDERS.AMT", kOk, {" 123.45"}},
      // Text that is no number for a numeric data name; formats not included.
      {"WRITE (1,IND=2)\"ABC\"", kOk, {}},
      {"READ (1,IND=2)#ORDERS.AMT", 166, {}},
      {"PRINT DNE", kOk, {"#ORDERS.AMT                   "}},
      {"READ (1,IND=0)#NOPE", 161, {}},
      {"WRITE (1,IND=3)#NOPE", 161, {}},
      // An occurring field without subscript moves all its occurrences
      // (PRINT shows values: it wants one occurrence).
      {"FORMATINCLUDE #LINES", kOk, {}},
      {"LET #LINES.CODE(1)=\"X1\",#LINES.CODE(2)=\"Y2\",#LINES.CODE(3)=\"Z3\"", kOk, {}},
      {"WRITE (1,IND=4)#LINES.CODE", kOk, {}},
      {"LET #LINES.CODE(2)=\"\"", kOk, {}},
      {"READ (1,IND=4)#LINES.CODE", kOk, {}},
      {"PRINT #LINES.CODE(2)", kOk, {"Y2"}},
      {"READ RECORD (1,IND=4)A$", kOk, {}},
      {"PRINT A$(1,6)", kOk, {"X1Y2Z3"}},
      {"PRINT #LINES.CODE", 165, {}},
      // A whole format takes the rest of the record.
      {"READ (1,IND=0)A$,#CUSTP", kOk, {}},
      {"PRINT A$,\"|\",#CUSTP.NAME,\"|\"", kOk, {"Bob   |Rome  |"}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(FormatIo, TheItemsOfALinkedChannelFillItsLinkFormat) {
  const std::string dir = fmttest::dictionary_dir(dictionary_text());
  const Line lines[] = {
      {"INDEXED \"CUSTF\",10,22", kOk, {}},
      {"OPEN (1,OPT=\"LINK\")\"CUSTL\"", kOk, {}},
      {"OPEN (2)\"CUSTF\"", kOk, {}},
      {"WRITE (1,IND=0)\"Widget\",\"Paris\",42", kOk, {}},
      {"READ RECORD (2,IND=0)A$", kOk, {}},
      {"PRINT A$(1,18),\"|\",HTA(A$(19,4)),LEN(A$)", kOk, {"Widget    Paris   |0000002A 22"}},
      {"PRINT #CUST.NAME,#CUST.CUST-NO", kOk, {"Widget     42"}},
      // A skipped item leaves its data name as it was.
      {"WRITE (1,IND=1)\"Gadget\",*,7", kOk, {}},
      {"READ RECORD (2,IND=1)A$", kOk, {}},
      {"PRINT A$(1,18),\"|\"", kOk, {"Gadget    Paris   |"}},
      // Reading: the items take the data names in order.
      {"READ (1,IND=0)N$,*,N", kOk, {}},
      {"PRINT N$,\"|\",N", kOk, {"Widget    | 42"}},
      {"READ (1,IND=1)N$,C$,N,X$", 1, {}},
      {"PRINT N$,C$,N", kOk, {"Gadget    Paris    7"}},
      {"DIM Z$[1]", kOk, {}},
      {"READ (1,IND=0)Z$[ALL]", kOk, {}},
      {"PRINT Z$[0],Z$[1]", kOk, {"Widget    Paris   "}},
      // The RECORD forms move the record as it stands.
      {"READ RECORD (1,IND=0)R$", kOk, {}},
      {"PRINT LEN(R$)", kOk, {" 22"}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(FormatIo, LetOfAFormatFromIolTakesTheSeparatedFields) {
  const std::string dir = fmttest::dictionary_dir(dictionary_text());
  const Line lines[] = {
      {"10 IOLIST A$,B$", kOk, {}},
      {"FORMATINCLUDE #CUSTP", kOk, {}},
      {"A$=\"Ann\",B$=\"Oslo\"", kOk, {}},
      {"LET #CUSTP=IOL(10)", kOk, {}},
      {"PRINT #CUSTP.NAME,\"|\",#CUSTP.CITY,\"|\"", kOk, {"Ann   |Oslo|"}},
      {"X$=IOL(10)", kOk, {}},
      {"PRINT LEN(X$)", kOk, {" 9"}},
  };
  fmttest::expect_lines(dir, lines);
}

// A whole format may stand anywhere in an I/O list. On a linked channel
// the data names after it take the link format's fields in order; on any
// other channel it takes the rest of the record, so an item after it finds
// no field (1), and a written format is followed by the next item's text.
TEST(FormatIo, AWholeFormatAndDataNamesShareOneList) {
  const std::string dir = fmttest::dictionary_dir(dictionary_text());
  const Line lines[] = {
      {"INDEXED \"CUSTF\",10,22", kOk, {}},
      {"OPEN (1,OPT=\"LINK\")\"CUSTL\"", kOk, {}},
      {"WRITE (1,IND=0)\"Widget\",\"Paris\",42", kOk, {}},
      {"FORMATINCLUDE #CUST", kOk, {}},
      {"10 READ (1,IND=0)#CUST,#CUST.NAME", kOk, {}},
      {"20 WRITE (2,IND=0)#CUST,\"tail\"", kOk, {}},
      {"LIST", kOk, {"00010 READ (1,IND=0) #CUST,#CUST.NAME", "00020 WRITE (2,IND=0) #CUST,\"tail\""}},
      {"LET #CUST.NAME=\"\",#CUST.CITY=\"\"", kOk, {}},
      {"READ (1,IND=0)#CUST,#CUST.NAME", kOk, {}},
      {"PRINT #CUST.NAME,\"|\",#CUST.CITY,\"|\",#CUST.CUST-NO", kOk, {"Widget    |Paris   | 42"}},
      {"INDEXED \"F\",10,40", kOk, {}},
      {"OPEN (2)\"F\"", kOk, {}},
      {"WRITE (2,IND=0)#CUST,\"tail\"", kOk, {}},
      {"READ RECORD (2,IND=0)A$", kOk, {}},
      {"PRINT A$(1,18),HTA(A$(19,4)),A$(23,4)", kOk, {"Widget    Paris   0000002Atail"}},
      {"READ (2,IND=0)#CUST,#CUST.NAME", 1, {}},
      {"PRINT #CUST.CITY", kOk, {"Paris   "}},
  };
  fmttest::expect_lines(dir, lines);
}

// Under a mask the text of a data name is formatted by its field: dates
// and fields of numeric presentation give a number for the mask, plain
// text stays text (20 under a numeric mask), as does text no number is.
TEST(FormatIo, AMaskFormatsADataNamesTextByItsField) {
  const std::string dir = fmttest::dictionary_dir(std::string(fmttest::kOrdersText) +
                                                  "FORMAT TEXTS\nFIELD NUMT LEN=6 MASK=4\nFIELD NAME LEN=6\n");
  const Line lines[] = {
      {"FORMATINCLUDE #ORDERS", kOk, {}},
      {"FORMATINCLUDE #TEXTS", kOk, {}},
      {"LET #ORDERS.DUE=\"A51231\",#TEXTS.NUMT=\"12.5\",#TEXTS.NAME=\"12.5\"", kOk, {}},
      {"PRINT #ORDERS.DUE:\"####-##-##\",\"|\",#ORDERS.DUE", kOk, {"2005-12-31|20051231"}},
      {"PRINT #TEXTS.NUMT:\"###.00\"", kOk, {" 12.50"}},
      {"PRINT #TEXTS.NAME:\"###.00\"", 20, {}},
      {"LET #TEXTS.NUMT=\"abc\"", kOk, {}},
      {"PRINT #TEXTS.NUMT:\"###.00\"", 20, {}},
      {"A$=#ORDERS.DUE", kOk, {}},
      {"PRINT A$:\"####-##-##\"", 20, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
