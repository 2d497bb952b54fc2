// jobs.h - the two conversions, from file name to file name
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace vorl {

enum class JobResult {
  written,          ///< the output is in place
  damaged,          ///< the output is in place, holding what the damaged input's tokens produce
  failed,           ///< a file could not be opened, or the output not written; nothing changed
  read_failed,      ///< the input could not be read; nothing changed
  size_unknown,     ///< the plain input's size could not be taken; nothing changed
  too_large,        ///< the plain input does not fit the packed format; nothing changed
  input_changed,    ///< the input changed while it was read; nothing changed
  output_appeared,  ///< something other than what was agreed to stands under the output name
                    ///< at the end; it was kept
  out_of_memory,    ///< memory ran out; nothing changed
};

// Both jobs write into a new temporary file beside the output and put it in place of the
// output only when everything succeeded and the input was the same file, unchanged and with
// the same bytes, from start to end, so a failure never touches what the output name held
// before. `replaced` is what stood under the output name when the user agreed to replace it
// (nothing, when the name was free): only that entry is replaced, and when nothing stood there
// the new file is put there only if that is still so.

/// Decompresses `input_name` into `output_name`, which gets the input's last-write time.
JobResult unpack_file(const std::string& output_name, const std::string& input_name,
                      const Entry& replaced);

/// Compresses `input_name` into `output_name`.
JobResult pack_file(const std::string& input_name, const std::string& output_name,
                    const Entry& replaced);

/// Gives the open file `to` the last-write time of the open file `from`; nothing when that
/// time cannot be read.
void copy_file_time(std::FILE* from, std::FILE* to);

}  // namespace vorl
