#include "recordmanager/engine/link/linking_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "recordmanager/engine/link/link_file.h"
#include "recordmanager/testing/memory_engine.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each path is put in both engines, with one record in the engine of files and two in that of
// links, so that a file's count tells which engine opened it.
TEST(LinkingEngineTest, OpensALinkThroughTheEngineOfLinksAndAnythingElseAsAFile) {
  testing::TemporaryDirectory directory;
  const std::string link = directory.File("#DSK_BTR.ROT");
  Write(link, link::LinkText({.conninfo = "dbname=forecasts", .set = "#DSK_BTR.ROT"}));
  const std::string badLink = directory.File("bad");  // its engine says what is wrong with it
  Write(badLink, std::string(link::kLinkMark) + "set=\n");
  const std::string toLink = directory.File("to-link");
  ASSERT_EQ(::symlink(link.c_str(), toLink.c_str()), 0);
  const std::string file = directory.File("#DSK_BTR.RAN");
  Write(file, std::string("SQLite format 3\0", 16) + std::string(100, '\0'));
  const std::string markOnly = directory.File("short");  // the mark cut short is no link
  Write(markOnly, std::string(link::kLinkMark.substr(0, 8)));
  const std::string missing = directory.File("missing");

  auto files = std::make_unique<testing::MemoryEngine>();
  auto links = std::make_unique<testing::MemoryEngine>();
  const Record one{};
  Record other{};
  other[0] = 1;
  struct Case {
    std::string path;
    std::uint64_t count;  // 1: opened as a file, 2: as a link
  };
  const Case cases[] = {{link, 2}, {badLink, 2},  {toLink, 2},
                        {file, 1}, {markOnly, 1}, {missing, 1}};
  for (const Case& c : cases) {
    files->Put(c.path, {one});
    links->Put(c.path, {one, other});
  }
  const std::unique_ptr<StorageEngine> engine =
      MakeLinkingEngine(std::move(files), std::move(links));
  for (const Case& c : cases) {
    std::unique_ptr<StorageFile> opened;
    ASSERT_EQ(engine->Open(c.path, OpenMode::kReadOnlyUse, opened).status, kStatusSuccess)
        << c.path;
    std::uint64_t count = 0;
    ASSERT_EQ(opened->Count(count), kStatusSuccess);
    EXPECT_EQ(count, c.count) << c.path;
  }
}

TEST(LinkingEngineTest, CreatesFilesInTheEngineOfFilesAndPassesOnItsStatus) {
  testing::TemporaryDirectory directory;
  const std::string path = directory.File("new");
  auto files = std::make_unique<testing::MemoryEngine>();
  auto links = std::make_unique<testing::MemoryEngine>();
  testing::MemoryEngine& linksEngine = *links;
  const std::unique_ptr<StorageEngine> engine =
      MakeLinkingEngine(std::move(files), std::move(links));
  ASSERT_EQ(engine->Create(path), kStatusSuccess);
  EXPECT_EQ(engine->Create(path), kStatusFileExists);
  std::unique_ptr<StorageFile> opened;
  EXPECT_EQ(engine->Open(path, OpenMode::kMaintenance, opened).status, kStatusSuccess);
  EXPECT_EQ(linksEngine.Open(path, OpenMode::kMaintenance, opened).status, kStatusFileNotFound);
  // A failed open is the engine's own status.
  EXPECT_EQ(engine->Open(directory.File("none"), OpenMode::kReadOnlyUse, opened).status,
            kStatusFileNotFound);
}

}  // namespace
}  // namespace recordmanager
