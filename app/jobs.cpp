// jobs.cpp - open, convert into a temporary file, put it in place
#include "app/jobs.h"

#include <cstdio>

#include "app/progress_bar.h"
#include "platform/platform.h"
#include "vorl/codec.h"

namespace vorl {
namespace {

// The input, open, and what it was when it was opened.
struct Input {
  std::string name;
  std::FILE* stream = nullptr;
  FileState state;
};

// Closes the temporary output; true only if everything written is on disk.
bool close_output(std::FILE* stream) {
  const bool flushed = !std::ferror(stream) && flush_to_disk(stream);
  return std::fclose(stream) == 0 && flushed;
}

// True when the input was read, from start to end, from the same file in the same state, and
// its name still stands for that file.
bool input_unchanged(const Input& input) {
  FileState now, named;
  return get_file_state(input.stream, now) && now == input.state &&
         get_file_state(input.name.c_str(), named) && named == input.state;
}

// Runs `convert` from the input into a new temporary file beside `output_name`, closes both,
// and puts the file in place (with the input's last-write time, if `copy_time`) when the
// conversion produced it from an unchanged input; otherwise removes it.
template <typename Convert>
JobResult convert_into(const Input& input, const std::string& output_name, bool may_replace,
                       bool copy_time, Convert convert) {
  const TempFile temp = create_temp_file(output_name);
  if (temp.stream == nullptr) {
    std::fclose(input.stream);
    return JobResult::failed;
  }
  JobResult result = convert(temp.stream);
  if (!close_output(temp.stream)) result = JobResult::failed;
  if (!input_unchanged(input)) result = JobResult::input_changed;
  std::fclose(input.stream);
  if (result == JobResult::written || result == JobResult::damaged) {
    if (copy_time) copy_file_time(input.name.c_str(), temp.name.c_str());
    switch (place_file(temp.name, output_name, may_replace)) {
      case Placed::done: return result;
      case Placed::appeared: result = JobResult::output_appeared; break;
      case Placed::failed: result = JobResult::failed; break;
    }
  }
  remove_temp_file(temp.name);
  return result;
}

// Opens the input and takes its state; false when either fails.
bool open_input(Input& input) {
  input.stream = open_for_reading(input.name.c_str());
  if (input.stream == nullptr) return false;
  if (get_file_state(input.stream, input.state)) return true;
  std::fclose(input.stream);
  return false;
}

}  // namespace

void copy_file_time(const char* from, const char* to) {
  FileTime time;
  if (get_file_time(from, time)) set_file_time(to, time);
}

JobResult unpack_file(const std::string& output_name, const std::string& input_name,
                      bool may_replace) {
  Input input{input_name, nullptr, {}};
  if (!open_input(input)) return JobResult::failed;
  if (stream_size(input.stream) < 0) {  // a directory or a fifo: nothing the decoder can position
    std::fclose(input.stream);
    return JobResult::read_failed;
  }
  return convert_into(input, output_name, may_replace, true, [&input](std::FILE* output) {
    ProgressBar bar(ProgressBar::Direction::decoding);
    switch (unpack_stream(output, input.stream, &bar)) {
      case UnpackResult::complete: return JobResult::written;
      case UnpackResult::damaged: return JobResult::damaged;
      case UnpackResult::read_failed: return JobResult::read_failed;
      case UnpackResult::write_failed: break;
    }
    return JobResult::failed;
  });
}

JobResult pack_file(const std::string& input_name, const std::string& output_name,
                    bool may_replace) {
  Input input{input_name, nullptr, {}};
  if (!open_input(input)) return JobResult::failed;
  const std::int64_t size = stream_size(input.stream);
  if (size < 0 || size > max_plain_size) {
    std::fclose(input.stream);
    return size < 0 ? JobResult::size_unknown : JobResult::too_large;
  }
  // No time is copied: the packed file keeps the time of its writing.
  return convert_into(input, output_name, may_replace, false, [&input, size](std::FILE* output) {
    ProgressBar bar(ProgressBar::Direction::encoding);
    switch (pack_stream(input.stream, static_cast<std::int32_t>(size), output, &bar)) {
      case PackResult::complete: return JobResult::written;
      case PackResult::read_failed: return JobResult::read_failed;
      case PackResult::input_changed: return JobResult::input_changed;
      case PackResult::too_large:  // refused above, before the temporary file
      case PackResult::write_failed: break;
    }
    return JobResult::failed;
  });
}

}  // namespace vorl
