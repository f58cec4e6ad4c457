// The C library's conversion (iconv) between two character sets named by their code sets, as
// nl_langinfo(CODESET) or a locale's name gives them. It works from the name alone, so a
// character set whose locale is not installed converts all the same.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace console {

class CodesetConverter {
 public:
  // Opens the conversion from `from` to `to`; ok() is false when the C library has none.
  CodesetConverter(const std::string& to, const std::string& from);
  ~CodesetConverter();
  CodesetConverter(const CodesetConverter&) = delete;
  CodesetConverter& operator=(const CodesetConverter&) = delete;

  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  struct Result {
    enum class Status : std::uint8_t {
      kDone,        // all of the input converted
      kFull,        // the output limit was reached first
      kIncomplete,  // the input ends inside a character
      kInvalid,     // a byte sequence that is no character of the set, or a character that the
                    // other set has no form of
    };
    Status status = Status::kDone;
    std::size_t consumed = 0;  // input bytes converted, before the one that stopped it
    std::string output;
  };

  // Converts `input` from the initial shift state, giving at most `outputLimit` bytes.
  // Conversions the C library calls irreversible (a look-alike of its own) count as invalid.
  Result Convert(std::string_view input, std::size_t outputLimit);

 private:
  iconv_t handle_;
};

}  // namespace console
