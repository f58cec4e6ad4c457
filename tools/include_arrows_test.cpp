/*
 * Runs the include check end to end on a throwaway source tree. Each case adds include lines to a
 * fixed set of files, which are written to disk because the check lists folders and opens files
 * itself. A matching graph text goes through ParseGraph, its result goes to CheckIncludes, and the
 * returned messages are compared whole. A separate test feeds ParseGraph bad lines and needs no
 * files.
 */
#include "tools/include_arrows.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace includearrows {
namespace {

namespace fs = std::filesystem;

// A small tree of three targets: library a; library b, which links a privately unless
// `bPassesOnA`; program c, which links b. Each file holds the includes `extra` gives it, besides
// its own header's.
std::vector<std::string> Problems(const std::map<std::string, std::string>& extra,
                                  bool bPassesOnA = false) {
  // mkdtemp overwrites the six X's in place, so the path has to be a writable string.
  std::string made = (fs::temp_directory_path() / "include-arrows-XXXXXX").string();
  if (::mkdtemp(made.data()) == nullptr) {
    ADD_FAILURE() << "no temporary directory";
    // The failure is already recorded, so a case that expects no problems still fails on this
    // empty list.
    return {};
  }
  const fs::path root = made;
  std::map<std::string, std::string> files = {
      {"a/a.h", ""}, {"a/a.cpp", "#include \"a/a.h\"\n"}, {"a/extra.h", ""},
      {"b/b.h", ""}, {"b/b.cpp", "#include \"b/b.h\"\n"}, {"c/c.cpp", ""},
  };
  for (const auto& [file, includes] : extra) {
    files[file] += includes;
  }
  for (const auto& [file, text] : files) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  }
  // Sources are listed by full path, since those outside the root are dropped. No header is
  // listed: a/a.h gets its target from a/a.cpp, a/extra.h from its folder.
  const std::string r = root.string();
  std::istringstream graphText("target a STATIC_LIBRARY " + r + "/a\nsource a " + r +
                               "/a/a.cpp\n"
                               "target b STATIC_LIBRARY " +
                               r + "/b\nsource b " + r + "/b/b.cpp\nlink b a\ninterface b " +
                               (bPassesOnA ? "a" : "$<LINK_ONLY:a>") + "\ntarget c EXECUTABLE " +
                               r + "/c\nsource c " + r +
                               "/c/c.cpp\nlink c b\nlink c GTest::gtest\n");
  Graph graph;
  std::string error;
  EXPECT_TRUE(ParseGraph(graphText, graph, error)) << error;
  // The build folder is never created; skipping compares paths only.
  std::vector<std::string> problems = CheckIncludes(graph, root, root / "build");
  fs::remove_all(root);
  return problems;
}

TEST(IncludeArrowsTest, AnIncludeMustFollowTheLinksAndWhatTheyPassOn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    bool bPassesOnA;
    std::vector<std::string> problems;
  };
  // In the first case "extra.h" is not found at the root, so it resolves beside a/a.cpp.
  const Case cases[] = {
      {"along the links, relative or from the root",
       {{"b/b.cpp", "#include \"a/a.h\"\n#include \"a/extra.h\"\n"},
        {"c/c.cpp", "#include \"b/b.h\"\n"},
        {"a/a.cpp", "#include \"extra.h\"\n"}},
       false,
       {}},
      {"back up a link",
       {{"a/a.cpp", "#include \"b/b.h\"\n"}},
       false,
       {"a/a.cpp:2: includes \"b/b.h\" of b, which a does not link"}},
      {"past a private link",
       {{"c/c.cpp", "#include \"a/extra.h\"\n"}},
       false,
       {"c/c.cpp:1: includes \"a/extra.h\" of a, which c does not link"}},
      {"past a link that passes it on", {{"c/c.cpp", "#include \"a/extra.h\"\n"}}, true, {}},
      {"through a header of a private link",
       {{"b/b.h", "#include \"a/a.h\"\n"}, {"c/c.cpp", "#include \"b/b.h\"\n"}},
       false,
       {"b/b.h:1: includes \"a/a.h\" of a, which other targets reach through it but b does not "
        "pass on (a PRIVATE link)"}},
      {"through a header of a link passed on",
       {{"b/b.h", "#include \"a/a.h\"\n"}, {"c/c.cpp", "#include \"b/b.h\"\n"}},
       true,
       {}},
      {"a header only its own target includes", {{"b/b.h", "#include \"a/a.h\"\n"}}, false, {}},
      {"a folder of no target",
       {{"c/c.cpp", "#include \"d/d.h\"\n"}},
       false,
       {"c/c.cpp:1: includes \"d/d.h\", which no target holds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problems(c.extra, c.bPassesOnA), c.problems);
  }
}

TEST(IncludeArrowsTest, AGraphLineOfNoKnownKindIsRefused) {
  // The first text names a target not yet declared; the second has a known target but an unknown
  // kind, so each reaches a different refusal.
  for (const std::string text : {"link b a\n", "target a STATIC_LIBRARY /a\nlinks a b\n"}) {
    std::istringstream in(text);
    Graph graph;
    std::string error;
    EXPECT_FALSE(ParseGraph(in, graph, error)) << text;
    EXPECT_NE(error, "");
  }
}

}  // namespace
}  // namespace includearrows
