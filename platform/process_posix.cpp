// process_posix.cpp - the process on POSIX systems: its streams, its arguments, and the signal
// handlers that undo what a run leaves before the process ends, and the system's randomness
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/cleanup_posix.h"
#include "platform/platform.h"
#include "platform/temp_registry.h"

namespace vorl {
namespace {

constexpr std::size_t name_length = 4096;

// What the handler needs of one conversion's temporary file: its name and identity, the final
// name, and the claim on the final name or the exchange with it that may be under way. The
// identities are written before the flag that tells they are there.
struct TempRecord {
  pid_t owner;
  char temp[name_length];
  char final[name_length];
  cleanup::Identity ours;
  cleanup::Identity claim;
  std::atomic<bool> claimed;
  std::atomic<bool> exchanging;
};

// What a signal undoes: the key wait's terminal mode and the temporary outputs, each while it
// is registered.
int terminal = -1;
struct termios saved_mode;
struct termios raw_mode;
volatile sig_atomic_t terminal_raw = 0;
cleanup::TempRegistry<TempRecord> temp_files;

bool stands_for(const char* name, const cleanup::Identity& identity) {
  struct stat status;
  return lstat(name, &status) == 0 && status.st_dev == identity.device &&
         status.st_ino == identity.file;
}

// Only what this process made, and only while the names stand for it: a name that another
// program's file took meanwhile is left to that file. Every call here is safe in a handler.
void undo(const TempRecord& record) {
  if (record.owner != getpid()) return;  // a forked child's: the file is its parent's
#if defined(RENAME_EXCHANGE) && defined(SYS_renameat2)
  if (record.exchanging.load() && stands_for(record.final, record.ours)) {
    // The system call itself: safe in a handler, whatever may wrap the library's function.
    syscall(SYS_renameat2, AT_FDCWD, record.temp, AT_FDCWD, record.final, RENAME_EXCHANGE);
  }
#endif
  if (record.claimed.load() && stands_for(record.final, record.claim)) unlink(record.final);
  if (stands_for(record.temp, record.ours)) unlink(record.temp);
}

// Every signal whose default action ends the process. A closed pipe is not among them: it is
// ignored, so a reader that stops early costs only the texts.
const int fatal_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Threads in a registration window, which hold the fatal signals back meanwhile.
std::atomic<int> registering{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the count");

// Waits, a few seconds at most, until no thread is between making a file and registering it.
void wait_for_registrations() {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (registering.load() > 0) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 3) break;
    sched_yield();
  }
}

void clean_up_and_die(int signal_number) {
  wait_for_registrations();
  temp_files.remove_all(undo);
  if (terminal_raw) tcsetattr(terminal, TCSANOW, &saved_mode);
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered, with the default action, once this handler returns
}

// Takes the key wait's mode again, if the process is in the terminal's foreground: a stopped
// process that goes on finds the terminal in whatever mode the shell left it.
void take_raw_mode_again() {
  if (terminal_raw && tcgetpgrp(terminal) == getpgrp()) tcsetattr(terminal, TCSANOW, &raw_mode);
}

// A stop during a key wait (SIGTSTP) gives the terminal back first, and takes it again on
// continuing; a SIGSTOP cannot be caught, so SIGCONT takes it again too.
void stop_politely(int) {
  const int saved_errno = errno;
  if (terminal_raw) tcsetattr(terminal, TCSANOW, &saved_mode);
  raise(SIGSTOP);
  take_raw_mode_again();
  errno = saved_errno;
}

void continue_key_wait(int) {
  const int saved_errno = errno;
  take_raw_mode_again();
  errno = saved_errno;
}

// Signals that are ignored, or handled by someone else (a sanitizer), stay as they are.
void take_signal(int signal_number, const struct sigaction& action) {
  struct sigaction current;
  if (sigaction(signal_number, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  sigaction(signal_number, &action, nullptr);
}

void take_signals_now() {
  struct sigaction action = {};
  action.sa_handler = clean_up_and_die;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : fatal_signals) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : fatal_signals) take_signal(signal_number, action);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    take_signal(signal_number, action);
  }
#endif

  struct sigaction job_control = {};
  sigemptyset(&job_control.sa_mask);
  job_control.sa_flags = SA_RESTART;  // a conversion's reads and writes go on undisturbed
  job_control.sa_handler = stop_politely;
  take_signal(SIGTSTP, job_control);
  job_control.sa_handler = continue_key_wait;
  take_signal(SIGCONT, job_control);
}

void take_signals() {
  static std::once_flag taken;
  std::call_once(taken, take_signals_now);
}

}  // namespace

namespace cleanup {

int remove_temp_file_on_signals(const std::string& temp, const std::string& final,
                                const Identity& ours) {
  take_signals();
  if (temp.size() >= name_length || final.size() >= name_length) return -1;
  return temp_files.add([&](TempRecord& record) {
    record.owner = getpid();
    std::memcpy(record.temp, temp.c_str(), temp.size() + 1);
    std::memcpy(record.final, final.c_str(), final.size() + 1);
    record.ours = ours;
    record.claimed.store(false);
    record.exchanging.store(false);
  });
}

void temp_file_claimed(int registration, const Identity& claim) {
  if (TempRecord* record = temp_files.at(registration)) {
    record->claim = claim;
    record->claimed.store(true);
  }
}

void temp_file_exchanging(int registration, bool exchanging) {
  if (TempRecord* record = temp_files.at(registration)) record->exchanging.store(exchanging);
}

void forget_temp_file(int registration) { temp_files.remove(registration); }

RegistrationWindow::RegistrationWindow() {
  take_signals();
  sigset_t fatal;
  sigemptyset(&fatal);
  for (const int signal_number : fatal_signals) sigaddset(&fatal, signal_number);
  pthread_sigmask(SIG_BLOCK, &fatal, &saved_);
  registering.fetch_add(1);
}

RegistrationWindow::~RegistrationWindow() {
  registering.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void key_wait_began(int fd, const termios& saved, const termios& raw) {
  take_signals();
  terminal = fd;
  saved_mode = saved;
  raw_mode = raw;
  terminal_raw = 1;
}

void key_wait_ended() { terminal_raw = 0; }

}  // namespace cleanup

bool prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: the ones below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  // Handlers are taken only once there is something to clean up (a named temporary file, a
  // terminal in a key wait's mode): a conversion into a file without a name needs none.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void fill_random(unsigned char* to, std::size_t count) {
  // The system's own source, asked directly: a std::random_device first probes the processor,
  // which in a virtual machine costs more than a small conversion.
  std::size_t got = 0;
  while (got < count) {
    const ssize_t more = getrandom(to + got, count - got, 0);
    if (more > 0) {
      got += static_cast<std::size_t>(more);
    } else if (more < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < count) {  // no getrandom (an old kernel): the device it reads
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < count) {
        const ssize_t more = read(fd, to + got, count - got);
        if (more > 0) {
          got += static_cast<std::size_t>(more);
        } else if (more == 0 || errno != EINTR) {
          break;
        }
      }
      close(fd);
    }
  }
}

}  // namespace vorl
