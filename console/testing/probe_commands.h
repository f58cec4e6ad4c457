// The commands of the terminal probe (terminal_probe.cpp), on any console: the probe obeys them
// on the terminal console, and its tests run the same commands on a screen model to know what
// the terminal must show. At its "> " prompt it reads one command a line, each one kind of
// screen change or way of ending:
//   report       clear, then 24 rows of text with box drawing and accents
//   scroll N     N line ends
//   wrap         130 characters from where the cursor is
//   blank        blank columns 1 to 72 of row 24
//   wait         wait for a key, leave it pending, say "pending"
//   child CMD    run CMD as a child program, then say its status
//   locale       say the program's own character-type locale ("locale C")
//   fail         end as a console I/O failure does
//   crash        raise SIGSEGV
//   quit         end with exit code 0
// Every line read is also echoed in hexadecimal on the next row. The end of input ends it too.
#pragma once

#include <functional>
#include <string>

#include "console/console.h"

namespace console {

struct ProbeHooks {
  // Called just before the probe waits for keys (at each prompt, and in "wait"), where the
  // terminal has been painted with everything drawn so far.
  std::function<void()> beforeWait;
  // Runs a child program for "child CMD" and returns its wait status.
  std::function<int(const std::string& command)> runChild;
};

int RunProbe(Console& console, const ProbeHooks& hooks);

}  // namespace console
