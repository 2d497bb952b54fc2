// platform_posix.cpp - the platform services on Linux and other POSIX systems
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "platform/platform.h"

namespace vorl {
namespace {

// The terminal stays open for the whole run, as a console handle would.
int terminal = -2;  // -2: not opened yet; -1: there is none
struct termios saved_mode;
struct termios raw_mode;
volatile sig_atomic_t terminal_raw = 0;  // a key wait has taken the terminal's mode

// Codes that a key sent beyond the one read_key returned, handed out by the next calls.
unsigned char pending[16];
int pending_count = 0;
int pending_next = 0;

// The temporary output of a conversion in progress.
char temp_to_remove[4096];
volatile sig_atomic_t temp_exists = 0;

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

void clean_up_and_die(int signal_number) {
  if (temp_exists) unlink(temp_to_remove);
  if (terminal_raw) tcsetattr(terminal, TCSANOW, &saved_mode);
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered, with the default action, once this handler returns
}

// True once the terminal is open; false when the process has none.
bool open_terminal() {
  if (terminal == -2) {
    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && tcgetattr(terminal, &saved_mode) != 0) {
      close(terminal);
      terminal = -1;
    }
  }
  return terminal >= 0;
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

void handle_fatal_signals() {
  static bool handled = false;
  if (handled) return;
  handled = true;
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

void remove_temp_on_signals(const std::string& name) {
  if (name.size() >= sizeof temp_to_remove) return;
  handle_fatal_signals();
  std::memcpy(temp_to_remove, name.c_str(), name.size() + 1);
  temp_exists = 1;
}

bool bytes_follow(int milliseconds) {
  struct pollfd request = {terminal, POLLIN, 0};
  return poll(&request, 1, milliseconds) > 0;
}

struct KeySequence {
  const char* bytes;  // what the terminal sends after Escape
  unsigned char lead;
  unsigned char code;  // the Windows scan code
};

const KeySequence key_sequences[] = {
    {"[A", 224, 72},    {"[B", 224, 80},  {"[C", 224, 77},  {"[D", 224, 75},  {"OA", 224, 72},
    {"OB", 224, 80},    {"OC", 224, 77},  {"OD", 224, 75},  {"[H", 224, 71},  {"OH", 224, 71},
    {"[1~", 224, 71},   {"[7~", 224, 71}, {"[F", 224, 79},  {"OF", 224, 79},  {"[4~", 224, 79},
    {"[8~", 224, 79},   {"[2~", 224, 82}, {"[3~", 224, 83}, {"[5~", 224, 73}, {"[6~", 224, 81},
    {"OP", 0, 59},      {"OQ", 0, 60},    {"OR", 0, 61},    {"OS", 0, 62},    {"[11~", 0, 59},
    {"[12~", 0, 60},    {"[13~", 0, 61},  {"[14~", 0, 62},  {"[15~", 0, 63},  {"[17~", 0, 64},
    {"[18~", 0, 65},    {"[19~", 0, 66},  {"[20~", 0, 67},  {"[21~", 0, 68},  {"[23~", 224, 133},
    {"[24~", 224, 134},
};

// Reads the rest of a key whose first byte was `first` and returns the code to give now,
// leaving any further codes in `pending`.
int finish_key(unsigned char first) {
  unsigned char rest[sizeof pending];
  int count = 0;
  if (first == 27) {
    // A lone Escape sends nothing more; a cursor or function key sends its sequence at once.
    if (!bytes_follow(40)) return 27;
    const ssize_t got = read(terminal, rest, sizeof rest);
    count = got > 0 ? static_cast<int>(got) : 0;
    for (const KeySequence& key : key_sequences) {
      const std::size_t length = std::strlen(key.bytes);
      if (static_cast<std::size_t>(count) == length && std::memcmp(rest, key.bytes, length) == 0) {
        pending[0] = key.code;
        pending_count = 1;
        pending_next = 0;
        return key.lead;
      }
    }
  } else if (first >= 0xC0) {
    // The further bytes of a UTF-8 character.
    const int expected = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : 1;
    while (count < expected && bytes_follow(40) && read(terminal, rest + count, 1) == 1) ++count;
  }
  std::memcpy(pending, rest, static_cast<std::size_t>(count));
  pending_count = count;
  pending_next = 0;
  return first;
}

}  // namespace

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

void write_text(std::FILE* stream, const char* text, std::size_t size) {
  std::fwrite(text, 1, size, stream);
  std::fflush(stream);
}

int read_key() {
  if (pending_next < pending_count) return pending[pending_next++];
  if (!open_terminal()) return -1;

  handle_fatal_signals();
  tcgetattr(terminal, &saved_mode);
  raw_mode = saved_mode;
  raw_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw_mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  raw_mode.c_cc[VMIN] = 1;
  raw_mode.c_cc[VTIME] = 0;
  int key = -1;
  terminal_raw = 1;
  if (tcsetattr(terminal, TCSANOW, &raw_mode) == 0) {
    unsigned char first;
    ssize_t got;
    do got = read(terminal, &first, 1);
    while (got < 0 && errno == EINTR);
    if (got == 1) key = finish_key(first);
  }
  tcsetattr(terminal, TCSANOW, &saved_mode);
  terminal_raw = 0;
  return key;
}

void discard_typed_keys() {
  if (open_terminal()) tcflush(terminal, TCIFLUSH);
}

bool get_file_time(std::FILE* stream, FileTime& time) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0) return false;
  time.seconds = status.st_mtim.tv_sec;
  time.nanoseconds = status.st_mtim.tv_nsec;
  return true;
}

