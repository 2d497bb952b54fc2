// jobs.h - the two conversions, from file name to file name
//
// The one place where a conversion meets the file system: the tool and the Python package both
// convert through these, so that every guarantee about an output (nothing replaced but what was
// agreed, nothing half written, nothing left behind) holds for both alike. Several jobs may run
// at once on different files, each on a thread of its own.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "vorl/codec.h"

namespace vorl {

enum class InputKind { unsupported, packed, plain };

/// Packed for a name ending in ".vrl", plain for ".swp", letter case ignored.
InputKind input_kind(const std::string& input_name);

enum class JobResult {
  written,          ///< the output is in place
  damaged,          ///< the output is in place, holding what the damaged input's tokens produce
  failed,           ///< a file could not be opened, or the output not written; nothing changed
  read_failed,      ///< the input could not be read; nothing changed
  not_regular,      ///< the input is a directory, a device or a fifo; nothing changed
  size_unknown,     ///< the plain input's size could not be taken; nothing changed
  too_large,        ///< the plain input does not fit the packed format; nothing changed
  input_changed,    ///< the input changed while it was read; nothing changed
  output_appeared,  ///< something other than what was agreed to stands under the output name
                    ///< at the end; it was kept
  out_of_memory,    ///< memory ran out; nothing changed
};

struct JobOutcome {
  JobResult result;
  int error = 0;  ///< with failed and read_failed: the system's error number, 0 when unknown
};

// Both jobs write into a new temporary file beside the output and put it in place of the
// output only when everything succeeded and the input was the same file, unchanged and with
// the same bytes, from start to end, so a failure never touches what the output name held
// before. `replaced` is what stood under the output name when the user agreed to replace it
// (nothing, when the name was free): only that entry is replaced, and when nothing stood there
// the new file is put there only if that is still so.

// `progress` sees the conversion as the codec reports it.

/// Decompresses `input_name` into `output_name`, which gets the input's last-write time.
JobOutcome unpack_file(const std::string& output_name, const std::string& input_name,
                       const Entry& replaced, Progress& progress);

/// Compresses `input_name` into `output_name`.
JobOutcome pack_file(const std::string& input_name, const std::string& output_name,
                     const Entry& replaced, Progress& progress);

/// Gives the open file `to` the last-write time of the open file `from`; nothing when that
/// time cannot be read.
void copy_file_time(std::FILE* from, std::FILE* to);

}  // namespace vorl
