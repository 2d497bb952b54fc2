// platform_win32.cpp - the platform services on Windows
//
// Names are UTF-8 inside the tool and UTF-16 at the system: the arguments come from the wide
// command line, and every file is opened, examined, created and renamed with the wide
// functions, so that any name the system can hold can be converted.
#define WIN32_LEAN_AND_MEAN
#define _CRT_RAND_S  // rand_s, for names nobody can guess
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace vorl {
namespace {

std::wstring wide(const char* utf8) {
  const int count = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring text(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &text[0], count);
  text.resize(static_cast<std::size_t>(count - 1));
  return text;
}

std::wstring wide(const std::string& utf8) { return wide(utf8.c_str()); }

std::string narrow(const wchar_t* text) {
  const int count = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], count, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(count - 1));
  return utf8;
}

// The console input device, opened on first use and kept open for the whole run.
HANDLE console = nullptr;  // INVALID_HANDLE_VALUE once known to be missing
int pending_code = -1;     // the second code of a two-code key

bool lone_modifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS: return true;
    default: return false;
  }
}

// The code a console key press gives: its character, or for a key without one (cursor and
// function keys) the lead code now and its scan code next, as the console's own reader does.
int key_code(const KEY_EVENT_RECORD& key) {
  const auto character = static_cast<unsigned char>(key.uChar.AsciiChar);
  if (character != 0) return character;
  int scan = key.wVirtualScanCode;
  if (key.wVirtualKeyCode == VK_F11) scan = 133;
  if (key.wVirtualKeyCode == VK_F12) scan = 134;
  pending_code = scan;
  const bool extended = (key.dwControlKeyState & ENHANCED_KEY) != 0;
  return extended || key.wVirtualKeyCode == VK_F11 || key.wVirtualKeyCode == VK_F12 ? 224 : 0;
}

// FILETIME counts 100 ns since 1601; FileTime counts from 1970.
constexpr std::int64_t ticks_to_1970 = 116444736000000000;

FileTime time_of(std::int64_t ticks) {
  ticks -= ticks_to_1970;
  std::int64_t seconds = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {seconds, rest * 100};
}

std::int64_t ticks_of(const FILETIME& time) {
  return static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime);
}

// The temporary output of a conversion in progress, removed if the console ends the process
// (Ctrl+C, Ctrl+Break, its window closed, log-off, shut-down). The handler runs on a thread of
// its own while the conversion goes on: the file is open for deletion too, and is gone once the
// process has ended.
wchar_t temp_to_remove[32768];
volatile LONG temp_exists = 0;
volatile LONG key_wait_mode = -1;  // the console mode a key wait saved, while it waits

BOOL WINAPI clean_up(DWORD) {
  if (temp_exists) DeleteFileW(temp_to_remove);
  const LONG mode = key_wait_mode;
  if (mode >= 0 && console != nullptr && console != INVALID_HANDLE_VALUE) {
    SetConsoleMode(console, static_cast<DWORD>(mode));
  }
  return FALSE;  // and the process ends as it would have
}

}  // namespace

bool prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) >= 0) continue;
    const int null_device = _open("NUL", _O_RDWR | _O_BINARY);
    if (null_device < 0) return false;
    if (null_device != fd) {
      const bool moved = _dup2(null_device, fd) == 0;
      _close(null_device);
      if (!moved) return false;
    }
  }
  SetConsoleCtrlHandler(clean_up, TRUE);
  return true;
}

std::vector<std::string> process_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return arguments;
  for (int k = 0; k < count; ++k) arguments.push_back(narrow(list[k]));
  LocalFree(list);
  return arguments;
}

void write_text(std::FILE* stream, const char* text, std::size_t size) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 as it is, whatever its code page.
    std::fflush(stream);
    const std::wstring characters = wide(std::string(text, size));
    DWORD written;
    WriteConsoleW(handle, characters.data(), static_cast<DWORD>(characters.size()), &written,
                  nullptr);
    return;
  }
  std::fwrite(text, 1, size, stream);
  std::fflush(stream);
}