void set_file_time(std::FILE* stream, const FileTime& time) {
  std::fflush(stream);  // a later write-out would move the time again
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays as it is
  times[1].tv_sec = static_cast<time_t>(time.seconds);
  times[1].tv_nsec = static_cast<long>(time.nanoseconds);
  futimens(fileno(stream), times);
}

namespace {

FileTime time_of(const struct timespec& time) { return {time.tv_sec, time.tv_nsec}; }

void state_of(const struct stat& status, FileState& state) {
  state.device = status.st_dev;
  state.file = status.st_ino;
  state.size = status.st_size;
  state.written = time_of(status.st_mtim);
  state.changed = time_of(status.st_ctim);
}

Entry entry_of(const struct stat& status) {
  Entry entry;
  entry.exists = true;
  entry.directory = S_ISDIR(status.st_mode);
  entry.regular = S_ISREG(status.st_mode);
  entry.device = status.st_dev;
  entry.file = status.st_ino;
  entry.permissions = status.st_mode & 07777;
  entry.owner = status.st_uid;
  entry.group = status.st_gid;
  return entry;
}

}  // namespace

Entry look_up(const char* name) {
  struct stat status;
  return lstat(name, &status) == 0 ? entry_of(status) : Entry();
}

bool get_file_state(std::FILE* stream, FileState& state) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0) return false;
  state_of(status, state);
  return true;
}

bool get_file_state(const char* name, FileState& state) {
  struct stat status;
  if (stat(name, &status) != 0) return false;
  state_of(status, state);
  return true;
}

std::int64_t stream_size(std::FILE* stream) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  if (fseeko(stream, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(stream);
  fseeko(stream, 0, SEEK_SET);
  return size;
}

std::FILE* open_for_reading(const char* name) {
  // Without O_NONBLOCK, opening a fifo would wait for a writer.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) close(fd);
  return stream;
}

namespace {

std::string directory_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The name under which the system reaches an open file, for linking a file that has none.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A file without a name in `directory`, which can be linked into it later; -1 where the file
// system or the system cannot do both.
int open_unnamed(const std::string& directory) {
#ifdef O_TMPFILE
  const int fd =
      open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat opened, reached;
  if (fstat(fd, &opened) == 0 && stat(descriptor_path(fd).c_str(), &reached) == 0 &&
      opened.st_dev == reached.st_dev && opened.st_ino == reached.st_ino) {
    return fd;
  }
  close(fd);
#else
  (void)directory;
#endif
  return -1;
}

// Gives an unnamed temporary file a name nobody can predict beside the final name, and
// registers it for removal: the step before it can be exchanged with another entry.
bool name_temp_file(TempFile& temp, const std::string& final_name) {
  const std::string source = descriptor_path(fileno(temp.stream));
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".vorl-%08x%08x", random(), random());
    const std::string name = directory_of(final_name) + suffix;
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp.name = name;
      remove_temp_on_signals(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EPERM;
}

// Moves the named temporary file to `to` unless something stands there: in one step where
// the file system offers it, otherwise by a second link (which fails when the name is taken),
// and where neither exists by claiming the name with an exclusive create and renaming over
// the claim, if the claim is still what stands there.
Placed move_without_replacing(const std::string& from, const std::string& to, const Entry& ours) {
  if (!same_entry(look_up(from.c_str()), ours)) return Placed::failed;  // its name was taken
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::done;
  }
  if (errno == EEXIST) return Placed::appeared;
  if (!unsupported(errno)) return Placed::failed;
#endif
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return Placed::done;
  }
  if (errno == EEXIST) return Placed::appeared;
  if (!unsupported(errno)) return Placed::failed;

  const int claim = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim < 0) return errno == EEXIST ? Placed::appeared : Placed::failed;
  struct stat claimed;
  const bool known = fstat(claim, &claimed) == 0;
  close(claim);
  if (!known) {
    unlink(to.c_str());
    return Placed::failed;
  }
  const Entry claim_entry = entry_of(claimed);
  if (!same_entry(look_up(to.c_str()), claim_entry)) return Placed::appeared;
  if (rename(from.c_str(), to.c_str()) == 0) return Placed::done;
  if (same_entry(look_up(to.c_str()), claim_entry)) unlink(to.c_str());
  return Placed::failed;
}

