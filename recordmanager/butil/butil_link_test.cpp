// Butil's commands on links, against a private PostgreSQL server: -link's cases, then each
// command once on a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "recordmanager/butil/butil.h"
#include "recordmanager/engine/link/link_file.h"
#include "recordmanager/engine/link/linking_engine.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

constexpr ServerLimits kLimits{.answerLimit = std::chrono::seconds(20)};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `text` as a regular expression that matches it alone.
std::string Escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::string SampleData() {
  return std::string(PROJECT_SOURCE_DIR) + "/data/otc_forecasts.txt";
}

class ButilLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string programs = testing::PostgresProgramDirectory();
    if (!programs.empty()) {
      server_ = std::make_unique<testing::PostgresServer>(programs);
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_) {
      GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
    }
  }

  static std::string Conninfo() { return server_->ConnectionString(); }

  int Run(std::vector<std::string> arguments) {
    out_.str("");
    err_.str("");
    return RunButil(arguments, {.engine = *engine_,
                                .out = out_,
                                .err = err_,
                                .attachSet = [](const link::Link& link, bool& created) {
                                  return AttachSet(link, kLimits, created);
                                }});
  }
  std::string File(const std::string& name) const { return directory_.File(name); }

  static std::unique_ptr<testing::PostgresServer> server_;
  std::unique_ptr<StorageEngine> engine_ =
      MakeLinkingEngine(MakeSqliteEngine(), MakePostgresEngine(kLimits));
  testing::TemporaryDirectory directory_;
  std::ostringstream out_;
  std::ostringstream err_;
};

std::unique_ptr<testing::PostgresServer> ButilLinkTest::server_;

// Each case runs in order in one directory, on one server: a case may find what the one before
// it left. `file` is what DATAFILE holds afterwards ("" for nothing there).
TEST_F(ButilLinkTest, LinkMakesOrFindsTheSetAndWritesOnlyAMissingFileOrALink) {
  const std::string data = File("#DSK_BTR.ROT");
  const std::string other = File("other");
  const std::string sqlite = File("sqlite");
  ASSERT_EQ(Run({"-create", sqlite}), 0) << err_.str();
  const std::string sqliteBytes = Read(sqlite);
  const std::string conninfo = Conninfo();
  const std::string unreachable = "host=" + File("nowhere") + " dbname=forecasts";
  const std::string linkToRot = link::LinkText({.conninfo = conninfo, .set = "#DSK_BTR.ROT"});
  const std::string linkToShared = link::LinkText({.conninfo = conninfo, .set = "shared"});
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out;          // the whole of standard output
    std::string errContains;  // a part of standard error ("": it is empty)
    std::string path;         // the DATAFILE looked at afterwards
    std::string file;         // what it holds then
  };
  const std::string password = "Sekrit9";
  const Case cases[] = {
      // The set is made the first time, found the next; the default set is the file's name.
      {{"-link", data, conninfo},
       0,
       "Made set #DSK_BTR.ROT on the database server; " + data + " links to it\n",
       "",
       data,
       linkToRot},
      {{"-link", data, conninfo, "#DSK_BTR.ROT"},
       0,
       data + " links to set #DSK_BTR.ROT, which the database server holds already\n",
       "",
       data,
       linkToRot},
      // A link is replaced by a link to another set; two files may link to one set.
      {{"-link", data, conninfo, "shared"},
       0,
       "Made set shared on the database server; " + data + " links to it\n",
       "",
       data,
       linkToShared},
      {{"-link", other, conninfo, "shared"},
       0,
       other + " links to set shared, which the database server holds already\n",
       "",
       other,
       linkToShared},
      // A file of records is never replaced, nor is a file written for a server not reached.
      {{"-link", sqlite, conninfo}, 1, "", "it is a data file, not a link", sqlite, sqliteBytes},
      {{"-link", File("far"), unreachable}, 1, "", "(status 39)", File("far"), ""},
      {{"-link", File("no/such"), conninfo}, 1, "", "does not exist", File("no/such"), ""},
      {{"-link", directory_.path(), conninfo}, 1, "", "it is a directory", data, linkToShared},
      // What the command line gets wrong is a usage error, the password never repeated.
      {{"-link", data, "host=db1 password=" + password},
       2,
       "",
       "holds a password",
       data,
       linkToShared},
      {{"-link", data, "postgresql://u:" + password + "@db1/x"},
       2,
       "",
       "holds a password",
       data,
       linkToShared},
      {{"-link", data, "nokeyword"}, 2, "", "not one libpq reads", data, linkToShared},
      {{"-link", data, conninfo, std::string(link::kLongestSetName + 1, 's')},
       2,
       "",
       "printable ASCII",
       data,
       linkToShared},
      {{"-link", "-", conninfo}, 2, "", "is no file", data, linkToShared},
      {{"-link", data}, 2, "", "missing CONNINFO", data, linkToShared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[1] + " " + (c.arguments.size() > 2 ? c.arguments[2] : ""));
    EXPECT_EQ(Run(c.arguments), c.code) << err_.str();
    EXPECT_EQ(out_.str(), c.out);
    if (c.errContains.empty()) {
      EXPECT_EQ(err_.str(), "");
    } else {
      EXPECT_NE(err_.str().find(c.errContains), std::string::npos) << err_.str();
    }
    EXPECT_EQ(err_.str().find(password), std::string::npos) << err_.str();
    struct stat info {};
    EXPECT_EQ(Read(c.path), c.file);
    if (c.file.empty()) {
      EXPECT_NE(::stat(c.path.c_str(), &info), 0);
    }
  }
  // Nothing is left beside the link that was written.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"#DSK_BTR.ROT", "other", "sqlite"}));
}

