// cleanup_posix.h - the process-wide state that whatever ends the process undoes first
//
// Shared by the platform's POSIX files: the files register their named temporary outputs, the
// console a key wait's terminal mode. The handlers are taken at the first registration, so that
// a run with nothing to undo takes none; signals that the program handles itself or ignores
// (Python's SIGINT, say) are left to it.
#pragma once

#include <signal.h>
#include <termios.h>

#include <string>

namespace vorl::cleanup {

/// Which file an entry is: its device and its number there.
struct Identity {
  unsigned long long device = 0;
  unsigned long long file = 0;
};

/// Until forget_temp_file with the number it returns, a signal that ends the process, in the
/// process that registered it (not in a child forked meanwhile), first undoes what the
/// conversion into `temp` did so far: the name `temp` is removed while it stands for the file
/// `ours`. Several files may be registered at once, from any thread; -1 when `temp` or `final`
/// cannot be (too long, or memory ran out), which the calls below take too.
int remove_temp_file_on_signals(const std::string& temp, const std::string& final,
                                const Identity& ours);
/// From now on, `final` may hold `claim`, an empty file this conversion made to hold the name:
/// the handler removes it while it stands there.
void temp_file_claimed(int registration, const Identity& claim);
/// While `exchanging`, the conversion's file and what stood under `final` may have traded
/// names: the handler trades them back, when `final` holds the conversion's file, before it
/// removes the temporary name.
void temp_file_exchanging(int registration, bool exchanging);
void forget_temp_file(int registration);

/// While it lives, the calling thread makes a file and registers it: the signals that end the
/// process wait (in this thread, held back; in any other, a handler waits for the window to
/// close), so that no file is made that a signal would not know to remove. The window must be
/// short: a handler waits a few seconds at most.
class RegistrationWindow {
 public:
  RegistrationWindow();
  ~RegistrationWindow();
  RegistrationWindow(const RegistrationWindow&) = delete;
  RegistrationWindow& operator=(const RegistrationWindow&) = delete;

 private:
  sigset_t saved_;
};

/// From now until key_wait_ended, the terminal `fd` is in a key wait's mode `raw`: a signal that
/// ends the process gives it `saved` back first, a stop (SIGTSTP) gives it back while the process
/// is stopped, and going on takes `raw` again.
void key_wait_began(int fd, const termios& saved, const termios& raw);
void key_wait_ended();

}  // namespace vorl::cleanup
