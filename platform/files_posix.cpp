// files_posix.cpp - files on POSIX systems: their facts, and the temporary output that is made
// on the open descriptor and put in place in one step
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/cleanup_posix.h"
#include "platform/platform.h"

namespace vorl {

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
  state.regular = S_ISREG(status.st_mode);
  state.directory = S_ISDIR(status.st_mode);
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

// The folder that holds `name`, open for reading; -1 with errno where it cannot be opened.
int open_folder_of(const std::string& name) {
  const std::string directory = directory_of(name);
  return open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The name under which the system reaches an open file, for linking a file that has none.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

cleanup::Identity identity_of(const struct stat& status) {
  return {static_cast<unsigned long long>(status.st_dev),
          static_cast<unsigned long long>(status.st_ino)};
}

// Registers the named temporary file on `fd` for removal by a signal.
int register_temp_file(int fd, const std::string& name, const std::string& final_name) {
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  return cleanup::remove_temp_file_on_signals(name, final_name, identity_of(status));
}

// A file without a name in `directory`, which can be linked into it later; -1 where the file
// system or the system cannot do both. Nobody can open it, whatever its mode: it is made with
// the mode any new file there gets (the umask, or the folder's default access list), so that
// a new output needs no change of mode and nobody asks what the umask is.
int open_unnamed(const std::string& directory) {
#ifdef O_TMPFILE
  const int fd =
      open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // Whether the system reaches open files by name (/proc mounted) does not change while the
  // process runs: asked once.
  static std::atomic<int> reachable{-1};
  if (reachable.load() == 1) return fd;
  struct stat opened, reached;
  if (reachable.load() != 0 && fstat(fd, &opened) == 0 &&
      stat(descriptor_path(fd).c_str(), &reached) == 0 && opened.st_dev == reached.st_dev &&
      opened.st_ino == reached.st_ino) {
    reachable.store(1);
    return fd;
  }
  reachable.store(0);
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
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".vorl-%016llx",
                  static_cast<unsigned long long>(random_word()));
    const std::string name = directory_of(final_name) + suffix;
    const cleanup::RegistrationWindow window;
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp.name = name;
      temp.registration = register_temp_file(fileno(temp.stream), name, final_name);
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
Placed move_without_replacing(const std::string& from, const std::string& to, const Entry& ours,
                              int registration) {
  if (!same_entry(look_up(from.c_str()), ours)) {  // its name was taken: no reason to give
    errno = 0;
    return Placed::failed;
  }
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

  int claim;
  struct stat claimed;
  bool known = false;
  {
    const cleanup::RegistrationWindow window;
    claim = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (claim < 0) return errno == EEXIST ? Placed::appeared : Placed::failed;
    known = fstat(claim, &claimed) == 0;
    if (known) cleanup::temp_file_claimed(registration, identity_of(claimed));
  }
  close(claim);
  if (!known) {
    unlink(to.c_str());
    return Placed::failed;
  }
  const Entry claim_entry = entry_of(claimed);
  if (!same_entry(look_up(to.c_str()), claim_entry)) return Placed::appeared;
  if (rename(from.c_str(), to.c_str()) == 0) return Placed::done;
  const int error = errno;
  if (same_entry(look_up(to.c_str()), claim_entry)) unlink(to.c_str());
  errno = error;
  return Placed::failed;
}

// Puts the named temporary file in place of `replaced` under `to`: by exchanging the two
// entries and checking what came back, so that an entry that took the place of `replaced`
// meanwhile is put back and kept; where the file system cannot exchange, by checking first.
// While the two may have traded names, a signal trades them back before it removes ours.
Placed move_replacing(const std::string& from, const std::string& to, const Entry& replaced,
                      const Entry& ours, int registration) {
#ifdef RENAME_EXCHANGE
  cleanup::temp_file_exchanging(registration, true);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    Placed placed = Placed::done;
    if (!same_entry(look_up(to.c_str()), ours)) {
      // Not our file went in: someone replaced the temporary name. Both go back.
      renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
      placed = Placed::failed;
      errno = 0;  // no reason the system gives: another program took our name
    } else if (same_entry(look_up(from.c_str()), replaced)) {
      unlink(from.c_str());
    } else {
      // Another entry came back: it goes back where it stood, and our file back to its name.
      renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
      placed = Placed::appeared;
    }
    cleanup::temp_file_exchanging(registration, false);
    return placed;
  }
  const int error = errno;
  cleanup::temp_file_exchanging(registration, false);
  if (error == ENOENT) return move_without_replacing(from, to, ours, registration);  // it is gone
  errno = error;
  if (!unsupported(error)) return Placed::failed;
#endif
  const Entry now = look_up(to.c_str());
  if (!now.exists) return move_without_replacing(from, to, ours, registration);
  if (!same_entry(now, replaced)) return Placed::appeared;
  if (!same_entry(look_up(from.c_str()), ours)) {
    errno = 0;
    return Placed::failed;
  }
  return rename(from.c_str(), to.c_str()) == 0 ? Placed::done : Placed::failed;
}

// The folder of an output, open: Vorl's writers of one folder, in this process and in others,
// place their files in it one at a time (an advisory lock, which other programs do not see),
// so that two conversions replacing one output cannot trade their files between each other's
// steps. Where the folder cannot be opened or locked, placing goes on without.
class Folder {
 public:
  explicit Folder(const std::string& name)
      : fd_(open_folder_of(name)), open_error_(fd_ < 0 ? errno : 0) {}
  ~Folder() {
    if (fd_ >= 0) close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  void lock() {
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  void unlock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }

  // A renamed file's new name is on disk only once its folder is. A file system that cannot
  // write a folder to disk on request is not a failure, nor is a folder we may write but not
  // read; an error in writing it is.
  bool flush() {
    if (fd_ < 0) return open_error_ == EACCES;
    return fsync(fd_) == 0 || errno == EINVAL || errno == ENOTSUP;
  }

 private:
  int fd_;
  int open_error_;
};

}  // namespace

TempFile create_temp_file(const std::string& final_name) {
  TempFile temp;
  const int unnamed = open_unnamed(directory_of(final_name));
  if (unnamed >= 0) {
    temp.stream = fdopen(unnamed, "w+b");
    if (temp.stream == nullptr) close(unnamed);
    temp.has_new_file_mode = true;
    return temp;
  }
  std::string name = directory_of(final_name) + ".vorl-XXXXXX";
  const cleanup::RegistrationWindow window;
  const int fd = mkostemp(&name[0], O_CLOEXEC);  // O_EXCL, mode 0600, an unpredictable name
  if (fd < 0) return temp;
  temp.stream = fdopen(fd, "w+b");
  if (temp.stream == nullptr) {
    close(fd);
    unlink(name.c_str());
    return temp;
  }
  temp.name = name;
  temp.registration = register_temp_file(fd, name, final_name);
  return temp;
}

namespace {

// The process's umask, read without changing it where the system tells it (Linux): setting it
// to read it back would give a file that another thread creates meanwhile the wrong mode.
mode_t current_umask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  static std::mutex changing;
  const std::lock_guard<std::mutex> lock(changing);
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A file system without owners and permission bits of its own (FAT) refuses to change them:
// the file keeps what that file system gives every file.
bool changed_where_kept(int result) {
  return result == 0 || errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP;
}

}  // namespace

bool finish_temp_file(TempFile& temp, const Entry& replaced, Flush flush) {
  if (std::fflush(temp.stream) != 0) return false;
  const int fd = fileno(temp.stream);
  mode_t mode;
  if (replaced.regular) {
    if (geteuid() == 0 && !changed_where_kept(fchown(fd, replaced.owner, replaced.group))) {
      return false;
    }
    mode = replaced.permissions & 0777;
  } else if (temp.has_new_file_mode) {
    return flush == Flush::together || fsync(fd) == 0;
  } else {
    mode = 0666 & ~current_umask();
  }
  return changed_where_kept(fchmod(fd, mode)) && (flush == Flush::together || fsync(fd) == 0);
}

Placed place_file(TempFile& temp, const std::string& final_name, const Entry& replaced,
                  Flush flush) {
  Placed placed = Placed::failed;
  Folder folder(final_name);
  struct stat status;
  if (replaced.directory) errno = EISDIR;
  if (!replaced.directory && fstat(fileno(temp.stream), &status) == 0) {
    const Entry ours = entry_of(status);
    folder.lock();
    if (temp.name.empty() && !replaced.exists) {
      // A file without a name is linked in, which fails if the name is taken.
      const std::string source = descriptor_path(fileno(temp.stream));
      if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, final_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        placed = Placed::done;
      } else {
        placed = errno == EEXIST ? Placed::appeared : Placed::failed;
      }
    } else if (!temp.name.empty() || name_temp_file(temp, final_name)) {
      placed = replaced.exists
                   ? move_replacing(temp.name, final_name, replaced, ours, temp.registration)
                   : move_without_replacing(temp.name, final_name, ours, temp.registration);
    }
    const int error = errno;
    folder.unlock();
    errno = error;
  }
  if (placed != Placed::done) {
    const int error = errno;
    discard_temp_file(temp);
    errno = error;
    return placed;
  }
  cleanup::forget_temp_file(temp.registration);
  temp.registration = -1;
  std::fclose(temp.stream);  // on disk already: a failure to close loses nothing
  temp.stream = nullptr;
  temp.name.clear();
  return flush == Flush::together || folder.flush() ? Placed::done : Placed::not_on_disk;
}

bool flush_file_system(const std::string& name) {
  const int fd = open_folder_of(name);
  if (fd < 0) return false;
  const bool flushed = syncfs(fd) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  return flushed;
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
  cleanup::forget_temp_file(temp.registration);
  temp.registration = -1;
}

}  // namespace vorl
