#include "console/terminal/plain_console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "console/program_exit.h"
#include "dossupport/fd_io.h"

namespace console {
namespace {

struct Ran {
  std::string output;  // standard output and standard error, as they came
  int exitCode = -1;
};

// Runs `body` on the plain console in a child process whose standard input holds `input`, its
// standard output and standard error going into one pipe.
Ran RunInChild(const std::string& input, const std::function<int(Console&)>& body) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    for (const int fd : {in[0], in[1], out[0], out[1]}) {
      close(fd);
    }
    _exit(RunPlainConsole(body));
  }
  close(in[0]);
  close(out[1]);
  dossupport::WriteAll(in[1], input);
  close(in[1]);
  Ran ran;
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    ran.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// What was written and not yet sent goes out when the program ends by a run-time error, ahead
// of the error's message.
TEST(PlainConsoleTest, WhatWasWrittenComesOutAheadOfARunTimeError) {
  const Ran ran = RunInChild("abc\n", [](Console& console) -> int {
    console.WriteText("> ");
    dossupport::Text line;
    console.ReadLine(line);
    console.WriteLine("read " + line.str());
    RaiseRunTimeError(kRunTimeErrorWriteFault, "console output failed", "test");
  });
  EXPECT_EQ(ran.output, "> abc\nread abc\nRuntime error 160: console output failed: test\n");
  EXPECT_EQ(ran.exitCode, kRunTimeErrorWriteFault);
}

}  // namespace
}  // namespace console
