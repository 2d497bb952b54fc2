// console_win32.cpp - the console on Windows: one key at a time, and the texts shown in UTF-16
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/cleanup_win32.h"
#include "platform/platform.h"
#include "platform/text_win32.h"

namespace vorl {
namespace {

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

// True once the console input device is open; false when the process has no console.
bool open_console() {
  if (console == nullptr) {
    console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return console != INVALID_HANDLE_VALUE;
}

}  // namespace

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

int read_key() {
  if (pending_code >= 0) {
    const int code = pending_code;
    pending_code = -1;
    return code;
  }
  if (!open_console()) return -1;
  DWORD saved_mode;
  if (!GetConsoleMode(console, &saved_mode)) return -1;
  cleanup::key_wait_began(console, saved_mode);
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
  cleanup::key_wait_ended();
  return code;
}

void discard_typed_keys() {
  if (open_console()) FlushConsoleInputBuffer(console);
}

bool is_terminal(std::FILE* stream) {
  DWORD mode;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace vorl
