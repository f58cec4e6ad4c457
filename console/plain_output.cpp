#include "console/plain_output.h"

#include <algorithm>

namespace console {

std::size_t PlainOutput::NonBlankLength() const {
  const std::size_t last = line_.find_last_not_of(' ');
  return last == std::string::npos ? 0 : last + 1;
}

bool PlainOutput::Write(std::string_view text) {
  line_.append(text);
  return true;
}

bool PlainOutput::WriteLineEnd() {
  const std::size_t end = std::max(NonBlankLength(), emitted_);
  std::string out = line_.substr(emitted_, end - emitted_);
  out.push_back('\n');
  line_.clear();
  emitted_ = 0;
  return sink_(out);
}

bool PlainOutput::EndPendingLine() {
  if (NonBlankLength() > 0)
    return WriteLineEnd();
  line_.clear();
  emitted_ = 0;
  return true;
}

bool PlainOutput::EraseBack() {
  if (!line_.empty())
    line_.pop_back();
  // What was sent already cannot be taken back; the rest of the line continues after it.
  if (emitted_ > line_.size())
    emitted_ = line_.size();
  return true;
}

bool PlainOutput::Flush() {
  const std::size_t end = NonBlankLength();
  if (end <= emitted_)
    return true;
  const std::string out = line_.substr(emitted_, end - emitted_);
  emitted_ = end;
  return sink_(out);
}

}  // namespace console
