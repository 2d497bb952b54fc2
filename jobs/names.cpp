// names.cpp - names made safe to show on a terminal
#include "jobs/names.h"

namespace vorl {
namespace {

// The length of the well-formed UTF-8 character at `at`, or 0 when none starts there.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned first = byte(at);
  const auto continues = [&byte](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  if (first < 0x80) return 1;
  if (first < 0xC2 || first > 0xF4) return 0;
  const std::size_t length = first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
  for (std::size_t k = 1; k < length; ++k) {
    if (!continues(at + k)) return 0;
  }
  const unsigned second = byte(at + 1);
  if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second > 0x9F) ||
      (first == 0xF0 && second < 0x90) || (first == 0xF4 && second > 0x8F)) {
    return 0;  // an overlong form, a surrogate, or beyond U+10FFFF
  }
  return length;
}

}  // namespace

std::string escape_for_terminal(const std::string& name) {
  std::string text;
  const auto escape = [&text](unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    text += "\\x";
    text += digits[byte >> 4];
    text += digits[byte & 15];
  };
  for (std::size_t k = 0; k < name.size();) {
    const auto byte = static_cast<unsigned char>(name[k]);
    const std::size_t length = utf8_length(name, k);
    if (length == 0 || byte < 0x20 || byte == 0x7F ||
        (byte == 0xC2 && static_cast<unsigned char>(name[k + 1]) < 0xA0)) {
      const std::size_t bytes = length == 0 ? 1 : length;
      for (std::size_t b = 0; b < bytes; ++b) escape(static_cast<unsigned char>(name[k + b]));
      k += bytes;
    } else {
      text.append(name, k, length);
      k += length;
    }
  }
  return text;
}

}  // namespace vorl
