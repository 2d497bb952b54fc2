/* file_system_shim.c - makes the file system look like a poorer one, for the end-to-end tests
 *
 * Loaded with LD_PRELOAD; VORL_SHIM names what it takes away (words separated by blanks):
 *   no-links      as FAT and many FUSE mounts: no files without a name (O_TMPFILE), no hard
 *                 links, no rename flags (no-replace, exchange)
 *   no-modes      as FAT: changing a file's owner or permission bits is refused (EPERM)
 *   directory-eio writing a directory to disk fails with an I/O error
 *   directory-einval  writing a directory to disk is refused (EINVAL), as some file systems
 *                 refuse it
 *   syncfs-eio    writing a whole file system to disk fails with an I/O error
 *   no-rename     renaming fails with an I/O error
 * and what it adds:
 *   hold          writing a regular file (or, the first time, a whole file system) to disk
 *                 first makes the file VORL_HOLD names, then waits until it is gone: a
 *                 conversion is held there after it wrote its output and before it checks its
 *                 input and puts the output in place
 *   pause-exchange  the same wait right after two names were exchanged, before the caller
 *                 hears of it
 *   pause-claim   the same wait right after a name was claimed by an exclusive create for
 *                 writing only (the claim a file system without links needs), before the
 *                 caller hears of it
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int takes_away(const char* what) {
  const char* shim = getenv("VORL_SHIM");
  return shim != NULL && strstr(shim, what) != NULL;
}

static int is_unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

static void hold(void);

static int claims(int flags) {
  return (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && (flags & O_ACCMODE) == O_WRONLY;
}

static int claimed(int fd, int flags) {
  if (fd >= 0 && claims(flags) && takes_away("pause-claim")) hold();
  return fd;
}

static mode_t mode_argument(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || is_unnamed(flags) ? (mode_t)va_arg(arguments, int) : 0;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (is_unnamed(flags) && takes_away("no-links")) return errno = EOPNOTSUPP, -1;
  return claimed(NEXT(open)(path, flags, mode), flags);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (is_unnamed(flags) && takes_away("no-links")) return errno = EOPNOTSUPP, -1;
  return claimed(NEXT(open64)(path, flags, mode), flags);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (is_unnamed(flags) && takes_away("no-links")) return errno = EOPNOTSUPP, -1;
  return claimed(NEXT(openat)(directory, path, flags, mode), flags);
}

int link(const char* from, const char* to) {
  if (takes_away("no-links")) return errno = EPERM, -1;
  return NEXT(link)(from, to);
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  if (takes_away("no-links")) return errno = EPERM, -1;
  return NEXT(linkat)(from_directory, from, to_directory, to, flags);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) {
  if (flags != 0 && takes_away("no-links")) return errno = EINVAL, -1;
  if (takes_away("no-rename")) return errno = EIO, -1;
  const int result = NEXT(renameat2)(from_directory, from, to_directory, to, flags);
  if (result == 0 && (flags & RENAME_EXCHANGE) != 0 && takes_away("pause-exchange")) hold();
  return result;
}

int rename(const char* from, const char* to) {
  if (takes_away("no-rename")) return errno = EIO, -1;
  return NEXT(rename)(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  if (takes_away("no-rename")) return errno = EIO, -1;
  return NEXT(renameat)(from_directory, from, to_directory, to);
}

static void hold(void) {
  const char* name = getenv("VORL_HOLD");
  if (name == NULL) return;
  const int made = NEXT(open)(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (made >= 0) close(made);
  while (access(name, F_OK) == 0) usleep(10000);
}

int fsync(int fd) {
  struct stat status;
  if (fstat(fd, &status) == 0) {
    if (takes_away("directory-eio") && S_ISDIR(status.st_mode)) return errno = EIO, -1;
    if (takes_away("directory-einval") && S_ISDIR(status.st_mode)) return errno = EINVAL, -1;
    if (takes_away("hold") && S_ISREG(status.st_mode)) hold();
  }
  return NEXT(fsync)(fd);
}

int syncfs(int fd) {
  if (takes_away("syncfs-eio")) return errno = EIO, -1;
  static int held = 0;  // the first, which writes the conversions' data; not their names after
  if (takes_away("hold") && !held) {
    held = 1;
    hold();
  }
  return NEXT(syncfs)(fd);
}

int fchmod(int fd, mode_t mode) {
  if (takes_away("no-modes")) return errno = EPERM, -1;
  return NEXT(fchmod)(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (takes_away("no-modes")) return errno = EPERM, -1;
  return NEXT(fchown)(fd, owner, group);
}
