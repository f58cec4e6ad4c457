/*
 * Joins an output device and a key source so that a break or a device failure leaves by a thrown
 * ProgramEnd instead of a return code. ReadLine drives the input side: NextKey flushes, waits and
 * tests for a break, then the key edits the line and Echo or EraseLast mirrors the change on the
 * screen. The last finished line stays in previousLine_ for the recall keys of the next call.
 */
#include "console/console.h"

#include "console/program_exit.h"

namespace console {

void Console::ActOnBreak() {
  if (keys_.TakeBreak()) {
    Break();
  }
}

void Console::Break() {
  // The program is ending: the echo is best effort, a failure here changes nothing.
  output_.Write("^C");
  output_.WriteLineEnd();
  output_.Flush();
  throw ProgramEnd{kExitBreak, {}};
}

void Console::CheckOutput(bool ok) {
  if (!ok) {
    // A write that a break or an ending signal cut short ends the program as they do.
    ActOnBreak();
    RaiseRunTimeError(kRunTimeErrorWriteFault, "console output failed", output_.FailureText());
  }
}

void Console::InputFailed() {
  RaiseRunTimeError(kRunTimeErrorReadFault, "console input failed", keys_.FailureText());
}

void Console::ClearScreen() {
  ActOnBreak();
  CheckOutput(output_.Clear());
}

void Console::MoveCursor(int column, int row) {
  ActOnBreak();
  CheckOutput(output_.MoveCursor(column, row));
}

void Console::WriteText(std::string_view text) {
  ActOnBreak();
  CheckOutput(output_.Write(text));
}

void Console::WriteLineEnd() {
  ActOnBreak();
  CheckOutput(output_.WriteLineEnd());
}

void Console::WriteLine(std::string_view text) {
  WriteText(text);
  WriteLineEnd();
}

bool Console::WaitForKey() {
  ActOnBreak();
  if (!keys_.KeyPending()) {
    CheckOutput(output_.Flush());
  }
  // The wait can end because of a break, so the break is tested again before the result is read as
  // end of input.
  const bool pending = keys_.WaitForKey();
  ActOnBreak();
  if (!pending && keys_.Failed()) {
    InputFailed();
  }
  return pending;
}

std::optional<Key> Console::NextKey() {
  ActOnBreak();
  // Whatever was written must be visible before the program sits waiting for the user.
  if (!keys_.KeyPending()) {
    CheckOutput(output_.Flush());
  }
  std::optional<Key> key = keys_.ReadKey();
  if (!key) {
    // A break that interrupted the wait ends the program; otherwise input is over or failed.
    ActOnBreak();
    if (keys_.Failed()) {
      InputFailed();
    }
  }
  return key;
}

void Console::Echo(char c) {
  CheckOutput(output_.Write(std::string_view(&c, 1)));
}

// The line must not be empty, since size() - 1 would wrap; callers test this first.
void Console::EraseLast(dossupport::Text& line) {
  line.Truncate(line.size() - 1);
  CheckOutput(output_.EraseBack());
}

bool Console::ReadLine(dossupport::Text& line) {
  line = std::string_view();
  // An empty line is stored too, so after a bare Enter there is nothing to recall.
  const auto finish = [&] {
    previousLine_ = line;
    CheckOutput(output_.WriteLineEnd());
    return true;
  };
  // The current length is the index into the previous line: after "AB" with "HELLO" stored, the
  // next recalled character is the first "L". False stops the Ctrl-F loop.
  const auto recall = [&] {
    if (line.size() >= kLineInputMax || line.size() >= previousLine_.size()) {
      return false;
    }
    const char c = previousLine_[line.size()];
    line.Append(c);
    Echo(c);
    return true;
  };
  for (;;) {
    const std::optional<Key> key = NextKey();
    if (!key) {
      if (line.empty()) {
        return false;
      }
      return finish();
    }
    if (key->kind != KeyKind::kCharacter) {
      continue;
    }
    switch (const std::uint8_t code = key->code) {
      case kCtrlC:
        // Break throws, so control can't fall through to Enter.
        Break();
      case kEnter:
        return finish();
      case kBackspace:
      case kDelete:
      case kCtrlS:
        if (!line.empty()) {
          EraseLast(line);
        }
        break;
      case kEscape:
      case kCtrlA:
        while (!line.empty()) {
          EraseLast(line);
        }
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
          line.Append(static_cast<char>(code));
          Echo(static_cast<char>(code));
        }
        break;
    }
  }
}

}  // namespace console
