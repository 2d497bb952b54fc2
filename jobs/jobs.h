// jobs.h - one conversion of a named file into a named output, the front door of every way in
//
// The one place where a conversion meets the file system and where everything it decides is
// decided: the tool, the Python package and its batch all convert through convert_file, so
// that every guarantee about an output (nothing replaced but what was agreed, nothing half
// written, nothing left behind, never the input written over itself) holds for all of them
// alike. A front end keeps only its own face: the question and its texts, a binding, a batch's
// list. Several conversions may run at once, each on a thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorl/codec.h"

namespace vorl {

enum class InputKind { unsupported, packed, plain };

/// Packed for a name ending in ".vrl", plain for ".swp", letter case ignored; the name ".swp"
/// itself is a plain input with an empty base name.
InputKind input_kind(const std::string& input_name);

/// The name the output of `input_name` takes in `folder` (empty, or ending in a separator):
/// the input's base name and the new extension in lower case, ".swp" for a packed input and
/// ".vrl" for a plain one. Empty for an input of neither kind.
std::string converted_name(const std::string& folder, const std::string& input_name);

enum class JobResult {
  written,          ///< the output is in place
  damaged,          ///< the output is in place, holding what the damaged input's tokens produce
  cannot_open,      ///< the input could not be opened; nothing was asked, nothing changed
  unsupported,      ///< the input's name ends neither in .swp nor in .vrl; nothing changed
  no_output_name,   ///< the front end could make no name for the output; nothing changed
  same_file,        ///< the output is the input itself (by identity, whatever the names);
                    ///< nothing changed
  kept,             ///< an output exists and replacing it was not agreed; nothing changed
  not_regular,      ///< the input is a directory (EISDIR), a device or a fifo (ESPIPE: it
                    ///< cannot be positioned); nothing changed
  read_failed,      ///< the input could not be read; nothing changed
  size_unknown,     ///< the plain input's size could not be taken; nothing changed
  too_large,        ///< the plain input does not fit the packed format; nothing changed
  input_changed,    ///< the input changed while it was read; nothing changed
  create_failed,    ///< the temporary file for the output could not be made; nothing changed
  write_failed,     ///< writing the output or putting it in place failed; nothing changed
  output_appeared,  ///< something other than what was agreed to stands under the output name
                    ///< at the end; it was kept
  not_on_disk,      ///< the output is in place, but writing its folder to disk failed
  out_of_memory,    ///< memory ran out; nothing changed
  cancelled,        ///< the progress hook stopped the conversion; nothing changed
};

struct JobOutcome {
  JobResult result;
  int error = 0;  ///< the system's error number where it gave one, 0 otherwise
};

/// True for the outcomes whose output is in place.
inline bool output_written(JobResult result) {
  return result == JobResult::written || result == JobResult::damaged ||
         result == JobResult::not_on_disk;
}

/// Thrown by a progress hook to stop its conversion: convert_file then ends with `cancelled`
/// and leaves nothing behind.
struct Cancelled {};

/// What a front end decides of one conversion. convert_file asks in this order, each only
/// when the conversion gets that far: the output's name, whether what stands there may be
/// replaced, and where the progress goes.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  /// The output's name for an input of `kind`; empty when none can be made.
  virtual std::string name_output(InputKind kind) = 0;
  /// Whether what stands under `output_name` may be replaced; asked only when something does
  /// and it is not the input itself.
  virtual bool may_replace(const std::string& output_name) = 0;
  /// The hook the conversion reports to. Its finish() is told only once the output is in
  /// place, so that a conversion that failed never shows as complete.
  virtual Progress& progress(InputKind kind) = 0;
};

/// Converts the file `input_name` in the direction its name gives. In order: the input is
/// opened (`cannot_open`), its kind taken from its name (`unsupported`), the output named
/// (`no_output_name`); an output that is the input is refused (`same_file`), one that exists is
/// kept unless the front end agrees (`kept`). Then the input, which must be a regular file, is
/// converted into a new temporary file beside the output, which is put in place only when
/// everything succeeded and the input was the same file, unchanged and with the same bytes,
/// from start to end: a failure never touches what the output name held before. Only the entry
/// agreed to is replaced (nothing, when the name was free); an unpacked file gets the input's
/// last-write time.
JobOutcome convert_file(const std::string& input_name, FrontEnd& front);

/// Many conversions at once, each as convert_file does it, brought to the disk in groups: a
/// flush of each file system for a group's data, then the group is put in place, then one
/// flush more for its new names (the one that brings the next group's data), instead of two
/// flushes for each file. `at_once` threads convert, each file into its temporary file,
/// meanwhile; a conversion waiting for the disk holds no thread. Each end is told only once
/// the output is on disk, or why not.
class Batch {
 public:
  /// The front end of the conversion of input `index`, made when it starts and dropped once
  /// it ended; none (null) ends it before it starts, as `cancelled`.
  using FrontEnds = std::function<std::unique_ptr<FrontEnd>(std::size_t index)>;
  /// Told the end of the conversion of input `index` and its output's name (empty where none
  /// was made), once for each input, from the batch's threads, perhaps several at once.
  using Ended =
      std::function<void(std::size_t index, const JobOutcome& outcome, const std::string& output)>;

  /// Starts converting; throws std::system_error when no thread can be started.
  Batch(std::vector<std::string> inputs, int at_once, FrontEnds front_ends, Ended ended);
  /// Returns once every conversion ended and was told.
  void wait();
  /// Starts no further conversion, and returns once those under way ended (each whole, or
  /// not there) and were told; the others are told as `cancelled`.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  struct Run;
  std::unique_ptr<Run> run_;
};

/// The front end of a program that asks nothing: the output is `output_name`, an existing one
/// is replaced only if `replace`, and the progress goes to `progress`.
class FixedFrontEnd final : public FrontEnd {
 public:
  FixedFrontEnd(std::string output_name, bool replace, Progress& progress)
      : output_name_(std::move(output_name)), replace_(replace), progress_(progress) {}
  std::string name_output(InputKind) override { return output_name_; }
  bool may_replace(const std::string&) override { return replace_; }
  Progress& progress(InputKind) override { return progress_; }

 private:
  std::string output_name_;
  bool replace_;
  Progress& progress_;
};

}  // namespace vorl
