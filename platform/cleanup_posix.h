// cleanup_posix.h - the process-wide state that whatever ends the process undoes first
//
// Shared by the platform's POSIX files: the files register their named temporary outputs, the
// console a key wait's terminal mode. The handlers are taken at the first registration, so that
// a run with nothing to undo takes none; signals that the program handles itself or ignores
// (Python's SIGINT, say) are left to it.
#pragma once

#include <termios.h>

#include <string>

namespace vorl::cleanup {

/// Until forget_temp_file with the number it returns, a signal that ends the process removes
/// the file `name` first. Several files may be registered at once, from any thread; -1 when
/// `name` cannot be (too long, or too many at once), which forget_temp_file takes too.
int remove_temp_file_on_signals(const std::string& name);
void forget_temp_file(int registration);

/// From now until key_wait_ended, the terminal `fd` is in a key wait's mode `raw`: a signal that
/// ends the process gives it `saved` back first, a stop (SIGTSTP) gives it back while the process
/// is stopped, and going on takes `raw` again.
void key_wait_began(int fd, const termios& saved, const termios& raw);
void key_wait_ended();

}  // namespace vorl::cleanup
