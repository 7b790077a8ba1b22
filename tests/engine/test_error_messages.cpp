/*
 * Pins the error message table and its lookup against a separate copy of the numbers and texts.
 * One test walks g_error_messages by position, the next looks each number up through
 * find_error_message, and the last tries numbers without an entry and the 65535 form of -1. The
 * walk relies on the table ending in an entry with a null text. A change to a number, a text or
 * the order has to be made in the engine's table and in this copy together.
 */
#include "engine/error_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of the expected copy. The text points at a string literal, so a row owns nothing and the
// pointer stays valid for the whole run.
struct Expected {
  int number;
  const char* text;
};

// Every number and text the operator may see, in table order.
const std::vector<Expected>& expected_messages() {
  // Built on the first call and then shared by the tests, so the returned reference never dangles.
  // Row order matters here, because the first test compares by position.
  static const std::vector<Expected> table = {
      {0, "File or Record or Device Busy/Timeout Error"},
      {1, "End-of-Record"},
      {2, "End-of-File"},
      {3, "Key Field Not Found"},
      {7, "File Corruption Detected"},
      {10, "File ID Size or Key Usage"},
      {11, "Missing or Duplicate key"},
      {12, "Undefined or Duplicate File ID"},
      {13, "File/Device Access"},
      {14, "File/Device Usage"},
      {15, "Out of Disk Space"},
      {16, "Disk Directory Capacity"},
      {17, "Invalid Parameter"},
      {18, "Illegal Program Encryption Error"},
      {19, "Program Format or Size"},
      {20, "Statement Structure (Syntax)"},
      {21, "Statement Number Error"},
      {22, "Uninitialized Variable"},
      {24, "Function Name Definition"},
      {25, "Undefined Function"},
      {26, "Variable Usage"},
      {27, "RETURN Without GOSUB"},
      {28, "NEXT Without FOR"},
      {29, "Undefined Mnemonic Constant"},
      {30, "Program Checksum Error"},
      {31, "Internal Stack Overflow"},
      {32, "Record Too Large for Buffer"},
      {33, "Memory Capacity"},
      {34, "FOR/NEXT GOSUB/RETURN Stack Overflow"},
      {35, "LISTer Stack Overflow"},
      {36, "CALL/ENTER Mismatch"},
      {37, "Structure/Locate Table Overflow"},
      {38, "Illegal Command in a Public Program"},
      {39, "Escape in a Public Program"},
      {40, "Numeric Value Overflow"},
      {41, "Integer Range"},
      {42, "Nonexistent Subscript"},
      {43, "Numeric Format Mask Overflow"},
      {44, "Step Size Zero"},
      {45, "Statement Usage"},
      {46, "String Size"},
      {47, "Invalid Substring Reference"},
      {48, "Input Verification"},
      {49, "Global Variable Error"},
      {50, "Cannot Remove Primary Sort"},
      {51, "Cannot Have More Than 16 Sorts for a MSORT File"},
      {52, "Cannot Have More Than 16 Sorts for a KISAM File"},
      {53, "Too Many Segment Definitions"},
      {54, "Primary Key Must Be Unique"},
      {55, "Sort Name Too Long"},
      {56, "Field Number Greater Than 255"},
      {57, "Undefined Mode"},
      {58, "Field Does Not Exist"},
      {60, "Transaction Log File Not Open"},
      {61, "Transaction in Progress"},
      {62, "Transaction Not Started"},
      {63, "Transaction Log Already Opened"},
      {64, "Channel Not Opened For Transaction Modifications"},
      {65, "Transaction \"IN PROGRESS\" File Exists"},
      {66, "Transaction Processing not allowed while Journaling"},
      {67, "Transaction Log File could not be created"},
      {70, "Windows Terminal Driver Was Not Selected When This Task Started"},
      {71, "Windows Error: Too Many Active Windows or Panels"},
      {72, "Windows Error: Attempt to Delete or Save the Main Window"},
      {73, "Windows Error: Illegal Value in Attribute Map or String"},
      {74, "Windows Error: The Windows System is Disabled"},
      {75, "Windows Error: Illegal Length or Value for Window Name"},
      {76, "Windows Error: Illegal String Parameter Length"},
      {77, "Windows Error: Illegal Numeric Parameter Value"},
      {78, "Windows Error: Wrong Format or Length for Command Option"},
      {79, "Windows Error: Illegal Window Command Option Keyword"},
      {80, "Windows Error: Attempt to Use Same Optional Parameter Twice"},
      {81, "Windows Error: Non Keyword= Option Used as a Keyword= Option"},
      {82, "Windows Error: Illegal Window Command Option Keyword Value"},
      {83, "Windows Error: Border Character Must Be a Printable Character"},
      {84, "Windows Error: Illegal Format or Value for Border Attribute"},
      {85, "Windows Error: Illegal Window Command Option Keyword Value"},
      {86, "Windows Error: Illegal Window Command Option for This Command"},
      {87, "Windows Error: New Window or I/O Region Will Not Fit"},
      {88, "Windows Error: Undefined or Duplicate Window Name"},
      {89, "Windows Error: Wrong Format for Window Contents Maps(s) "},
      {90, "Windows Error: Map Length Wrong for this Window or I/O Region"},
      {91, "Windows Error: Illegal Map Type"},
      {92, "Windows Error: Unprintable Character in Text Map or String"},
      {93, "Windows Error: I/O Region Column and/or Row Count is Zero"},
      {94, "Windows Error: Illegal Coordinate or Length for Get/Put Command"},
      {95, "Windows Error: Cannot Change a Function Key that Does Not Exist"},
      {103, "Unexpected Operating System Error"},
      {107, "Secondary Key file is out of sync with Data File"},
      {150, "Unexpected Foreign Server Error"},
      {160, "Program Contains Invalid Format/Data Name References"},
      {161, "Undefined Format Name"},
      {162, "Format Name Has Not Been INCLUDEd"},
      {163, "Undefined Data Name"},
      {164, "Data Name Does Not Allow Multiple Occurrences"},
      {165, "Invalid Occurrence"},
      {166, "String/Numeric Mismatch of Data Name"},
      {167, "Invalid Value for Data Name"},
      {168, "Undefined Data Dictionary"},
      {169, "Format Corruption Detected"},
      {170, "Format Cannot Be DELETEd ( OPEN LINK )"},
      {171, "Undefined Link Name"},
      {172, "Cannot Process a Format/Data Name in the IOLIST of an OPEN LINK"},
      {173, "Link Corruption Detected"},
      {174, "Invalid Secondary Key Definition"},
      {175, "Cannot Create Format Alias from Another Alias"},
      {176, "Global/Local Mismatch for Format Alias"},
      {177, "Format Alias Already Exists"},
      {178, "Invalid Format Alias"},
      {179, "Illegal Link Reference in File Suffix Method"},
      {-1, "Directive or Function not available in this version of BASIC"},
  };
  // The -1 row comes last although it is the smallest number, which is why the ascending check
  // stops one row short of the end.
  return table;
}

