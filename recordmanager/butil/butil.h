// Butil, the record manager's utility: makes, fills, dumps and describes forecast files, links
// data files to sets on a database server, and asks the record manager to unload. It works on
// files directly through the storage engine; SQLite's locking keeps that safe beside a running
// daemon, and the server's transactions do the same for a link.
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <ostream>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recordmanager/engine/link/link_file.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager {

// What Butil works with besides its arguments.
struct ButilContext {
  StorageEngine& engine;
  std::ostream& out;
  std::ostream& err;
  int input = STDIN_FILENO;    // what a TEXTFILE of "-" reads
  bool inputClosed = false;    // standard input was closed when Butil started
  int output = STDOUT_FILENO;  // what a TEXTFILE of "-" is written to
  // The progress line of a large load (Butil's main passes whether standard error is a
  // terminal).
  bool showProgress = false;
  // -stop says when the unload waits for other programs (Butil's main passes whether standard
  // output is a terminal: the viewer runs -stop on its own screen, where that would not belong).
  bool outputIsTerminal = false;
  // Set once a write has met the file-size limit (Butil's main notes SIGXFSZ there, and the
  // write fails with EFBIG), so that a failed load names the limit whatever the storage engine
  // tells of the failure.
  const volatile std::sig_atomic_t* fileSizeLimitMet = nullptr;
  // -link's step on the server: makes the link's set there when it is missing (`created` says
  // whether it did) or finds it. Empty: -link is refused, as no server is reached.
  std::function<Outcome(const link::Link& link, bool& created)> attachSet = nullptr;
};

// Runs Butil with its arguments (without the program name) and returns the exit code: 0 on
// success, 1 when the command failed (nothing changed), 2 for a bad command line.
int RunButil(std::span<const std::string> arguments, const ButilContext& context);

// How many lines of a text a load names, for its refusals and for its warnings; the rest are
// counted.
inline constexpr std::size_t kShownLines = 20;

// Messages about lines of a text: how many lines have one, and the messages of the first
// kShownLines of them in line order, whatever order they are found in. A line has one message.
class LineMessages {
 public:
  // Counts line `line`; `describe()` gives its message ("line 3: ..." without the line number)
  // and is called only while the line can still be among those shown.
  template <typename Describe>
  void Add(std::size_t line, Describe describe) {
    ++count_;
    if (shown_.size() == kShownLines && line > shown_.top().first) {
      return;
    }
    shown_.emplace(line, describe());
    if (shown_.size() > kShownLines) {
      shown_.pop();
    }
  }
  std::size_t count() const { return count_; }
  // "line N: message" for each line shown, in line order.
  std::vector<std::string> Shown() const;

 private:
  std::size_t count_ = 0;
  std::priority_queue<std::pair<std::size_t, std::string>> shown_;  // the greatest line on top
};

// A text split into records: one 96-byte record a line, ended by LF or CRLF (the last line may
// lack its end); empty lines are passed over. `records` point into the text, one for each line of
// 96 bytes in order, and `lines` holds each one's line number. A line of another length is bad
// and has no record. Every record is taken as it is, since the viewer shows any record; one that
// a user would not expect gets a warning: a numeric field that the viewer does not read as a
// number (it takes the position where its reading stopped), a number outside its field's span,
// a symbol with lower-case letters (no typed symbol has them).
struct RecordLines {
  std::vector<const Record*> records;
  std::vector<std::uint32_t> lines;
  LineMessages bad;
  LineMessages warnings;
};
void ParseRecordLines(std::string_view text, RecordLines& parsed);

}  // namespace recordmanager
