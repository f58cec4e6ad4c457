/*
 * Runs a prompt loop in which each line read is echoed as hex bytes, then matched against fixed
 * command words that draw on the console or end the run. A line that matches none, such as "xyz",
 * leaves just its echo, "78 79 7A ". The hooks are optional.
 */
#include "console/testing/probe_commands.h"

#include <signal.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "console/program_exit.h"

namespace console {
namespace {

std::string Hex(std::string_view text) {
  std::string hex;
  // Two hex digits, the space and the terminating null. The cast below keeps a byte such as 0x82
  // from being sign-extended.
  char digits[4];
  for (const char c : text) {
    std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(c));
    hex += digits;
  }
  return hex;
}

}  // namespace

int RunProbe(Console& console, const ProbeHooks& hooks) {
  const auto beforeWait = [&hooks] {
    if (hooks.beforeWait) {
      hooks.beforeWait();
    }
  };
  dossupport::Text line;
  for (;;) {
    console.WriteText("> ");
    beforeWait();
    if (!console.ReadLine(line)) {
      return 0;
    }
    const std::string command(line.view());
    console.WriteLine(Hex(command));
    if (command == "report") {
      // Wipes the echo just written. The 24 rows then leave row 25 for the prompt.
      console.ClearScreen();
      for (int row = 1; row <= 24; ++row) {
        console.WriteLine(" \xc9\xcd\xcd row " + std::to_string(row) + " caf\x82 \xb3 " +
                          std::string(static_cast<std::size_t>(row * 2), '\xdb'));
      }
    } else if (command.starts_with("scroll ")) {
      // A count that is not a number gives 0, so nothing scrolls.
      for (int i = std::atoi(command.c_str() + 7); i > 0; --i) {
        console.WriteLineEnd();
      }
    } else if (command == "wrap") {
      for (int i = 0; i < 13; ++i) {
        // Each piece is 10 characters, 13 make 130, and the last letter, a to m, tells them apart.
        console.WriteText("0123456\x82\xc4" + std::string(1, static_cast<char>('a' + i)));
      }
    } else if (command == "blank") {
      console.MoveCursor(1, 24);
      console.WriteText(std::string(72, ' '));
      console.MoveCursor(1, 25);
    } else if (command == "wait") {
      // A second call in this round, so a wait is reported before the next prompt's.
      beforeWait();
      if (console.WaitForKey()) {
        console.WriteLine("pending");
      }
    } else if (command.starts_with("child ")) {
      const int status = hooks.runChild ? hooks.runChild(command.substr(6)) : 0;
      console.WriteLine("child status " + std::to_string(status));
    } else if (command == "locale") {
      const char* name = std::setlocale(LC_CTYPE, nullptr);
      console.WriteLine(std::string("locale ") + (name != nullptr ? name : "(none)"));
    } else if (command == "fail") {
      RaiseRunTimeError(kRunTimeErrorWriteFault, "console output failed", "probe");
    } else if (command == "crash") {
      raise(SIGSEGV);
    } else if (command == "quit") {
      console.WriteLine("bye");
      return 0;
    }
  }
}

}  // namespace console
