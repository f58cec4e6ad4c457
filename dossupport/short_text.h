// A short text: at most 255 single-byte characters (code page 437), held inline with its
// length. A variable declared with a smaller capacity keeps only the first characters of a
// longer text assigned to it, so no assignment ever fails or overflows.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dossupport {

inline constexpr std::size_t kShortTextMax = 255;

template <std::size_t Capacity = kShortTextMax>
class ShortText {
  static_assert(Capacity >= 1 && Capacity <= kShortTextMax, "a short text holds 1 to 255");

 public:
  constexpr ShortText() = default;
  // Implicit on purpose: assigning any text to a short text is an ordinary, truncating
  // assignment, as the program's texts are used throughout.
  constexpr ShortText(std::string_view text) { Assign(text); }                  // NOLINT
  constexpr ShortText(const char* text) : ShortText(std::string_view(text)) {}  // NOLINT
  ShortText(const std::string& text) : ShortText(std::string_view(text)) {}     // NOLINT
  template <std::size_t Other>
  constexpr ShortText(const ShortText<Other>& other) {  // NOLINT
    Assign(other.view());
  }
  template <std::size_t Other>
  constexpr ShortText& operator=(const ShortText<Other>& other) {
    Assign(other.view());
    return *this;
  }
  constexpr ShortText& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }

  constexpr std::size_t size() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }
  constexpr const char* data() const { return chars_.data(); }
  constexpr std::string_view view() const { return {chars_.data(), length_}; }
  std::string str() const { return std::string(view()); }
  constexpr char operator[](std::size_t index) const { return chars_[index]; }
  constexpr char& operator[](std::size_t index) { return chars_[index]; }
  constexpr char back() const { return chars_[length_ - 1]; }

  // Appends what fits; characters beyond the capacity are dropped.
  constexpr void Append(std::string_view text) {
    const std::size_t room = Capacity - length_;
    const std::size_t taken = std::min(room, text.size());
    std::copy_n(text.data(), taken, chars_.data() + length_);
    length_ = static_cast<std::uint8_t>(length_ + taken);
  }
  constexpr void Append(char c) { Append(std::string_view(&c, 1)); }
  // Keeps the first `length` characters (no effect when the text is not longer).
  constexpr void Truncate(std::size_t length) {
    if (length < length_) {
      length_ = static_cast<std::uint8_t>(length);
    }
  }
  // Removes `count` characters at the start.
  constexpr void EraseFront(std::size_t count) {
    count = std::min<std::size_t>(count, length_);
    std::copy(chars_.begin() + static_cast<std::ptrdiff_t>(count), chars_.begin() + length_,
              chars_.begin());
    length_ = static_cast<std::uint8_t>(length_ - count);
  }

  template <std::size_t Other>
  constexpr bool operator==(const ShortText<Other>& other) const {
    return view() == other.view();
  }
  constexpr bool operator==(std::string_view other) const { return view() == other; }

 private:
  constexpr void Assign(std::string_view text) {
    length_ = static_cast<std::uint8_t>(std::min(text.size(), Capacity));
    std::copy_n(text.data(), length_, chars_.data());
  }

  std::uint8_t length_ = 0;
  std::array<char, Capacity> chars_{};
};

// The capacity-255 text that the text utilities take and return.
using Text = ShortText<kShortTextMax>;

}  // namespace dossupport
