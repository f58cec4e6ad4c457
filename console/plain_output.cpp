#include "console/plain_output.h"

#include <algorithm>
#include <utility>

namespace console {

std::size_t PlainOutput::NonBlankLength() const {
  const std::size_t last = line_.find_last_not_of(' ');
  return last == std::string::npos ? 0 : last + 1;
}

bool PlainOutput::SendHeld() {
  if (gone_) {
    held_.clear();
    return true;
  }
  if (held_.empty()) {
    return true;
  }
  lineOpen_ = held_.back() != '\n';
  const bool sent = sink_(held_);
  // What a failing device did not take is gone with it: nothing is sent twice.
  held_.clear();
  return sent;
}

bool PlainOutput::Write(std::string_view text) {
  line_.append(text);
  return true;
}

bool PlainOutput::WriteLineEnd() {
  return EndLine(NonBlankLength());
}

bool PlainOutput::EndLine(std::size_t nonBlank) {
  const std::size_t end = std::max(nonBlank, emitted_);
  held_.append(line_, emitted_, end - emitted_);
  held_.push_back('\n');
  line_.clear();
  emitted_ = 0;
  return held_.size() <= holdLimit_ || SendHeld();
}

bool PlainOutput::EndPendingLine() {
  if (const std::size_t nonBlank = NonBlankLength(); nonBlank > 0) {
    return EndLine(nonBlank);
  }
  line_.clear();
  emitted_ = 0;
  return true;
}

bool PlainOutput::EraseBack() {
  if (!line_.empty()) {
    line_.pop_back();
  }
  // What a flush let go of cannot be taken back from a text; the rest of the line continues
  // after it. A terminal can rub it out.
  if (emitted_ > line_.size()) {
    emitted_ = line_.size();
    if (onTerminal_) {
      held_ += "\b \b";
    }
  }
  return true;
}

bool PlainOutput::Flush() {
  const std::size_t end = onTerminal_ ? line_.size() : NonBlankLength();
  if (end > emitted_) {
    held_.append(line_, emitted_, end - emitted_);
    emitted_ = end;
  }
  return SendHeld();
}

bool PlainOutput::ShowLineAgain() {
  held_ += '\r';
  held_.append(line_, 0, emitted_);
  return SendHeld();
}

bool PlainOutput::Finish() {
  if (gone_) {
    // Best effort: a device that has gone takes nothing.
    if (std::exchange(lineOpen_, false)) {
      sink_("\n");
    }
    return true;
  }
  const bool ended = EndPendingLine();
  return SendHeld() && ended;
}

void PlainOutput::MarkGone() {
  SendHeld();  // what was written before: best effort
  gone_ = true;
}

}  // namespace console
