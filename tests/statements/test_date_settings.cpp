// SET CMASK, SET DATEMASK, SET DATESTRINGS, SETDAY and SETTIME typed at the
// console, read back through CMASK, DATEMASK, DATESTRINGS, DAY and masks.
#include <gtest/gtest.h>

#include "support/expect_printed.h"

namespace {

// Settings made by one row stay in force for the following rows, so the expected text often
// depends on a SET further up the table.
struct DateCase {
  const char* statement;
  const char* printed;
};

TEST(DateSettings, NumberMaskCharacters) {
  // Making the comma the decimal character also turns the thousands separator into a point: 1234.5
  // prints as 1.234,50 until a later row resets the mask. The refused masks separate two errors:
  // an item with nothing after "=" gives 46, while an unsuitable character or a currency text of
  // nine letters gives 17.
  DateCase cases[] = {
      {R"(PRINT "["+CMASK+"]")", "[]"},
      {R"(SET CMASK ".=,|$=EUR"; PRINT CMASK)", ".=,|$=EUR"},
      {R"(PRINT STR(1234.5:"#,##0.00"))", "1.234,50"},
      {R"(PRINT STR(1234.5:"$#,##0.00"))", "EUR1.234,50"},
      {R"(SET CMASK "$=|.=,")", "!ERROR=17  (Invalid Parameter)"},
      {R"(SET CMASK ".=")", "!ERROR=46  (String Size)"},
      {R"(SET CMASK "$=")", "!ERROR=46  (String Size)"},
      {R"(SET CMASK "$=ABCDEFGHI")", "!ERROR=17  (Invalid Parameter)"},
      {R"(SET CMASK ".=;")", "!ERROR=17  (Invalid Parameter)"},
      {R"(SET CMASK ".=.|X")", "!ERROR=46  (String Size)"},
      {R"(SET CMASK ""; PRINT "["+CMASK+"]"+STR(1234.5:"#,##0.00"))", "[]1,234.50"},
      {R"(SET CMASK "$=GBP"; PRINT CMASK)", "$=GBP"},
  };
  expect_printed(cases);
}

TEST(DateSettings, DateMaskAndNames) {
  // Day 730366 is 1 September 2000, a Friday, and serves as the fixed point for both directions. A
  // name list needs 19 entries, months first and then the days from Sunday: the list without DEC
  // has 18 and fails, and so does the one ending in the two-letter SA. The last row still prints
  // VENDREDI, which proves that the refused lists left the French names in place.
  DateCase cases[] = {
      {"PRINT DATEMASK", "DD-MON-YYYY HH:MI:SS"},
      {"PRINT DATESTRINGS",
       "JANUARY,FEBRUARY,MARCH,APRIL,MAY,JUNE,JULY,AUGUST,SEPTEMBER,OCTOBER,NOVEMBER,DECEMBER,SUNDAY,MONDAY,TUESDAY,"
       "WEDNESDAY,THURSDAY,FRIDAY,SATURDAY"},
      {R"(SET DATEMASK "YYYY/MM/DD"; PRINT DATEMASK+"|"+NTD(730366,""))", "YYYY/MM/DD|2000/09/01"},
      {R"(PRINT LEN(CDS),DTN("2000/09/01",""))", " 10 730366"},
      {R"(SET DATEMASK ""; PRINT DATEMASK)", "DD-MON-YYYY HH:MI:SS"},
      {R"(SET DATEMASK "DD"+CHR(9))", "!ERROR=17  (Invalid Parameter)"},
      {R"(SET DATESTRINGS "janvier,fevrier,mars,avril,mai,juin,juillet,aout,septembre,octobre,novembre,decembre,dimanche,lundi,mardi,mercredi,jeudi,vendredi,samedi"; PRINT NTD(730366,"Day DD Month YYYY"))",
       "Vendredi 01 Septembre 2000"},
      {R"(PRINT DTN("samedi 02 septembre 2000","day DD month YYYY"))", "!ERROR=26  (Variable Usage)"},
      {R"(PRINT DTN("SAMEDI 02 SEPTEMBRE 2000","DAY DD MONTH YYYY"))", " 730367"},
      {"PRINT DATESTRINGS",
       "JANVIER,FEVRIER,MARS,AVRIL,MAI,JUIN,JUILLET,AOUT,SEPTEMBRE,OCTOBRE,NOVEMBRE,DECEMBRE,DIMANCHE,LUNDI,MARDI,"
       "MERCREDI,JEUDI,VENDREDI,SAMEDI"},
      {R"(SET DATESTRINGS "JAN,FEB,MAR,APR,MAY,JUN,JUL,AUG,SEP,OCT,NOV,SUN,MON,TUE,WED,THU,FRI,SAT")",
       "!ERROR=17  (Invalid Parameter)"},
      {R"(SET DATESTRINGS "JAN,FEB,MAR,APR,MAY,JUN,JUL,AUG,SEP,OCT,NOV,DEC,SUN,MON,TUE,WED,THU,FRI,SA")",
       "!ERROR=17  (Invalid Parameter)"},
      {R"(SET DATESTRINGS "")", "!ERROR=17  (Invalid Parameter)"},
      {R"(SET DATESTRINGS "JANUARYJANUARYJANUARY,FEBRUARYFEBRUARY,MARCHMARCHMARCH,APRILAPRILAPRIL,MAYMAYMAYMAY,JUNEJUNEJUNE,JULY,AUGUST,SEPTEMBER,OCTOBER,NOVEMBER,DECEMBER,SUN,MON,TUE,WED,THU,FRI,SAT")",
       "!ERROR=33  (Memory Capacity)"},
      {R"(PRINT NTD(730366,"DAY"))", "VENDREDI"},
  };
  expect_printed(cases);
}

TEST(DateSettings, SetdayAndSettimeChecks) {
  // 2001 has no 29 February but 2000 does, so the same day is refused for 01 and accepted for 00.
  // Either separator works if used twice, and DAY returns it as typed. SETTIME takes hours with a
  // decimal fraction: 23.999 is 59.94 minutes past 23, shown as 23:59 without rounding up. The
  // clock is read back in the same typed line, since midnight is only 3.6 seconds away.
  DateCase cases[] = {
      {R"(SETDAY "02/29/01")", "!ERROR=40  (Numeric Value Overflow)"},
      {R"(SETDAY "02/29/00"; PRINT DAY)", "02/29/00"},
      {R"(SETDAY "12-31/99")", "!ERROR=20  (Statement Structure (Syntax))"},
      {R"(SETDAY "1/2/99")", "!ERROR=46  (String Size)"},
      {R"(SETDAY "13/01/99")", "!ERROR=40  (Numeric Value Overflow)"},
      {R"(SETDAY "04/31/99")", "!ERROR=40  (Numeric Value Overflow)"},
      {R"(SETDAY "0A/01/99")", "!ERROR=20  (Statement Structure (Syntax))"},
      {R"(SETDAY "12.25.99"; PRINT DAY)", "12.25.99"},
      {R"(SETTIME 25)", "!ERROR=40  (Numeric Value Overflow)"},
      {R"(SETTIME -1)", "!ERROR=40  (Numeric Value Overflow)"},
      {R"(SETTIME "X")", "!ERROR=26  (Variable Usage)"},
      {R"(SETTIME 23.999; PRINT NTD(0,"HH:MI"))", "23:59"},
      {R"(SETTIME 18.5; PRINT TIM)", " 18.5"},
  };
  expect_printed(cases);
}

// SETDAY's two-digit year is in the 2000s below 50 and in the 1900s from 50
// on, whatever the clock's own year.
TEST(DateSettings, SetdayCenturyRule) {
  // The years 49 and 50 test both sides of the boundary, giving 2049 and 1950. INT drops the time
  // of day from CDN before the year is formatted, and X$(1,11) keeps just the date part of CDS, 11
  // characters in "18-JUN-1952".
  DateCase cases[] = {
      {R"(SETDAY "06/18/52"; X$=CDS; PRINT NTD(INT(CDN),"YYYY")+"|"+X$(1,11))", "1952|18-JUN-1952"},
      {R"(SETDAY "01/01/50"; PRINT NTD(INT(CDN),"YYYY"))", "1950"},
      {R"(SETDAY "12/31/49"; PRINT NTD(INT(CDN),"YYYY"))", "2049"},
      {R"(SETDAY "07/04/76"; PRINT NTD(INT(CDN),"YYYY-MM-DD"))", "1976-07-04"},
      {R"(SETDAY "03/01/00"; PRINT NTD(INT(CDN),"YYYY"))", "2000"},
  };
  expect_printed(cases);
}

}  // namespace
