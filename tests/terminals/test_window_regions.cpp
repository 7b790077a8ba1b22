// I/O regions, panels and RESIZE through kbasic on a window terminal: where
// text lands on the emulated screen and what GETINFO reports afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminals/window_task.h"

namespace {

// Each program ends in a small window of its own, where the console's last
// lines go.
TEST(WindowTaskRegions, AnIoRegionMovesTheOriginAndEndsWhereTheCursorWas) {
  const window_task::Run r = window_task::run(
      "10 PRINT 'CS',\n"
      "20 WINDOW CREATE (40,12,20,5)\"BORDER=CHAR +\"\n"
      "30 PRINT @(4,1),\n"
      "40 WINDOW IOREGION (CREATE,10,5,2,3)\n"
      "50 PRINT @(0,0),\"Q\",\n"
      "60 WINDOW GETINFO (A$[ALL])\n"
      "70 WINDOW IOREGION (DELETE)\n"
      "80 PRINT \"R\",\n"
      "90 WINDOW GETINFO (B$[ALL])\n"
      "100 WINDOW CREATE (30,1,0,23)\n"
      "110 PRINT HTA(A$[7]),\" \",HTA(A$[8]),HTA(A$[9]),\" \",HTA(B$[8]),\" \",HTA(A$[16](1,1)),HTA(B$[16](1,1))\n"
      "RUN\n"
      "WINDOW IOREGION (CREATE,40,1,0,0)\n");
  // Window column 3, row 4: the border and the region's offsets.
  EXPECT_EQ(r.row(9).substr(20, 5), "+  Q ") << r.out;
  // The whole inside again, the cursor where it was before the region.
  EXPECT_EQ(r.row(7).substr(20, 7), "+    R ");
  EXPECT_NE(r.out.find("00030004 000A0005 0026 F0E0"), std::string::npos) << r.out;
  // A region wider than the inside does not fit.
  EXPECT_NE(r.out.find("!ERROR=87"), std::string::npos) << r.out;
}

TEST(WindowTaskRegions, PanelsFillTheWindowsCapacity) {
  const window_task::Run r = window_task::run(
      "10 PRINT 'CS',\n"
      "20 WINDOW CREATE (40,12,20,5)\"BORDER=LG|PANELCOUNT=1\"\n"
      "30 WINDOW PANEL (CREATE,10,4,2,1,\"P1\")\"BORDER=CHAR #\"\n"
      "40 PRINT \"IN\",\n"
      "50 WINDOW GETINFO (A$[ALL])\n"
      "60 WINDOW PANEL (OFF)\n"
      "70 WINDOW GETINFO (B$[ALL])\n"
      "80 WINDOW CREATE (30,1,0,23)\n"
      "90 PRINT HTA(A$[7]),\" \",HTA(A$[8]),HTA(A$[9]),\" \",HTA(A$[16](1,1)),HTA(B$[16](1,1))\n"
      "RUN\n"
      "WINDOW PANEL (SELECT,\"P9\")\n"
      "WINDOW PANEL (CREATE,5,1,2,0,\"P2\")\n");
  // The panel's border inside the window's: window column 3, row 2 (after
  // the window's line border, one UTF-8 character of three bytes).
  EXPECT_EQ(r.row(7).substr(20, 15), "\u2502  ##########") << r.out;
  EXPECT_EQ(r.row(8).substr(20, 9), "\u2502  #IN ");
  EXPECT_NE(r.out.find("00040003 00080002 E2E0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!ERROR=88  (Windows Error: Undefined or Duplicate Window Name)"), std::string::npos);
  EXPECT_NE(r.out.find("!ERROR=71  (Windows Error: Too Many Active Windows or Panels)"), std::string::npos)
      << r.out;
}

TEST(WindowTaskRegions, ResizeKeepsTheContentsAndMovesTheTopUp) {
  const window_task::Run r = window_task::run(
      "10 PRINT 'CS',\n"
      "20 WINDOW CREATE (20,5,10,10)\n"
      "30 PRINT \"KEPT\",\n"
      "40 WINDOW RESIZE (30,8)\"UPDOWN=UP\"\n"
      "50 WINDOW GETINFO (A$[ALL])\n"
      "60 WINDOW CREATE (30,1,0,23)\n"
      "70 PRINT HTA(A$[4]),\" \",HTA(A$[5]),HTA(A$[6])\n"
      "RUN\n"
      "WINDOW RESIZE (30,8)\"LEFTRIGHT=UP\"\n"
      "WINDOW RESIZE (0,8)\n");
  EXPECT_EQ(r.row(7).substr(10, 5), "KEPT ") << r.out;
  EXPECT_NE(r.out.find("000A0007 001E0008"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!ERROR=85"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!ERROR=93  (Windows Error: I/O Region Column and/or Row Count is Zero)"),
            std::string::npos);
}

}  // namespace
