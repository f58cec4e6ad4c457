// Line input in plain-text mode from any bytes: the keys of standard input (FdKeySource, read
// from a socket that hands out one piece a read) through the console's ReadLine onto the plain
// text output, until input ends or a Ctrl-C breaks; then the viewer's whole dialogue on the
// same keys, over a fake forecast file.
//
// Input: a byte choosing where the stream is cut into reads, then the stream.
// Checked:
//  - the lines read and whether a break ended them do not depend on how the reads cut the
//    stream (a CR LF pair split between two reads included);
//  - they are what a plain model of line editing makes of the bytes (line ends folded, then
//    Backspace, Escape, the recall keys and the 126-character limit);
//  - when the stream comes in one read, the text written is each line as typed, trailing
//    blanks trimmed, and "^C" after the unfinished line of a break;
//  - the viewer shows a report for each line that names a held symbol and a not-found screen
//    for each that finds a record of another symbol, up to "!", and leaves by its quit path
//    unless a break ends it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/plain_output.h"
#include "console/program_exit.h"
#include "console/terminal/fd_keys.h"
#include "dossupport/text_utils.h"
#include "editions/edition_profiles.h"
#include "viewer/forecast_file_access.h"
#include "viewer/testing/memory_forecast_file.h"
#include "viewer/viewer_driver.h"

namespace console {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "plain_line_input_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

// What one read of standard input takes at most.
constexpr std::size_t kReadSize = 4096;
// Few enough pieces that the socket holds them all before anything is read.
constexpr std::size_t kMaxPieces = 64;

struct Dialogue {
  std::vector<std::string> lines;
  bool broke = false;
  std::string written;

