/*
 * Sends CR LF, a bare LF, a tab and a line split over two calls to a model screen, then checks the
 * rows.
 */
#include "console/child_output.h"

#include <gtest/gtest.h>

#include "console/testing/screen_rows.h"
#include "console/testing/scripted_keys.h"

namespace console {
namespace {

TEST(ChildOutputTest, LinesLandAtTheCursor) {
  ModelOutput output;
  ScriptedKeys keys;
  Console console(output, keys);
  console.MoveCursor(1, 19);
  WriteChildOutput(console, "Butil: stopping\r\nsecond\tline\n");
  WriteChildOutput(console, "par");  // output may come in pieces
  WriteChildOutput(console, "tial\n");
  EXPECT_EQ(TrimmedRow(output.screen(), 19), "Butil: stopping");
  EXPECT_EQ(TrimmedRow(output.screen(), 20), "second line");
  EXPECT_EQ(TrimmedRow(output.screen(), 21), "partial");
  // Three line ends from row 19 leave the cursor on row 22.
  EXPECT_EQ(output.screen().cursorRow, 22);
  EXPECT_EQ(output.screen().cursorColumn, 1);
}

}  // namespace
}  // namespace console
