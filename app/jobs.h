// jobs.h - the two conversions, from file name to file name
#pragma once

#include <string>

namespace vorl {

enum class JobResult {
  written,          ///< the output is in place
  damaged,          ///< the output is in place, holding what the damaged input's tokens produce
  failed,           ///< a file could not be opened, or the output not written; nothing changed
  read_failed,      ///< the input could not be read; nothing changed
  size_unknown,     ///< the plain input's size could not be taken; nothing changed
  too_large,        ///< the plain input does not fit the packed format; nothing changed
  input_changed,    ///< the input changed while it was read; nothing changed
  output_appeared,  ///< something appeared under the output name meanwhile; it was kept
};

// Both jobs write into a new temporary file beside the output and put it in place of the
// output only when everything succeeded and the input was the same file, unchanged, from start
// to end, so a failure never touches what the output name held before. With `may_replace`
// false, nothing stood under the output name when the run began: the new file is put there
// only if that is still so.

/// Decompresses `input_name` into `output_name`, which gets the input's last-write time.
JobResult unpack_file(const std::string& output_name, const std::string& input_name,
                      bool may_replace);

/// Compresses `input_name` into `output_name`.
JobResult pack_file(const std::string& input_name, const std::string& output_name,
                    bool may_replace);

/// Gives `to` the last-write time of `from`; nothing when that time cannot be read.
void copy_file_time(const char* from, const char* to);

}  // namespace vorl
