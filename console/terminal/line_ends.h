// The line ends of typed bytes: CR, LF and CR LF are each one Enter, on a terminal and on plain
// standard input alike, whether or not the pair arrives in one read.
#pragma once

#include <cstdint>
#include <optional>

#include "console/key_source.h"

namespace console {

class LineEndFolder {
 public:
  // The key code of `byte`, taken in order: Enter for CR or LF, nothing for the LF of a CR LF
  // pair, the byte itself otherwise.
  std::optional<std::uint8_t> Fold(std::uint8_t byte) {
    const bool lfAfterCr = byte == '\n' && lastWasCr_;
    lastWasCr_ = byte == '\r';
    if (lfAfterCr) {
      return std::nullopt;
    }
    return byte == '\r' || byte == '\n' ? kEnter : byte;
  }

 private:
  bool lastWasCr_ = false;
};

}  // namespace console
