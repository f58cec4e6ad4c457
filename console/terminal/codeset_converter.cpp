/*
 * Makes each conversion independent of the one before: the state is reset, one iconv call fills a
 * buffer of the caller's limit, and its outcome becomes a status. Output and consumed count are
 * filled in even after an early stop, so the part converted so far is usable.
 */
#include "console/terminal/codeset_converter.h"

#include <cerrno>
#include <vector>

namespace console {

CodesetConverter::CodesetConverter(const std::string& to, const std::string& from)
    : handle_(iconv_open(to.c_str(), from.c_str())) {}

CodesetConverter::~CodesetConverter() {
  if (ok()) {
    iconv_close(handle_);
  }
}

CodesetConverter::Result CodesetConverter::Convert(std::string_view input,
                                                   std::size_t outputLimit) {
  Result result;
  if (!ok()) {
    result.status = Result::Status::kInvalid;
    return result;
  }
  // An earlier call may have stopped midway and left a shift state behind.
  iconv(handle_, nullptr, nullptr, nullptr, nullptr);
  // iconv takes a pointer to non-const input, hence the copy.
  std::vector<char> in(input.begin(), input.end());
  std::vector<char> out(outputLimit);
  char* inNext = in.data();
  std::size_t inLeft = in.size();
  char* outNext = out.data();
  std::size_t outLeft = out.size();
  const std::size_t converted = iconv(handle_, &inNext, &inLeft, &outNext, &outLeft);
  if (converted == static_cast<std::size_t>(-1)) {
    switch (errno) {
      case E2BIG:
        result.status = Result::Status::kFull;
        break;
      case EINVAL:
        result.status = Result::Status::kIncomplete;
        break;
      default:
        result.status = Result::Status::kInvalid;
        break;
    }
  } else if (converted > 0) {
    // A positive count means irreversible conversions, though the input was read to its end.
    result.status = Result::Status::kInvalid;
  } else {
    // Back to the initial shift state, for a set that has them.
    if (iconv(handle_, nullptr, nullptr, &outNext, &outLeft) == static_cast<std::size_t>(-1)) {
      // All input is consumed here; just the closing shift sequence lacked room.
      result.status = Result::Status::kFull;
    }
  }
  result.consumed = in.size() - inLeft;
  result.output.assign(out.data(), static_cast<std::size_t>(outNext - out.data()));
  return result;
}

}  // namespace console