  bool operator==(const Dialogue& other) const {
    return lines == other.lines && broke == other.broke;
  }
};

// The stream in pieces of 1 to 8 bytes, or of up to 300 for a seed of 128 or more; in pieces of
// a whole read for seed 0. Past kMaxPieces the rest goes in whole reads.
std::vector<std::string_view> Cut(std::string_view stream, std::uint8_t seed) {
  std::vector<std::string_view> pieces;
  std::uint32_t state = seed * 2654435761u + 1;
  while (!stream.empty()) {
    std::size_t size = std::min(stream.size(), kReadSize);
    if (seed != 0 && pieces.size() < kMaxPieces) {
      state = state * 1103515245u + 12345u;
      size = std::min<std::size_t>(size, 1 + (state >> 16) % (seed < 128 ? 8 : 300));
    }
    pieces.push_back(stream.substr(0, size));
    stream.remove_prefix(size);
  }
  return pieces;
}

// Runs `body` on a plain console reading the pieces until input ends or a break ends the
// program, and fills `dialogue` with what was written and whether a break ended it; false when
// the socket could not take every piece before reading.
bool RunPlain(const std::vector<std::string_view>& pieces,
              const std::function<void(Console&)>& body, Dialogue& dialogue) {
  int fds[2];
  // A packet socket: each read returns exactly one piece, as a terminal line or a pipe might.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    Fail("socketpair failed");
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  bool sent = true;
  for (const std::string_view piece : pieces) {
    if (::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(piece.size())) {
      sent = false;
      break;
    }
  }
  ::shutdown(fds[1], SHUT_WR);
  if (sent) {
    PlainOutput output([&](std::string_view bytes) {
      dialogue.written += bytes;
      return true;
    });
    FdKeySource keys(fds[0]);
    Console console(output, keys);
    try {
      body(console);
    } catch (const ProgramEnd& end) {
      Check(end.exitCode == kExitBreak, "the dialogue ended other than by a break");
      dialogue.broke = true;
    }
    Check(!keys.Failed(), "reading the keys failed");
    Check(output.Finish(), "the output failed");
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return sent;
}

std::optional<Dialogue> ReadLines(const std::vector<std::string_view>& pieces) {
  Dialogue dialogue;
  const auto readAll = [&](Console& console) {
    dossupport::Text line;
    while (console.ReadLine(line)) {
      dialogue.lines.push_back(line.str());
    }
  };
  if (!RunPlain(pieces, readAll, dialogue)) {
    return std::nullopt;
  }
  return dialogue;
}

// A forecast file of three records, searched as the record manager does.
class FakeForecastFile : public viewer::testing::MemoryForecastFile {
 public:
  FakeForecastFile() {
    for (const char* text : kRecords) {
      Put(text);
    }
  }

  static constexpr const char* kRecords[] = {
      "ABC   "
      "930820001234501250304940500249854994500195006449904500334975949905001600001634001568001592",
      "DROP  "
      "930820000045495549404970500850155017492804904049520501295024050273001600001729001557001649",
      "PENNY "
      "930820000074500249954994498849935002500014999949999499994999850001000001000001000001000001",
  };
};

// How many reports and not-found screens the viewer shows for the lines typed, up to "!", and
// whether it quits at a "!" (before any break that follows).
void ExpectedScreens(const Dialogue& typed, int& reports, int& notFound, bool& quits) {
  FakeForecastFile file;
  quits = false;
  for (const std::string& line : typed.lines) {
    if (line.empty()) {
      continue;  // asked again
    }
    dossupport::Text symbol = dossupport::TrimText(line);
    if (symbol == "!") {
      quits = true;
      return;
    }
    symbol = dossupport::UpcaseText(dossupport::PadRight(symbol, 6));
    if (file.FindLatestForecast(symbol) != recordmanager::kStatusSuccess) {
      continue;
    }
    ++(symbol == viewer::RecordSymbol(file.RecordBuffer()) ? reports : notFound);
  }
}

// The viewer's whole dialogue in plain-text mode: the screens it shows are the ones the lines
// typed call for, and it leaves by its farewell unless a break ends it.
void CheckViewer(const std::vector<std::string_view>& pieces, const Dialogue& typed) {
  Dialogue dialogue;
  FakeForecastFile file;
  int exitCode = -1;
  const auto run = [&](Console& console) {
    exitCode = viewer::RunViewer({console, editions::kKestrelProfile, file});
  };
  if (!RunPlain(pieces, run, dialogue)) {
    return;
  }
  int expectedReports = 0;
  int expectedNotFound = 0;
  bool quits = false;
  ExpectedScreens(typed, expectedReports, expectedNotFound, quits);
  Check(dialogue.broke == (typed.broke && !quits), "the viewer breaks otherwise than line input");
  Check(dialogue.broke || exitCode == 0, "the viewer leaves by another way than its quit path");
  int reports = 0;
  int notFound = 0;
  std::istringstream lines(dialogue.written);
  std::string row;
  const std::string label(editions::kKestrelProfile.notFoundLabel);
  while (std::getline(lines, row)) {
    reports += row.starts_with(" STOCK TICKER SYMBOL: ") ? 1 : 0;
    notFound += row.starts_with(label) ? 1 : 0;
  }
  Check(reports == expectedReports, "the viewer shows another number of reports");
  Check(notFound == expectedNotFound, "the viewer shows another number of not-found screens");
}

std::string TrimRight(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Line editing as the console describes it, over the bytes with their line ends folded.
Dialogue Model(std::string_view stream) {
  Dialogue dialogue;
  std::string line;
  std::string previous;
  bool lastWasCr = false;
  for (const char c : stream) {
    auto code = static_cast<std::uint8_t>(c);
    const bool lfAfterCr = code == '\n' && lastWasCr;
    lastWasCr = code == '\r';
    if (lfAfterCr) {
      continue;
    }
    if (code == '\n') {
      code = kEnter;
    }
    const auto recall = [&] {
      if (line.size() >= kLineInputMax || line.size() >= previous.size()) {
        return false;
      }
      line.push_back(previous[line.size()]);
      return true;
    };
    switch (code) {
      case kCtrlC:
        dialogue.broke = true;
        dialogue.written += TrimRight(line + "^C") + "\n";
        return dialogue;
      case kEnter:
        dialogue.lines.push_back(line);
        dialogue.written += TrimRight(line) + "\n";
        previous = line;
        line.clear();
        break;
      case kBackspace:
      case kDelete:
      case kCtrlS:
        if (!line.empty()) {
          line.pop_back();
        }
        break;
      case kEscape:
      case kCtrlA:
        line.clear();
        break;
      case kCtrlD:
        recall();
        break;
      case kCtrlF:
        while (recall()) {
        }
        break;
      default:
        if (code >= 0x20 && line.size() < kLineInputMax) {
          line.push_back(static_cast<char>(code));
        }
        break;
    }
  }
  if (!line.empty()) {
    dialogue.lines.push_back(line);
    dialogue.written += TrimRight(line) + "\n";
  }
  return dialogue;
}

}  // namespace
}  // namespace console

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace console;
  if (size < 1 || size > 16384) {
    return 0;
  }
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<Dialogue> whole = ReadLines(Cut(stream, 0));
  const std::optional<Dialogue> cut = ReadLines(Cut(stream, data[0]));
  if (!whole || !cut) {
    return 0;
  }
  const Dialogue model = Model(stream);
  Check(*whole == model, "the lines read differ from the model of line editing");
  Check(*cut == *whole, "the lines read depend on how the reads cut the stream");
  if (stream.size() <= kReadSize) {
    Check(whole->written == model.written, "the text written differs from the lines typed");
  }
  CheckViewer(Cut(stream, 0), model);
  return 0;
}
