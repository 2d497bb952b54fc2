// text_win32.h - names and texts between the tool's UTF-8 and the system's UTF-16, and a name
// as the system's rename by handle takes it
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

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

/// The FILE_RENAME_INFO that renames an open file to `full_name` (a full path): the structure
/// ends in the name, whose length it counts in bytes of UTF-16, and a terminating zero follows.
inline std::vector<unsigned char> rename_information(const std::wstring& full_name, bool replace) {
  const std::size_t name_bytes = full_name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                    sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, full_name.data(), name_bytes);
  return buffer;
}

}  // namespace vorl
