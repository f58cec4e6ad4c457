// A program for the tests of the terminal back end. It runs the terminal console and obeys the
// commands typed at its "> " prompt, each one kind of screen change or way of ending. Before
// each prompt waits, it writes its screen model to the file named by $PROBE_MODEL: a line
// "<count> <cursor row> <cursor column>", then the 25 rows of 80 code page 437 bytes.
//   report       clear, then 24 rows of text with box drawing and accents
//   scroll N     N line ends
//   wrap         130 characters from where the cursor is
//   blank        blank columns 1 to 72 of row 24
//   wait         wait for a key, leave it pending, say "pending"
//   child CMD    run /bin/sh -c CMD with the terminal handed over, then take it back
//   fail         end as a console I/O failure does
//   crash        raise SIGSEGV
//   quit         end with exit code 0
// Every line read is also echoed in hexadecimal on the next row.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/program_exit.h"
#include "console/terminal_console.h"

extern char** environ;

namespace {

int dumps = 0;

void DumpModel() {
  const char* path = std::getenv("PROBE_MODEL");
  const console::ScreenModel* screen = console::TerminalScreenModel();
  if (path == nullptr || screen == nullptr)
    return;
  const std::string temporary = std::string(path) + ".new";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr)
    return;
  std::fprintf(file, "%d %d %d\n", ++dumps, screen->cursorRow, screen->cursorColumn);
  for (const auto& row : screen->cells)
    std::fwrite(row.data(), 1, row.size(), file);
  std::fclose(file);
  std::rename(temporary.c_str(), path);
}

std::string Hex(std::string_view text) {
  std::string hex;
  char digits[4];
  for (const char c : text) {
    std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(c));
    hex += digits;
  }
  return hex;
}

int RunChild(const std::string& command) {
  console::HandTerminalToChild();
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string text = command;
  char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0)
    waitpid(pid, &status, 0);
  console::TakeTerminalBack();
  return status;
}

int Probe(console::Console& console) {
  dossupport::Text line;
  for (;;) {
    console.WriteText("> ");
    DumpModel();
    if (!console.ReadLine(line))
      return 0;
    const std::string command(line.view());
    console.WriteLine(Hex(command));
    if (command == "report") {
      console.ClearScreen();
      for (int row = 1; row <= 24; ++row) {
        console.WriteLine(" \xc9\xcd\xcd row " + std::to_string(row) + " caf\x82 \xb3 " +
                          std::string(static_cast<std::size_t>(row * 2), '\xdb'));
      }
    } else if (command.starts_with("scroll ")) {
      for (int i = std::atoi(command.c_str() + 7); i > 0; --i)
        console.WriteLineEnd();
    } else if (command == "wrap") {
      for (int i = 0; i < 13; ++i)
        console.WriteText("0123456\x82\xc4" + std::string(1, static_cast<char>('a' + i)));
    } else if (command == "blank") {
      console.MoveCursor(1, 24);
      console.WriteText(std::string(72, ' '));
      console.MoveCursor(1, 25);
    } else if (command == "wait") {
      DumpModel();
      if (console.WaitForKey() && console.KeyPressed())
        console.WriteLine("pending");
    } else if (command.starts_with("child ")) {
      const int status = RunChild(command.substr(6));
      console.WriteLine("child status " + std::to_string(status));
    } else if (command == "fail") {
      console::RaiseRunTimeError(console::kRunTimeErrorWriteFault, "console output failed",
                                 "probe");
    } else if (command == "crash") {
      raise(SIGSEGV);
    } else if (command == "quit") {
      console.WriteLine("bye");
      return 0;
    }
  }
}

}  // namespace

int main() {
  return console::RunTerminalConsole(Probe);
}
