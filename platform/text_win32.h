// text_win32.h - names and texts between the tool's UTF-8 and the system's UTF-16
#pragma once

#include <windows.h>

#include <string>

namespace vorl {

// Converts NUL-terminated text between UTF-8 and UTF-16, calling the system's converter twice each
// way: once to measure, once to fill a string of that size. A failed measurement gives an empty
// string.
inline std::wstring wide(const char* utf8) {
  const int count = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring text(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &text[0], count);
  // The length -1 makes the count include the terminator: "ab" measures 3 and is cut to 2.
  text.resize(static_cast<std::size_t>(count - 1));
  return text;
}

inline std::wstring wide(const std::string& utf8) { return wide(utf8.c_str()); }

inline std::string narrow(const wchar_t* text) {
  const int count = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], count, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(count - 1));
  return utf8;
}

}  // namespace vorl
