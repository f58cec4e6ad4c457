/*
 * Drives CallRecordManager through ClientPlatform against a test daemon holding three records. The
 * first test is one sequence, open, search, failed search, close and stop, in which the same
 * position block, data buffer and length pass from call to call, so its steps cannot be reordered.
 * The second covers a platform that has no daemon to reach.
 */
#include "forecastdb/client_platform.h"

#include <gtest/gtest.h>

#include <string>

#include "forecastdb/testing/call_state.h"
#include "recordmanager/testing/test_daemon.h"

namespace forecastdb {
namespace {

namespace rmt = recordmanager::testing;

// The range sets the length, so zero bytes are copied too.
std::string Text(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(ClientPlatformTest, OperationsThroughTheDaemon) {
  // Declared before the platform, so the client session is destroyed while the daemon object still
  // exists.
  rmt::TestDaemon daemon;
  rmt::TemporaryDirectory files;
  rmt::MakeForecastFile(files.File("FORECAST.DAT"),
                        {rmt::MakeRecord("ABC   930820", 'a'), rmt::MakeRecord("ABC   930827", 'b'),
                         rmt::MakeRecord("XYZ   930820", 'c')});
  ClientPlatform platform;
  testing::StartOfRun();
  PositionBlock position{};
  std::array<std::uint8_t, 96> data{};
  std::int16_t dataLength = 96;

  // A full path in the name buffer; the real buffer is exactly the name and a zero.
  const std::string name = files.File("FORECAST.DAT");
  std::vector<std::uint8_t> nameKey(name.begin(), name.end());
  nameKey.push_back(0);
  ASSERT_EQ(CallRecordManager(platform, kOperationOpen, position, data, dataLength, nameKey, 0), 0);
  EXPECT_NE(RecordManagerProcessId, 0);
  // Kept for the comparison after the close: one session keeps one identifier.
  const std::uint16_t processId = RecordManagerProcessId;

  std::array<std::uint8_t, 12> key{};
  // The nearest key at or below this one is "ABC   930827"; 930820 is further down and XYZ lies
  // above.
  const std::string search = "ABC   999999";
  std::copy(search.begin(), search.end(), key.begin());
  ASSERT_EQ(
      CallRecordManager(platform, kOperationGetLessThanOrEqual, position, data, dataLength, key, 0),
      0);
  // The search replaces the key it was given with the key it found; the "b" after the key in the
  // data shows which record came back.
  EXPECT_EQ(Text(key), "ABC   930827");
  EXPECT_EQ(Text(data).substr(0, 13), "ABC   930827b");
  EXPECT_EQ(dataLength, 96);

  // Sorts below all three keys, so there is no record to find.
  const std::string below = "AAA   999999";
  std::copy(below.begin(), below.end(), key.begin());
  EXPECT_NE(
      CallRecordManager(platform, kOperationGetLessThanOrEqual, position, data, dataLength, key, 0),
      0);
  EXPECT_EQ(dataLength, 96) << "a failed search leaves the offered length for the next one";

  EXPECT_EQ(CallRecordManager(platform, kOperationClose, position, data, dataLength, key, 0), 0);
  EXPECT_EQ(RecordManagerProcessId, processId);
  EXPECT_EQ(CallRecordManager(platform, kOperationStop, position, data, dataLength, nameKey, 0), 0);
  EXPECT_TRUE(daemon.WaitUntilUnloaded());
  // The Stop unloaded it: the next call finds no record manager and changes nothing.
  dataLength = 55;
  EXPECT_EQ(CallRecordManager(platform, kOperationOpen, position, data, dataLength, nameKey, 0),
            kStatusNotLoaded);
  // 55 differs from the 96 used so far, so a length reset by the call would show.
  EXPECT_EQ(dataLength, 55);
}

TEST(ClientPlatformTest, NoDaemonIsNotLoaded) {
  rmt::RecordManagerDirectory directory;
  ClientPlatform platform;
  // No session is held yet, so the answer rests on a connection attempt.
  EXPECT_FALSE(platform.RecordManagerLoaded());
}

}  // namespace
}  // namespace forecastdb