// Compares row by row, so a missing or swapped entry shows up at the index where the two tables
// part, and the entries after it may fail as well.
TEST(ErrorMessages, TableHoldsEveryNumberAndTextInOrder) {
  const auto& want = expected_messages();
  // Guards the copy itself before it is used as a measure: 5 rows up to 7, 13 for 10 to 22, 35 for
  // 24 to 58, 8 for 60 to 67, 26 for 70 to 95, then 103, 107 and 150, 20 for 160 to 179, and -1,
  // which makes 111.
  ASSERT_EQ(want.size(), 111u);
  // Declared outside the loop because its final value is the number of entries found.
  size_t i = 0;
  for (; g_error_messages[i].text != nullptr; ++i) {
    // Must be an ASSERT: it leaves the test before want[i] would be read past its end.
    ASSERT_LT(i, want.size()) << "table has more entries than expected";
    EXPECT_EQ(g_error_messages[i].number, want[i].number) << "entry " << i;
    // Compares the characters, not the pointers, since the two tables hold separate literals.
    EXPECT_STREQ(g_error_messages[i].text, want[i].text) << "entry " << i;
  }
  // Catches a table that ends too early; the check inside the loop catches only one that is too
  // long.
  EXPECT_EQ(i, want.size());
  // Ascending before the closing -1 entry.
  for (size_t k = 1; k + 1 < want.size(); ++k) EXPECT_LT(g_error_messages[k - 1].number, g_error_messages[k].number);
  // Index 110, the last entry before the one with the null text.
  EXPECT_EQ(g_error_messages[want.size() - 1].number, -1);
}

// Reaches each entry by number instead of by position. This works because no number occurs twice
// in the copy; with a repeated number, a lookup could return only one of the texts.
TEST(ErrorMessages, LookupFindsEveryExpectedNumber) {
  for (const Expected& e : expected_messages()) {
    const char* got = find_error_message(e.number);
    ASSERT_NE(got, nullptr) << e.number;
    EXPECT_STREQ(got, e.text) << e.number;
  }
}

// The numbers without a text lie in gaps of the table, such as 4 between 3 and 7 or 23 between 22
// and 24, or just past a run, such as 96 and 180. The -5 shows that the -1 entry does not answer
// for other negative numbers.
TEST(ErrorMessages, LookupEdgeCases) {
  // Numbers the system raises without a text.
  for (int n : {4, 23, 59, 96, 127, 236, 180, 32766, -5})
    EXPECT_EQ(find_error_message(n), nullptr) << n;
  // g_error_number holds -1 as 65535: the same entry.
  ASSERT_NE(find_error_message(65535), nullptr);
  // In 16 unsigned bits -1 is 65536 - 1 = 65535, so both spellings must lead to one text.
  EXPECT_STREQ(find_error_message(65535), find_error_message(-1));
  // Error 0 has a text of its own; it is never "no error".
  EXPECT_STREQ(find_error_message(0), "File or Record or Device Busy/Timeout Error");
  // Two numbers share this wording, so a text alone does not tell which error was raised.
  EXPECT_STREQ(find_error_message(82), find_error_message(85));
  // The trailing blank of 89 is part of the text.
  const char* t89 = find_error_message(89);
  // Stops here on a failed lookup, because strlen below must not be given a null pointer.
  ASSERT_NE(t89, nullptr);
  EXPECT_EQ(t89[std::strlen(t89) - 1], ' ');
}

}  // namespace
