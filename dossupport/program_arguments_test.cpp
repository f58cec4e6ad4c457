#include "dossupport/program_arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace dossupport {
namespace {

TEST(ProgramArgumentsTest, Requests) {
  struct Case {
    std::vector<const char*> arguments;
    ProgramRequest ignoringOthers;
    ProgramRequest refusingOthers;
    const char* problem = "";  // what a refused command line is told
  };
  using R = ProgramRequest;
  const Case cases[] = {
      {{}, R::kRun, R::kRun},
      {{"--help"}, R::kHelp, R::kHelp},
      {{"-h"}, R::kHelp, R::kHelp},
      {{"--version"}, R::kVersion, R::kVersion},
      // Near misses: none of them is an option.
      {{"-help"}, R::kRun, R::kBadUsage, "unknown option \"-help\""},
      {{"--Help"}, R::kRun, R::kBadUsage, "unknown option \"--Help\""},
      {{"--help="}, R::kRun, R::kBadUsage, "unknown option \"--help=\""},
      {{"-H"}, R::kRun, R::kBadUsage, "unknown option \"-H\""},
      {{"--h"}, R::kRun, R::kBadUsage, "unknown option \"--h\""},
      {{"--versions"}, R::kRun, R::kBadUsage, "unknown option \"--versions\""},
      {{""}, R::kRun, R::kBadUsage, "unknown option \"\""},
      // The first option decides where other arguments are ignored; where they are refused,
      // an option is taken only alone.
      {{"x", "--version", "-h"}, R::kVersion, R::kBadUsage, "unexpected argument \"--version\""},
      {{"--help", "--version"}, R::kHelp, R::kBadUsage, "unexpected argument \"--version\""},
      {{"-h", "x"}, R::kHelp, R::kBadUsage, "unexpected argument \"x\""},
      {{"x", "y"}, R::kRun, R::kBadUsage, "unexpected argument \"y\""},
  };
  for (const Case& c : cases) {
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(ReadProgramRequest(c.arguments, OtherArguments::kIgnored), c.ignoringOthers)
        << shown << " of " << c.arguments.size();
    std::string problem;
    EXPECT_EQ(ReadProgramRequest(c.arguments, OtherArguments::kRefused, &problem), c.refusingOthers)
        << shown << " of " << c.arguments.size();
    EXPECT_EQ(problem, c.problem) << shown << " of " << c.arguments.size();
  }
}

TEST(ProgramArgumentsTest, ShowTextTellsALostText) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_EQ(ShowText(pipeEnds[1], "usage\n", 0), 0);
  EXPECT_EQ(ShowText(pipeEnds[1], "usage\n", 2), 2);
  char read[16] = {};
  EXPECT_EQ(::read(pipeEnds[0], read, sizeof read), 12);
  EXPECT_STREQ(read, "usage\nusage\n");
  // The reader gone: the help is lost, and says so; a usage error keeps its own code.
  ::close(pipeEnds[0]);
  EXPECT_EQ(ShowText(pipeEnds[1], "usage\n", 0), 1);
  EXPECT_EQ(ShowText(pipeEnds[1], "usage\n", 2), 2);
  ::close(pipeEnds[1]);
}

}  // namespace
}  // namespace dossupport
