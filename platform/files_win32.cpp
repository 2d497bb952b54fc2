// files_win32.cpp - files on Windows: their facts through handles, and the temporary output put
// in place with one move
//
// Every file is opened, examined, created and renamed with the wide functions, so that any name
// the system can hold can be converted.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cleanup_win32.h"
#include "platform/platform.h"
#include "platform/text_win32.h"

namespace vorl {
namespace {

HANDLE handle_of(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Whether the system deletes the file when its last handle closes: so the temporary output is
// gone after any end of the process, a kill from outside and a power cut of the session too.
bool set_delete_on_close(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// FILETIME counts 100 ns since 1601; FileTime counts from 1970.
constexpr std::int64_t ticks_to_1970 = 116444736000000000;

FileTime time_of(std::int64_t ticks) {
  ticks -= ticks_to_1970;
  std::int64_t seconds = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {seconds, rest * 100};
}

std::int64_t ticks_of(const FILETIME& time) {
  return static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime);
}

// The folder part of a name, up to and including its last separator; empty for a bare name.
std::string directory_of(const std::string& name) {
  const std::size_t cut = name.find_last_of("/\\:");
  return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

}  // namespace

bool get_file_time(std::FILE* stream, FileTime& time) {
  FILETIME written;
  if (!GetFileTime(handle_of(stream), nullptr, nullptr, &written)) return false;
  time = time_of(ticks_of(written));
  return true;
}

void set_file_time(std::FILE* stream, const FileTime& time) {
  std::fflush(stream);  // a later write-out would move the time again
  const auto ticks =
      static_cast<std::uint64_t>(time.seconds * 10000000 + time.nanoseconds / 100 + ticks_to_1970);
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SetFileTime(handle_of(stream), nullptr, nullptr, &written);  // the creation and access times stay
}

Entry look_up(const char* name) {
  Entry entry;
  const std::wstring wide_name = wide(name);
  const DWORD attributes = GetFileAttributesW(wide_name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return entry;
  entry.exists = true;
  entry.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.regular = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  // The entry itself, a link not followed.
  const HANDLE file =
      CreateFileW(wide_name.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return entry;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info)) {
    entry.device = info.dwVolumeSerialNumber;
    entry.file = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  }
  CloseHandle(file);
  return entry;
}

namespace {

bool state_of(HANDLE file, FileState& state) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file, &info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  state.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  state.regular = GetFileType(file) == FILE_TYPE_DISK && !state.directory;
  state.device = info.dwVolumeSerialNumber;
  state.file = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  state.size =
      static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
  state.written = time_of(ticks_of(info.ftLastWriteTime));
  state.changed = time_of(basic.ChangeTime.QuadPart);
  return true;
}

}  // namespace

bool get_file_state(std::FILE* stream, FileState& state) {
  const HANDLE file = handle_of(stream);
  return file != INVALID_HANDLE_VALUE && state_of(file, state);
}

bool get_file_state(const char* name, FileState& state) {
  const HANDLE file = CreateFileW(wide(name).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = state_of(file, state);
  CloseHandle(file);
  return ok;
}

std::FILE* open_for_reading(const char* name) { return _wfopen(wide(name).c_str(), L"rb"); }

TempFile create_temp_file(const std::string& final_name) {
  const std::string directory = directory_of(final_name);
  TempFile temp;
  for (int attempt = 0; attempt < 16 && temp.stream == nullptr; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "vorl-%016llx.tmp",
                  static_cast<unsigned long long>(random_word()));
    const std::string name = directory + suffix;
    const std::wstring wide_name = wide(name);
    // Shared for deletion, so that the console handler can remove it while it is open.
    const HANDLE file = CreateFileW(wide_name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      break;  // the directory cannot be written
    }
    // Deleted when its last handle closes, however the process ends, until it is placed.
    set_delete_on_close(file, true);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(file);
      DeleteFileW(wide_name.c_str());
      break;
    }
    temp.stream = _fdopen(fd, "w+b");
    if (temp.stream == nullptr) {
      _close(fd);
      DeleteFileW(wide_name.c_str());
      break;
    }
    temp.registration = cleanup::remove_temp_file_on_exit(wide_name);
    temp.name = name;
  }
  return temp;
}

// Windows has no flush of a whole volume that a program may ask for: each file flushes itself.
bool finish_temp_file(TempFile& temp, const Entry&, Flush) {
  // Windows gives a new file the permissions of its folder; there are no bits to pass on.
  return std::fflush(temp.stream) == 0 && _commit(_fileno(temp.stream)) == 0;
}

namespace {

// Renames the open file itself to `final_name`, so that only the file this process wrote can
// come to stand there, whatever another program does to the temporary name meanwhile.
bool rename_open_file(HANDLE file, const std::string& final_name, bool replace) {
  const std::wstring name = wide(final_name);
  const DWORD full_size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (full_size == 0) return false;
  std::wstring full(full_size, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), full_size, &full[0], nullptr);
  if (length == 0 || length >= full_size) return false;
  full.resize(length);
  std::vector<unsigned char> rename = rename_information(full, replace);
  return SetFileInformationByHandle(file, FileRenameInfo, rename.data(),
                                    static_cast<DWORD>(rename.size())) != 0;
}

// The folder of an output, for Vorl's writers of it (threads of this process, and processes of
// this session) to place their files one at a time: a mutex named after the folder's identity,
// so that two conversions replacing one output cannot both find the name as they agreed and
// then replace each other's file. Where none can be had, placing goes on without.
class FolderLock {
 public:
  explicit FolderLock(const std::string& final_name) {
    const std::string directory = directory_of(final_name);
    const Entry folder = look_up(directory.empty() ? "." : directory.c_str());
    if (!folder.exists) return;
    const std::wstring name = L"Local\\vorl-place-" + std::to_wstring(folder.device) + L"-" +
                              std::to_wstring(folder.file);
    mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex_ == nullptr) return;
    const DWORD waited = WaitForSingleObject(mutex_, INFINITE);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~FolderLock() { release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  void release() {
    if (held_) ReleaseMutex(mutex_);
    held_ = false;
    if (mutex_ != nullptr) CloseHandle(mutex_);
    mutex_ = nullptr;
  }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace

Placed place_file(TempFile& temp, const std::string& final_name, const Entry& replaced, Flush) {
  if (replaced.directory) {
    discard_temp_file(temp);
    errno = EISDIR;
    return Placed::failed;
  }
  // Windows cannot exchange two names: what stands there is checked just before it is
  // replaced, which leaves a moment in which another program's file could take its place.
  FolderLock lock(final_name);
  bool may_replace = false;
  if (replaced.exists) {
    const Entry now = look_up(final_name.c_str());
    if (now.exists && !same_entry(now, replaced)) {
      discard_temp_file(temp);
      return Placed::appeared;
    }
    may_replace = now.exists;  // when what was agreed to is gone, the name is free
  }
  const HANDLE file = handle_of(temp.stream);
  // The rename goes by the handle; the name is checked as well, for systems that carry out a
  // rename by handle through the name it was opened with.
  FileState ours;
  const Entry named = look_up(temp.name.c_str());
  if (!state_of(file, ours) || !named.exists || named.device != ours.device ||
      named.file != ours.file) {
    discard_temp_file(temp);
    errno = 0;  // no reason from the C library's side of the system
    return Placed::failed;
  }
  // Kept from now on: the moment between this and the rename is the only one a kill from
  // outside could leave the file in.
  if (!set_delete_on_close(file, false)) {
    discard_temp_file(temp);
    errno = 0;  // no reason from the C library's side of the system
    return Placed::failed;
  }
  if (!rename_open_file(file, final_name, may_replace)) {
    const DWORD error = GetLastError();
    discard_temp_file(temp);
    errno = error == ERROR_ACCESS_DENIED ? EACCES : 0;
    return !may_replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
               ? Placed::appeared
               : Placed::failed;
  }
  lock.release();
  cleanup::forget_temp_file(temp.registration);
  temp.registration = -1;
  temp.name.clear();
  // The new name, written through to the disk with the file's own metadata.
  const bool flushed = FlushFileBuffers(file) != 0;
  std::fclose(temp.stream);  // on disk already: a failure to close loses nothing
  temp.stream = nullptr;
  return flushed ? Placed::done : Placed::not_on_disk;
}

bool flush_file_system(const std::string&) { return true; }

// The file is removed through its own handle, never by a name that may stand for another file
// by now.
void discard_temp_file(TempFile& temp) {
  if (temp.stream != nullptr) {
    set_delete_on_close(handle_of(temp.stream), true);
    std::fclose(temp.stream);
  }
  temp.stream = nullptr;
  temp.name.clear();
  cleanup::forget_temp_file(temp.registration);
  temp.registration = -1;
}

}  // namespace vorl
