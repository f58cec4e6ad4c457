// Butil: the record manager's utility.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "recordmanager/butil.h"
#include "recordmanager/sqlite_engine.h"

// Passes the arguments after the program's own name to RunButil, whose result becomes the exit
// code; progress is wanted only when standard error is a terminal.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto engine = recordmanager::MakeSqliteEngine();
  return recordmanager::RunButil(arguments, *engine, std::cout, std::cerr,
                                 ::isatty(STDERR_FILENO) != 0);
}
