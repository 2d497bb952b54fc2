// process_win32.cpp - the process on Windows: its streams, its arguments from the wide command
// line, the console handler that undoes what a run leaves before the process ends, and the
// system's randomness
#define WIN32_LEAN_AND_MEAN
#define _CRT_RAND_S  // rand_s: names and keys nobody can guess
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cleanup_win32.h"
#include "platform/platform.h"
#include "platform/temp_registry.h"
#include "platform/text_win32.h"

namespace vorl {
namespace {

// What the handler undoes: the temporary output (open for deletion too, so that it can be
// removed while it is written, and gone once the process has ended) and a key wait's mode.
constexpr std::size_t name_length = 4096;
struct TempRecord {
  wchar_t name[name_length];
};
cleanup::TempRegistry<TempRecord> temp_files;
HANDLE key_wait_console = nullptr;
volatile LONG key_wait_mode = -1;  // the console mode a key wait saved, while it waits

BOOL WINAPI clean_up(DWORD) {
  temp_files.remove_all([](const TempRecord& record) { DeleteFileW(record.name); });
  const LONG mode = key_wait_mode;
  if (mode >= 0) SetConsoleMode(key_wait_console, static_cast<DWORD>(mode));
  return FALSE;  // and the process ends as it would have
}

}  // namespace

namespace cleanup {

int remove_temp_file_on_exit(const std::wstring& name) {
  if (name.size() >= name_length) return -1;
  return temp_files.add([&name](TempRecord& record) {
    std::memcpy(record.name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  });
}

void forget_temp_file(int registration) { temp_files.remove(registration); }

void key_wait_began(HANDLE console, DWORD saved) {
  key_wait_console = console;
  key_wait_mode = static_cast<LONG>(saved);
}

void key_wait_ended() { key_wait_mode = -1; }

}  // namespace cleanup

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

void fill_random(unsigned char* to, std::size_t count) {
  // rand_s asks the system's generator, which does not fail once the process runs.
  for (std::size_t at = 0; at < count; at += sizeof(unsigned int)) {
    unsigned int word = 0;
    rand_s(&word);
    std::memcpy(to + at, &word, std::min(sizeof word, count - at));
  }
}

}  // namespace vorl
