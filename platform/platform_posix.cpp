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

#include "platform/platform.h"

namespace vorl {
namespace {

// The terminal stays open for the whole run, as a console handle would.
int terminal = -2;  // -2: not opened yet; -1: there is none
struct termios saved_mode;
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
  signal(SIGPIPE, SIG_IGN);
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
  handle_fatal_signals();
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
  if (terminal == -2) {
    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && tcgetattr(terminal, &saved_mode) != 0) {
      close(terminal);
      terminal = -1;
    }
  }
  if (terminal < 0) return -1;

  handle_fatal_signals();
  tcgetattr(terminal, &saved_mode);
  struct termios raw = saved_mode;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  int key = -1;
  terminal_raw = 1;
  if (tcsetattr(terminal, TCSANOW, &raw) == 0) {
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

bool get_file_time(const char* name, FileTime& time) {
  struct stat status;
  if (stat(name, &status) != 0) return false;
  time.seconds = status.st_mtim.tv_sec;
  time.nanoseconds = status.st_mtim.tv_nsec;
  return true;
}

void set_file_time(const char* name, const FileTime& time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays as it is
  times[1].tv_sec = static_cast<time_t>(time.seconds);
  times[1].tv_nsec = static_cast<long>(time.nanoseconds);
  utimensat(AT_FDCWD, name, times, 0);
}

bool path_exists(const char* name) {
  struct stat status;
  return lstat(name, &status) == 0;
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

}  // namespace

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

TempFile create_temp_file(const std::string& final_name) {
  const std::size_t slash = final_name.rfind('/');
  std::string name =
      (slash == std::string::npos ? std::string() : final_name.substr(0, slash + 1)) +
      ".vorl-XXXXXX";
  TempFile temp;
  const int fd = mkstemp(&name[0]);  // O_EXCL, mode 0600, an unpredictable name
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

// Puts `from` under `to` unless something stands there: in one step where the system offers it,
// otherwise by a second link (which fails when the name is taken) and the removal of the first.
Placed move_without_replacing(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return Placed::done;
  if (errno == EEXIST) return Placed::appeared;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Placed::failed;
#endif
  if (link(from, to) != 0) return errno == EEXIST ? Placed::appeared : Placed::failed;
  unlink(from);
  return Placed::done;
}

// A renamed file's new name is on disk only once its directory is.
void flush_directory_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : name.substr(0, slash);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

Placed place_file(const std::string& temp_name, const std::string& final_name, bool may_replace) {
  struct stat old;
  const bool replaces_file =
      may_replace && lstat(final_name.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (replaces_file) {
    if (geteuid() == 0 && chown(temp_name.c_str(), old.st_uid, old.st_gid) != 0) {
      return Placed::failed;
    }
    if (chmod(temp_name.c_str(), old.st_mode & 0777) != 0) return Placed::failed;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    if (chmod(temp_name.c_str(), 0666 & ~mask) != 0) return Placed::failed;
  }
  Placed placed = Placed::done;
  if (may_replace) {
    if (rename(temp_name.c_str(), final_name.c_str()) != 0) placed = Placed::failed;
  } else {
    placed = move_without_replacing(temp_name.c_str(), final_name.c_str());
  }
  if (placed != Placed::done) return placed;
  temp_exists = 0;
  flush_directory_of(final_name);
  return Placed::done;
}

bool flush_to_disk(std::FILE* stream) {
  return std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
}

void remove_temp_file(const std::string& name) {
  unlink(name.c_str());
  temp_exists = 0;
}

}  // namespace vorl
