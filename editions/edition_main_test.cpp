// The built programs run as a user would run them with standard input and output redirected.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

// Runs a shell command line with the program's path in $PROGRAM and returns its exit code and
// what it wrote on standard output.
ProgramRun RunShell(const std::string& program, const std::string& commandLine) {
  std::string outputFile = ::testing::TempDir() + "/edition_main_test.XXXXXX";
  const int fd = mkstemp(outputFile.data());
  if (fd >= 0) {
    close(fd);
  }
  const std::string command =
      "PROGRAM='" + program + "'; " + commandLine + " > '" + outputFile + "'";
  const int status = std::system(command.c_str());
  ProgramRun run;
  if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  std::ifstream in(outputFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  std::remove(outputFile.c_str());
  return run;
}

bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

TEST(EditionProgramsTest, PlainDialogueFromAPipe) {
  const char* programs[] = {KESTREL_PATH, OSPREY_PATH};
  for (const char* program : programs) {
    const ProgramRun run = RunShell(program, "printf 'abc\\n!\\n' | \"$PROGRAM\"");
    EXPECT_EQ(run.exitCode, 0) << program;
    EXPECT_TRUE(HasLine(run.output, " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT): abc"))
        << run.output;
    EXPECT_TRUE(HasLine(run.output, " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT): !"))
        << run.output;
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << "no escape sequences";
    EXPECT_EQ(run.output.find(" \n"), std::string::npos) << "trailing blanks are trimmed";
  }
  EXPECT_NE(RunShell(KESTREL_PATH, "printf '!' | \"$PROGRAM\"").output.find("OTC EDITION"),
            std::string::npos);
  EXPECT_NE(RunShell(OSPREY_PATH, "printf '!' | \"$PROGRAM\"").output.find("NYSE+AMEX EDITION"),
            std::string::npos);
}

TEST(EditionProgramsTest, WaysToEnd) {
  struct Case {
    const char* name;
    const char* commandLine;
    int exitCode;
    const char* lastLine;
  };
  const Case cases[] = {
      {"end of input quits", "\"$PROGRAM\" < /dev/null", 0, nullptr},
      // Taken when line input reaches it: "a" stands as the introduction's key, then begins
      // the line.
      {"a Ctrl-C byte is the break key", "printf 'ab\\003cd\\n!\\n' | \"$PROGRAM\"", 255,
       " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT): ab^C"},
      {"a Ctrl-C byte at the introduction", "printf '\\003!\\n' | \"$PROGRAM\"", 255,
       " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT): ^C"},
      {"output that cannot be written", "\"$PROGRAM\" < /dev/null 2>/dev/null >&-; echo $?", 0,
       "160"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunShell(KESTREL_PATH, c.commandLine);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
    if (c.lastLine != nullptr) {
      EXPECT_TRUE(("\n" + run.output).ends_with(std::string("\n") + c.lastLine + "\n"))
          << c.name << "\n"
          << run.output;
    }
  }
}

}  // namespace