// Every other command works on a link as on a file, and says what the link is where it helps.
TEST_F(ButilLinkTest, EveryCommandWorksOnALink) {
  const std::string data = File("#DSK_BTR.RAN");
  ASSERT_EQ(Run({"-link", data, Conninfo(), "every-command"}), 0) << err_.str();
  EXPECT_EQ(Run({"-create", data}), 1);
  EXPECT_EQ(err_.str(), "Butil: cannot create " + data + ": " + data +
                            " is a link to set every-command on a database server; -link made "
                            "the set, and -load or -replace fill it\n");

  const std::string sample = Read(SampleData());
  ASSERT_EQ(Run({"-load", SampleData(), data}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Loaded 1076 records into " + data + "\n");
  // The same keys again: refused, each named, and nothing changes.
  EXPECT_EQ(Run({"-load", SampleData(), data}), 1);
  EXPECT_NE(err_.str().find("Butil: to replace the records of " + data), std::string::npos)
      << err_.str();

  constexpr std::size_t kThreeLines = 3 * (kRecordLength + 1);
  const std::string text = File("some.txt");
  Write(text, sample.substr(0, kThreeLines));
  ASSERT_EQ(Run({"-replace", text, data}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Replaced the records of " + data + " with 3 records\n");

  ASSERT_EQ(Run({"-save", data, File("saved.txt")}), 0) << err_.str();
  EXPECT_EQ(Read(File("saved.txt")), sample.substr(0, kThreeLines));

  ASSERT_EQ(Run({"-stat", data}), 0) << err_.str();
  EXPECT_TRUE(std::regex_match(
      out_.str(),
      std::regex("File: " + Escaped(data) + "\nLink: set every-command on the database server at " +
                 Escaped(Conninfo()) +
                 "\nFormat version: 2\nRecord length: 96 bytes\n"
                 "Key 0: offset 0, length 12 bytes, duplicates not allowed\n"
                 "Records: 3\nSymbols: 1\n"
                 "Forecast dates: 930730 to 930813 \\(the latest on 1 record\\)\n"
                 "Last update: 20[0-9-]{8} [0-9:]{8} [+-][0-9]{4}, a replacement by 3 records\n")))
      << out_.str();

  ASSERT_EQ(Run({"-check", data}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Checked 3 records in " + data + ": ok\n");
}

// A link whose server is not there: every command says so, which set on which server, and
// libpq's reason.
TEST_F(ButilLinkTest, AServerThatIsNotThereIsNamedInEveryCommandsMessage) {
  const std::string data = File("gone");
  const std::string conninfo = "host=" + File("nowhere") + " dbname=forecasts connect_timeout=2";
  Write(data, link::LinkText({.conninfo = conninfo, .set = "gone"}));
  const std::string said = " (a link to set gone at " + conninfo +
                           "): database server cannot be reached or did not answer in time "
                           "(status 39): the database server cannot be reached or refused the "
                           "connection: connection to server on socket \"" +
                           File("nowhere") + "/.s.PGSQL.5432\" failed: No such file or directory\n";
  const std::vector<std::vector<std::string>> commands = {
      {"-load", SampleData(), data},
      {"-save", data, File("out.txt")},
      {"-stat", data},
      {"-check", data},
  };
  for (const auto& command : commands) {
    EXPECT_EQ(Run(command), 1) << command[0];
    EXPECT_TRUE(err_.str().ends_with(said)) << err_.str();
  }
  EXPECT_FALSE(std::filesystem::exists(File("out.txt")));
}

// A link that cannot be used, or whose set cannot be read: every command names the cause in
// its message (the link's fault, or what the server said), and never repeats a password.
TEST_F(ButilLinkTest, EveryCommandSaysWhyALinkCannotBeRead) {
  ASSERT_EQ(Run({"-link", File("present"), Conninfo(), "week"}), 0) << err_.str();
  ASSERT_EQ(server_->Execute("CREATE DATABASE altered"), "");
  const std::string altered = Conninfo() + " dbname=altered";
  ASSERT_EQ(Run({"-link", File("altered"), altered, "week"}), 0) << err_.str();
  ASSERT_EQ(server_->Execute("ALTER TABLE forecast_sets RENAME COLUMN set_name TO name", "altered"),
            "");
  const std::string password = "Sekrit9";
  struct Case {
    const char* what;
    std::string link;  // the link file's text
    std::string says;  // the end of each command's message
  };
  const std::string mark(link::kLinkMark);
  const Case cases[] = {
      {"a password in the link",
       mark + "conninfo=" + Conninfo() + " password=" + password + "\nset=week\n",
       "the connection string holds a password; keep it in the password file (~/.pgpass or "
       "PGPASSFILE) or PGPASSWORD instead"},
      {"a line a link does not have", mark + "conninfo=" + Conninfo() + "\nset=week\nuser=x\n",
       "has a line it should not have"},
      {"a set that is not there", link::LinkText({.conninfo = Conninfo(), .set = "absent"}),
       "file not found (status 12): the database server has no forecast set \"absent\" (Butil "
       "-link makes it)"},
      {"a database that is not there",
       link::LinkText({.conninfo = Conninfo() + " dbname=nowhere", .set = "week"}),
       "FATAL:  database \"nowhere\" does not exist"},
      {"a table changed on the server", link::LinkText({.conninfo = altered, .set = "week"}),
       "I/O error on the file (status 2): the database server says: column \"set_name\" does "
       "not exist"},
  };
  const std::string data = File("#DSK_BTR.ROT");
  for (const Case& c : cases) {
    Write(data, c.link);
    for (const std::vector<std::string>& command : {std::vector<std::string>{"-stat", data},
                                                    {"-check", data},
                                                    {"-load", SampleData(), data},
                                                    {"-save", data, File("out.txt")}}) {
      EXPECT_EQ(Run(command), 1) << c.what << " " << command[0];
      EXPECT_TRUE(err_.str().ends_with(c.says + "\n")) << c.what << " " << command[0] << "\n"
                                                       << err_.str();
      EXPECT_EQ(err_.str().find(password), std::string::npos) << err_.str();
    }
  }
}

}  // namespace
}  // namespace recordmanager
