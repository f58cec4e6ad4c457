// kestrel in plain-text mode for the end-to-end tests: standard input from a pipe the test
// writes, standard output and standard error into one pipe the test reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editions::testing {

class PipedViewer {
 public:
  // kestrel in `directory`, with `environment` ("NAME=value") added to the test's own.
  explicit PipedViewer(const std::string& directory,
                       const std::vector<std::string>& environment = {});
  ~PipedViewer();  // kills it if it still runs
  PipedViewer(const PipedViewer&) = delete;
  PipedViewer& operator=(const PipedViewer&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return text_; }

  void Type(std::string_view bytes);

  // Takes in output until `done` holds of all of it (true), or for `timeout` (false).
  bool WaitUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Until the output after position `from` holds `text`.
  bool WaitForText(const std::string& text, std::size_t from = 0);

  // Takes in the rest of the output and waits for the end; the exit code (-1 for an end by a
  // signal), or nothing when the program did not end by itself within `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // Reads what comes within `waitMs`; false once the output has ended.
  bool Pump(int waitMs);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string text_;
  bool closed_ = false;
  std::optional<int> status_;
};

// Types a line into a plain-text viewer and waits for the next prompt; what was written after
// the one before (the line's echo, then the answer and the prompt).
std::string Ask(PipedViewer& viewer, const std::string& line);

}  // namespace editions::testing