// Puts the named temporary file in place of `replaced` under `to`: by exchanging the two
// entries and checking what came back, so that an entry that took the place of `replaced`
// meanwhile is put back and kept; where the file system cannot exchange, by checking first.
Placed move_replacing(const std::string& from, const std::string& to, const Entry& replaced,
                      const Entry& ours) {
#ifdef RENAME_EXCHANGE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    if (!same_entry(look_up(to.c_str()), ours)) {
      // Not our file went in: someone replaced the temporary name. Both go back.
      renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
      return Placed::failed;
    }
    if (same_entry(look_up(from.c_str()), replaced)) {
      unlink(from.c_str());
      return Placed::done;
    }
    // Another entry came back: it goes back where it stood, and our file back to its name.
    renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    return Placed::appeared;
  }
  if (errno == ENOENT) return move_without_replacing(from, to, ours);  // the agreed one is gone
  if (!unsupported(errno)) return Placed::failed;
#endif
  const Entry now = look_up(to.c_str());
  if (!now.exists) return move_without_replacing(from, to, ours);
  if (!same_entry(now, replaced)) return Placed::appeared;
  if (!same_entry(look_up(from.c_str()), ours)) return Placed::failed;
  return rename(from.c_str(), to.c_str()) == 0 ? Placed::done : Placed::failed;
}

// A renamed file's new name is on disk only once its directory is. A file system that cannot
// write a directory to disk on request is not a failure; an error in writing it is.
bool flush_directory_of(const std::string& name) {
  const std::string directory = directory_of(name);
  const int fd =
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // a directory we may write but not read
  const bool flushed = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
  close(fd);
  return flushed;
}

}  // namespace

TempFile create_temp_file(const std::string& final_name) {
  TempFile temp;
  const int unnamed = open_unnamed(directory_of(final_name));
  if (unnamed >= 0) {
    temp.stream = fdopen(unnamed, "w+b");
    if (temp.stream == nullptr) close(unnamed);
    return temp;
  }
  std::string name = directory_of(final_name) + ".vorl-XXXXXX";
  const int fd = mkostemp(&name[0], O_CLOEXEC);  // O_EXCL, mode 0600, an unpredictable name
  if (fd < 0) return temp;
  temp.stream = fdopen(fd, "w+b");
  if (temp.stream == nullptr) {
    close(fd);
    unlink(name.c_str());
    return temp;
  }
  temp.name = name;
  remove_temp_on_signals(name);
  return temp;
}

namespace {

// A file system without owners and permission bits of its own (FAT) refuses to change them:
// the file keeps what that file system gives every file.
bool changed_where_kept(int result) {
  return result == 0 || errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP;
}

}  // namespace

bool finish_temp_file(TempFile& temp, const Entry& replaced) {
  if (std::fflush(temp.stream) != 0) return false;
  const int fd = fileno(temp.stream);
  mode_t mode;
  if (replaced.regular) {
    if (geteuid() == 0 && !changed_where_kept(fchown(fd, replaced.owner, replaced.group))) {
      return false;
    }
    mode = replaced.permissions & 0777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  return changed_where_kept(fchmod(fd, mode)) && fsync(fd) == 0;
}

Placed place_file(TempFile& temp, const std::string& final_name, const Entry& replaced) {
  Placed placed = Placed::failed;
  struct stat status;
  if (!replaced.directory && fstat(fileno(temp.stream), &status) == 0) {
    const Entry ours = entry_of(status);
    if (temp.name.empty() && !replaced.exists) {
      // A file without a name is linked in, which fails if the name is taken.
      const std::string source = descriptor_path(fileno(temp.stream));
      if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, final_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        placed = Placed::done;
      } else {
        placed = errno == EEXIST ? Placed::appeared : Placed::failed;
      }
    } else if (!temp.name.empty() || name_temp_file(temp, final_name)) {
      placed = replaced.exists ? move_replacing(temp.name, final_name, replaced, ours)
                               : move_without_replacing(temp.name, final_name, ours);
    }
  }
  if (placed != Placed::done) {
    discard_temp_file(temp);
    return placed;
  }
  temp_exists = 0;
  std::fclose(temp.stream);  // on disk already: a failure to close loses nothing
  temp.stream = nullptr;
  temp.name.clear();
  return flush_directory_of(final_name) ? Placed::done : Placed::not_on_disk;
}

void discard_temp_file(TempFile& temp) {
  if (temp.stream != nullptr) {
    // The name is removed only while it stands for this file, whoever may have renamed what.
    struct stat status;
    if (!temp.name.empty() && fstat(fileno(temp.stream), &status) == 0 &&
        same_entry(look_up(temp.name.c_str()), entry_of(status))) {
      unlink(temp.name.c_str());
    }
    std::fclose(temp.stream);
  }
  temp.stream = nullptr;
  temp.name.clear();
  temp_exists = 0;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

}  // namespace vorl
