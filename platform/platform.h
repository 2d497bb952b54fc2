// platform.h - the few operating-system services the tool needs
//
// One implementation per system (platform_posix.cpp, platform_win32.cpp); split_path and the
// case-insensitive compare are portable and live in paths.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorl {

/// Readies the process for a run; false when it cannot be made safe (then nothing may be opened).
/// Standard input, output and error that the process was started without are opened on the null
/// device, so that no file the tool opens can take their place. From now on, whatever would end
/// the process (a signal on POSIX; Ctrl+C, Ctrl+Break, closing the console window, log-off and
/// shut-down on Windows) first removes the temporary output of a conversion in progress and
/// gives the terminal back the mode a key wait took from it. A closed pipe on standard output
/// does not end the process: the conversion goes on and only its texts are lost.
bool prepare_process();

/// The process arguments as UTF-8, the first being the path by which the tool was started. On
/// Windows they come from the wide command line, so that every name arrives as it was typed.
std::vector<std::string> process_arguments(int argc, char** argv);

/// Writes `size` bytes of UTF-8 text to `stream` and flushes it. On a Windows console the text
/// is shown as UTF-16, so that every name reads right whatever the console's code page; to a
/// pipe or a file, and on other systems, the bytes pass unchanged.
void write_text(std::FILE* stream, const char* text, std::size_t size);

/// Returns the next key press, 0 to 255, or -1 when there is no console or the read fails.
/// Reads the console itself, not standard input, without echo and without waiting for Enter;
/// Ctrl+C is read as 3. Keys that send two codes (cursor and function keys) return the lead
/// code now (224 or 0) and the second on the next call, at once.
int read_key();

struct PathParts {
  std::string drive;      ///< "C:" or empty
  std::string directory;  ///< up to and including the last '/' or '\'
  std::string base;       ///< the name without its extension
  std::string extension;  ///< from the last '.' of the name, or empty
};

/// Splits a path into drive, directory, base name and extension. Both '/' and '\' separate.
/// Paths are UTF-8 on every system, whose bytes of a character other than ASCII are never a
/// separator or a dot.
PathParts split_path(const std::string& path);

/// Compares two strings, taking 'A'..'Z' as equal to 'a'..'z'.
bool equal_ignoring_case(const std::string& a, const std::string& b);

struct FileTime {
  std::int64_t seconds = 0;      ///< since 1970-01-01 UTC
  std::int64_t nanoseconds = 0;  ///< 0 to 999,999,999
};

/// The last-write time of an existing file; false if it cannot be read.
bool get_file_time(const char* name, FileTime& time);
/// Sets the last-write time of an existing file, leaving its other times alone. Never creates
/// the file; a failure is not reported.
void set_file_time(const char* name, const FileTime& time);

/// True when anything at all (a file, a directory, a dangling link) stands under `name`.
bool path_exists(const char* name);

/// What tells whether a file changed: which file it is, its size and its change times.
struct FileState {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::int64_t size = 0;
  FileTime written;
  FileTime changed;  ///< the status change time, where the system keeps one
};
inline bool operator==(const FileTime& a, const FileTime& b) {
  return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}
inline bool operator==(const FileState& a, const FileState& b) {
  return a.device == b.device && a.file == b.file && a.size == b.size && a.written == b.written &&
         a.changed == b.changed;
}

/// The state of an open file, or of the file a name stands for now; false if it cannot be taken.
bool get_file_state(std::FILE* stream, FileState& state);
bool get_file_state(const char* name, FileState& state);

/// The size of an open regular file, with 64-bit offsets; -1 when it cannot be taken (not a
/// regular file, or the stream cannot be positioned).
std::int64_t stream_size(std::FILE* stream);

/// Opens an existing file for binary reading without blocking on special files (a fifo
/// without a writer); null if it cannot be opened.
std::FILE* open_for_reading(const char* name);

/// A new file in the directory of `final_name`, created exclusively under a name nobody can
/// predict, open for binary reading and writing. Null on failure.
struct TempFile {
  std::FILE* stream = nullptr;
  std::string name;
};
TempFile create_temp_file(const std::string& final_name);

enum class Placed {
  done,      ///< the file stands under the final name, and the name is on disk
  appeared,  ///< something appeared under the final name meanwhile; it was kept
  failed,    ///< nothing changed
};

/// Puts the closed file `temp_name` in place of `final_name` in one step. With `may_replace`,
/// what stands there is replaced (a link is replaced, not followed); a regular file's permission
/// bits pass to the new file (and, for the superuser, its owner and group), other names get an
/// ordinary new file's permissions. Without it, the file is put in place only if nothing stands
/// under `final_name` at that moment. The directory entry is then written to disk.
Placed place_file(const std::string& temp_name, const std::string& final_name, bool may_replace);

/// Writes out what the stream holds and waits until the system has it on disk. False on failure.
bool flush_to_disk(std::FILE* stream);

/// Removes a temporary file made by create_temp_file; a failure is not reported.
void remove_temp_file(const std::string& name);

}  // namespace vorl
