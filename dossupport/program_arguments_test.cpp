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
  };
  using R = ProgramRequest;
  const Case cases[] = {
      {{}, R::kRun, R::kRun},
      {{"--help"}, R::kHelp, R::kHelp},
      {{"--version"}, R::kVersion, R::kVersion},
      // Near misses: none of them is an option.
      {{"-help"}, R::kRun, R::kBadUsage},
      {{"--Help"}, R::kRun, R::kBadUsage},
      {{"--help="}, R::kRun, R::kBadUsage},
      {{"--versions"}, R::kRun, R::kBadUsage},
      {{""}, R::kRun, R::kBadUsage},
      // The first option decides where other arguments are ignored; where they are refused,
      // an option is taken only alone.
      {{"x", "--version", "--help"}, R::kVersion, R::kBadUsage},
      {{"--help", "--version"}, R::kHelp, R::kBadUsage},
      {{"--help", "x"}, R::kHelp, R::kBadUsage},
      {{"x", "y"}, R::kRun, R::kBadUsage},
  };
  for (const Case& c : cases) {
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(ReadProgramRequest(c.arguments, OtherArguments::kIgnored), c.ignoringOthers)
        << shown << " of " << c.arguments.size();
    EXPECT_EQ(ReadProgramRequest(c.arguments, OtherArguments::kRefused), c.refusingOthers)
        << shown << " of " << c.arguments.size();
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
