// platform.h - the operating-system services the tool, the jobs and the Python extension need
//
// One implementation per system, a file per concern (process_*, console_*, files_*; CMake picks
// the system); split_path and the case-insensitive compare are portable and live in paths.cpp.
#pragma once

#include <cstddef>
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
/// gives the terminal back the mode a key wait took from it. A stop during a key wait gives the
/// terminal back while the process is stopped (where the stop can be caught) and takes it again
/// when it goes on. A closed pipe on standard output does not end the process: the conversion
/// goes on and only its texts are lost.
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
  std::string base;       ///< the name up to its last '.', or all of it
};

/// Splits a path into drive, directory and base name. Both '/' and '\' separate.
/// Paths are UTF-8 on every system, whose bytes of a character other than ASCII are never a
/// separator or a dot.
PathParts split_path(const std::string& path);

/// Compares two strings, taking 'A'..'Z' as equal to 'a'..'z'.
bool equal_ignoring_case(const std::string& a, const std::string& b);

struct FileTime {
  std::int64_t seconds = 0;      ///< since 1970-01-01 UTC
  std::int64_t nanoseconds = 0;  ///< 0 to 999,999,999
};

/// The last-write time of an open file; false if it cannot be read.
bool get_file_time(std::FILE* stream, FileTime& time);
/// Writes out what the stream holds, then sets the open file's last-write time, leaving its
/// other times alone. A failure is not reported.
void set_file_time(std::FILE* stream, const FileTime& time);

/// What stands under a name, the name itself (a link is not followed): nothing, or an entry
/// of this identity. Only the superuser's runs use the owner.
struct Entry {
  bool exists = false;
  bool directory = false;
  bool regular = false;
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint32_t permissions = 0;  ///< the permission bits, where the system has them
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};
Entry look_up(const char* name);
inline bool same_entry(const Entry& a, const Entry& b) {
  return a.exists && b.exists && a.device == b.device && a.file == b.file;
}

/// What tells whether a file changed: which file it is, its size and its change times.
struct FileState {
  bool regular = false;  ///< a regular file, not a directory, a device or a fifo
  bool directory = false;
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
  return a.regular == b.regular && a.device == b.device && a.file == b.file && a.size == b.size &&
         a.written == b.written && a.changed == b.changed;
}

/// The state of an open file, or of the file a name stands for now; false if it cannot be taken.
bool get_file_state(std::FILE* stream, FileState& state);
bool get_file_state(const char* name, FileState& state);

/// Opens an existing file for binary reading without blocking on special files (a fifo
/// without a writer); null if it cannot be opened.
std::FILE* open_for_reading(const char* name);

/// A new file in the directory of a final name, open for binary reading and writing, that
/// nobody else can open or change. Where the file system allows it the file has no name
/// until it is placed, so that nothing is left whatever ends the process; otherwise its name
/// is unpredictable (`.vorl-XXXXXX` on POSIX, `vorl-*.tmp` on Windows) and it is registered
/// for removal by whatever would end the process (see prepare_process); on Windows the system
/// also deletes it once its handle closes, until place_file keeps it.
struct TempFile {
  std::FILE* stream = nullptr;     ///< null when it could not be made
  std::string name;                ///< empty while the file has no name
  int registration = -1;           ///< the platform's, while the name is registered for removal
  bool has_new_file_mode = false;  ///< made with the permissions any new file there gets
};
TempFile create_temp_file(const std::string& final_name);

/// How a finished file and its new name reach the disk: each with a flush of its own, the least
/// that one file costs; or, for many conversions at once, with flush_file_system, which writes
/// every file of a file system at once and which the caller calls, once for many, between
/// finish_temp_file and place_file (the data) and after place_file (the names).
enum class Flush { each, together };

/// Readies the open temporary file to stand under the final name: writes out what the stream
/// holds, gives it the permission bits of `replaced` when that is a regular file (and, for the
/// superuser, its owner and group) or else those of any new file (the umask; a file made with
/// them keeps them), and with Flush::each waits until the system has it on disk. Every change is
/// made on the open file, never through a name. False on failure.
bool finish_temp_file(TempFile& temp, const Entry& replaced, Flush flush = Flush::each);

enum class Placed {
  done,         ///< the file stands under the final name, and the name is on disk (or, with
                ///< Flush::together, is written to disk by the caller's next flush)
  appeared,     ///< something other than `replaced` stands under the final name; it was kept
  failed,       ///< nothing changed
  not_on_disk,  ///< the file stands under the final name, but writing the name to disk failed
};

/// Puts the finished temporary file in place of `final_name` in one step and closes it. When
/// `replaced` exists (the entry the user agreed to replace), only that entry is replaced; a
/// link is replaced, not followed; a directory is never replaced. When it does not, the file is
/// put in place only if nothing stands under `final_name`. Then, with Flush::each, the directory
/// entry is written to disk. Unless the result is done or not_on_disk, the temporary file is
/// removed.
Placed place_file(TempFile& temp, const std::string& final_name, const Entry& replaced,
                  Flush flush = Flush::each);

/// Writes to disk everything written so far on the file system that holds the folder of
/// `name`, files and folders alike; false, with errno, when that fails. Where a system cannot
/// write one file system at once, each file flushes itself and this does nothing.
bool flush_file_system(const std::string& name);

/// Closes and removes a temporary file made by create_temp_file; a failure is not reported.
void discard_temp_file(TempFile& temp);

/// `count` bytes from the system's source of randomness, which nobody can predict: asked for
/// at once, so that many bytes cost one call into the system.
void fill_random(unsigned char* to, std::size_t count);

/// 64 bits from the same source.
inline std::uint64_t random_word() {
  std::uint64_t word = 0;
  fill_random(reinterpret_cast<unsigned char*>(&word), sizeof word);
  return word;
}

/// True when the stream is a terminal or a console.
bool is_terminal(std::FILE* stream);

/// Drops every key typed so far that no read_key took, so that only a key pressed from now
/// on answers; the further codes of a key that read_key already returned stay.
void discard_typed_keys();

}  // namespace vorl
