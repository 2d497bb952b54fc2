// cleanup_win32.h - the process-wide state that whatever ends the process undoes first
//
// Shared by the platform's Windows files: the files register the temporary output, the
// console a key wait's console mode. The console's handler (Ctrl+C, Ctrl+Break, the window
// closed, log-off, shut-down) runs on a thread of its own while a conversion goes on.
#pragma once

#include <windows.h>

#include <string>

namespace vorl::cleanup {

/// Until forget_temp_file with the number it returns, whatever ends the process through the
/// console removes `name` first. Several files may be registered at once, from any thread; -1
/// when `name` cannot be (too long, or memory ran out), which forget_temp_file takes too.
int remove_temp_file_on_exit(const std::wstring& name);
void forget_temp_file(int registration);

/// From now until key_wait_ended, the console input `console` is in a key wait's mode: ending
/// the process gives it `saved` back first.
void key_wait_began(HANDLE console, DWORD saved);
void key_wait_ended();

}  // namespace vorl::cleanup