namespace {

// True once the console input device is open; false when the process has no console.
bool open_console() {
  if (console == nullptr) {
    console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return console != INVALID_HANDLE_VALUE;
}

}  // namespace

int read_key() {
  if (pending_code >= 0) {
    const int code = pending_code;
    pending_code = -1;
    return code;
  }
  if (!open_console()) return -1;
  DWORD saved_mode;
  if (!GetConsoleMode(console, &saved_mode)) return -1;
  key_wait_mode = static_cast<LONG>(saved_mode);
  SetConsoleMode(console, 0);  // no echo, no line input, Ctrl+C read as a key
  int code = -1;
  for (;;) {
    INPUT_RECORD event;
    DWORD read = 0;
    if (!ReadConsoleInputA(console, &event, 1, &read) || read != 1) break;
    if (event.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    if (!key.bKeyDown || lone_modifier(key.wVirtualKeyCode)) continue;
    code = key_code(key);
    break;
  }
  SetConsoleMode(console, saved_mode);
  key_wait_mode = -1;
  return code;
}

void discard_typed_keys() {
  if (open_console()) FlushConsoleInputBuffer(console);
}

namespace {

HANDLE handle_of(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

}  // namespace

bool get_file_time(std::FILE* stream, FileTime& time) {
  FILETIME written;
  if (!GetFileTime(handle_of(stream), nullptr, nullptr, &written)) return false;
  time = time_of(ticks_of(written));
  return true;
}

void set_file_time(std::FILE* stream, const FileTime& time) {
  std::fflush(stream);  // a later write-out would move the time again
  const auto ticks =
      static_cast<std::uint64_t>(time.seconds * 10000000 + time.nanoseconds / 100 + ticks_to_1970);
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SetFileTime(handle_of(stream), nullptr, nullptr, &written);  // the creation and access times stay
}

Entry look_up(const char* name) {
  Entry entry;
  const std::wstring wide_name = wide(name);
  const DWORD attributes = GetFileAttributesW(wide_name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return entry;
  entry.exists = true;
  entry.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.regular = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  // The entry itself, a link not followed.
  const HANDLE file =
      CreateFileW(wide_name.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return entry;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info)) {
    entry.device = info.dwVolumeSerialNumber;
    entry.file = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  }
  CloseHandle(file);
  return entry;
}

namespace {

bool state_of(HANDLE file, FileState& state) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file, &info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  state.device = info.dwVolumeSerialNumber;
  state.file = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  state.size =
      static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
  state.written = time_of(ticks_of(info.ftLastWriteTime));
  state.changed = time_of(basic.ChangeTime.QuadPart);
  return true;
}

}  // namespace

bool get_file_state(std::FILE* stream, FileState& state) {
  const HANDLE file = handle_of(stream);
  return file != INVALID_HANDLE_VALUE && state_of(file, state);
}

bool get_file_state(const char* name, FileState& state) {
  const HANDLE file = CreateFileW(wide(name).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = state_of(file, state);
  CloseHandle(file);
  return ok;
}

std::int64_t stream_size(std::FILE* stream) {
  struct _stat64 status;
  if (_fstat64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFREG) == 0) return -1;
  if (_fseeki64(stream, 0, SEEK_END) != 0) return -1;
  const std::int64_t size = _ftelli64(stream);
  _fseeki64(stream, 0, SEEK_SET);
  return size;
}

std::FILE* open_for_reading(const char* name) { return _wfopen(wide(name).c_str(), L"rb"); }

TempFile create_temp_file(const std::string& final_name) {
  const std::size_t cut = final_name.find_last_of("/\\:");
  const std::string directory =
      cut == std::string::npos ? std::string() : final_name.substr(0, cut + 1);
  TempFile temp;
  for (int attempt = 0; attempt < 16 && temp.stream == nullptr; ++attempt) {
    unsigned int high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) break;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "vorl-%08x%08x.tmp", high, low);
    const std::string name = directory + suffix;
    const std::wstring wide_name = wide(name);
    // Shared for deletion, so that the console handler can remove it while it is open.
    const HANDLE file = CreateFileW(wide_name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      break;  // the directory cannot be written
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(file);
      DeleteFileW(wide_name.c_str());
      break;
    }
    temp.stream = _fdopen(fd, "w+b");
    if (temp.stream == nullptr) {
      _close(fd);
      DeleteFileW(wide_name.c_str());
      break;
    }
    if (wide_name.size() < sizeof temp_to_remove / sizeof temp_to_remove[0]) {
      std::memcpy(temp_to_remove, wide_name.c_str(), (wide_name.size() + 1) * sizeof(wchar_t));
      temp_exists = 1;
    }
    temp.name = name;
  }
  return temp;
}

bool finish_temp_file(TempFile& temp, const Entry&) {
  // Windows gives a new file the permissions of its folder; there are no bits to pass on.
  return std::fflush(temp.stream) == 0 && _commit(_fileno(temp.stream)) == 0;
}

Placed place_file(TempFile& temp, const std::string& final_name, const Entry& replaced) {
  std::fclose(temp.stream);  // on disk already: a failure to close loses nothing
  temp.stream = nullptr;
  if (replaced.directory) {
    discard_temp_file(temp);
    return Placed::failed;
  }
  // Windows cannot exchange two names: what stands there is checked just before it is
  // replaced, which leaves a moment in which another program's file could take its place.
  bool may_replace = false;
  if (replaced.exists) {
    const Entry now = look_up(final_name.c_str());
    if (now.exists && !same_entry(now, replaced)) {
      discard_temp_file(temp);
      return Placed::appeared;
    }
    may_replace = now.exists;  // when what was agreed to is gone, the name is free
  }
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (may_replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(wide(temp.name).c_str(), wide(final_name).c_str(), flags)) {
    temp_exists = 0;
    temp.name.clear();
    return Placed::done;
  }
  const DWORD error = GetLastError();
  discard_temp_file(temp);
  return !may_replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
             ? Placed::appeared
             : Placed::failed;
}

void discard_temp_file(TempFile& temp) {
  if (temp.stream != nullptr) std::fclose(temp.stream);
  temp.stream = nullptr;
  if (!temp.name.empty()) DeleteFileW(wide(temp.name).c_str());
  temp.name.clear();
  temp_exists = 0;
}

bool is_terminal(std::FILE* stream) {
  DWORD mode;
  const HANDLE handle = handle_of(stream);
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace vorl
