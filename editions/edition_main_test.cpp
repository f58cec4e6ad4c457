// The built programs run as a user would run them with standard input and output redirected.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dossupport/program_version.h"

namespace {

// The exit code stays -1 when the shell did not exit normally, so it cannot pass for an expected
// code.
struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

// Runs a shell command line with the program's path in $PROGRAM and returns its exit code and
// what it wrote on standard output.
ProgramRun RunShell(const std::string& program, const std::string& commandLine) {
  // mkstemp replaces the X's in place and creates the file. The descriptor is closed at once
  // because the shell opens the file again by name.
  std::string outputFile = ::testing::TempDir() + "/edition_main_test.XXXXXX";
  const int fd = mkstemp(outputFile.data());
  if (fd >= 0) {
    close(fd);
  }
  // The redirection is added at the very end, so it covers just the last command of the line: in a
  // pipeline that is the program, while a list of commands needs braces around it to be captured
  // whole. The paths stand in single quotes and so must not contain one.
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

// The newline put in front lets the first line match too. The line must be whole and ended: "b" is
// found in "a\nb\n" but not in "a\nb" or "ab\n".
bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

TEST(EditionProgramsTest, PlainDialogueFromAPipe) {
  const char* programs[] = {KESTREL_PATH, OSPREY_PATH};
  for (const char* program : programs) {
    // No separate key is sent for the introduction, yet the first prompt must still show the whole
    // "abc".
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
  // A null lastLine leaves the output unchecked. The exit code is that of the shell's last
  // command: with output closed that is echo, hence 0, and the program's own code is the 160 that
  // echo prints.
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
      // Matching at the end of the output also proves that nothing follows the break: the "cd" and
      // "!" sent after Ctrl-C must leave no trace.
      EXPECT_TRUE(("\n" + run.output).ends_with(std::string("\n") + c.lastLine + "\n"))
          << c.name << "\n"
          << run.output;
    }
  }
}

// The widest line of a text.
std::size_t Widest(const std::string& text) {
  // Sizes are counted in bytes, which equal columns as long as the text is plain ASCII. An empty
  // text gives 0.
  std::size_t widest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    widest = std::max(widest, line.size());
  }
  return widest;
}

// --help and --version answer at once: no Btrieve is run (a stand-in in the current directory
// would leave a mark), no record manager is started and nothing but the text is written.
TEST(EditionProgramsTest, HelpAndVersionStartNothing) {
  struct Program {
    const char* path;
    const char* name;
    const char* dataFile;
  };
  const Program programs[] = {{KESTREL_PATH, "kestrel", "#DSK_BTR.ROT"},
                              {OSPREY_PATH, "osprey", "#DSK_BTR.RAN"}};
  struct Case {
    const char* arguments;
    bool help;  // else the version
  };
  const Case cases[] = {
      {"--help", true},
      {"-h", true},
      {"--version", false},
      {"extra --help --version", true},  // other arguments are ignored; the first option holds
      {"--version --help", false},
  };
  char scratch[] = "/tmp/edition_help.XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const std::string directory = scratch;
  const std::string setup = "cd '" + directory + "' && mkdir -m 700 rm && export " +
                            "RECORD_MANAGER_DIR=\"$PWD/rm\" && printf '#!/bin/sh\\ntouch ran\\n' " +
                            "> Btrieve && chmod +x Btrieve && ";
  for (const Program& program : programs) {
    for (const Case& c : cases) {
      const std::string what = std::string(program.name) + " " + c.arguments;
      // The directory is emptied before each run, so a mark left by one case cannot fail the next.
      // The program's status is saved before the tests overwrite "$?", and the braces bring the
      // STARTED mark into the captured output. Standard error is joined in, so a stray notice
      // shows up as well.
      const ProgramRun run =
          RunShell(program.path, "{ rm -rf '" + directory + "'/* && " + setup + "\"$PROGRAM\" " +
                                     c.arguments + " < /dev/null 2>&1; status=$?; test ! -e ran " +
                                     "&& test -z \"$(ls -A rm)\" || echo STARTED; exit $status; }");
      EXPECT_EQ(run.exitCode, 0) << what;
      EXPECT_EQ(run.output.find("STARTED"), std::string::npos) << what;
      EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << what;
      if (c.help) {
        EXPECT_TRUE(run.output.starts_with("Usage: " + std::string(program.name) +
                                           " [-h | --help | --version]\n"))
            << what << "\n"
            << run.output;
        EXPECT_NE(run.output.find(program.dataFile), std::string::npos) << what;
        EXPECT_NE(run.output.find(
                      "Exit codes: 0 after !, the end of input or a hang-up, 255 after Ctrl-C"),
                  std::string::npos)
            << what;
        EXPECT_LE(Widest(run.output), 79u) << what << "\n" << run.output;
      } else {
        // Exact equality also rules out a notice on standard error, which the command line merges
        // into this output.
        EXPECT_EQ(run.output, dossupport::VersionText(program.name)) << what;
      }
    }
  }
  // The checks in the loops are EXPECTs, which do not leave the test, so the scratch directory is
  // removed even after a failed one.
  std::system(("rm -rf '" + directory + "'").c_str());
}

}  // namespace
