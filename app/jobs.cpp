// jobs.cpp - open, convert into a temporary file, put it in place
#include "app/jobs.h"

#include <cstdio>

#include "app/progress_bar.h"
#include "platform/platform.h"
#include "vorl/codec.h"

namespace vorl {
namespace {

// Closes the temporary output; true only if everything written is on disk.
bool close_output(std::FILE* stream) {
  const bool flushed = !std::ferror(stream) && flush_to_disk(stream);
  return std::fclose(stream) == 0 && flushed;
}

// Runs `convert` from the open `input` into a new temporary file beside `output_name`, closes
// both, and puts the file in place of `output_name` (with the last-write time of `time_from`,
// if given) when the conversion produced it; otherwise removes it.
template <typename Convert>
JobResult convert_into(std::FILE* input, const std::string& output_name, const char* time_from,
                       Convert convert) {
  const TempFile temp = create_temp_file(output_name);
  if (temp.stream == nullptr) {
    std::fclose(input);
    return JobResult::failed;
  }
  JobResult result = convert(temp.stream);
  if (!close_output(temp.stream)) result = JobResult::failed;
  std::fclose(input);
  if (result == JobResult::written || result == JobResult::damaged) {
    if (time_from != nullptr) copy_file_time(time_from, temp.name.c_str());
    if (replace_file(temp.name, output_name)) return result;
    result = JobResult::failed;
  }
  remove_temp_file(temp.name);
  return result;
}

}  // namespace

void copy_file_time(const char* from, const char* to) {
  FileTime time;
  if (get_file_time(from, time)) set_file_time(to, time);
}

JobResult unpack_file(const std::string& output_name, const std::string& input_name) {
  std::FILE* input = open_for_reading(input_name.c_str());
  if (input == nullptr) return JobResult::failed;
  if (stream_size(input) < 0) {  // a directory or a fifo: nothing the decoder can position
    std::fclose(input);
    return JobResult::read_failed;
  }
  return convert_into(input, output_name, input_name.c_str(), [input](std::FILE* output) {
    ProgressBar bar(ProgressBar::Direction::decoding);
    switch (unpack_stream(output, input, &bar)) {
      case UnpackResult::complete: return JobResult::written;
      case UnpackResult::damaged: return JobResult::damaged;
      case UnpackResult::read_failed: return JobResult::read_failed;
      case UnpackResult::write_failed: break;
    }
    return JobResult::failed;
  });
}

JobResult pack_file(const std::string& input_name, const std::string& output_name) {
  std::FILE* input = open_for_reading(input_name.c_str());
  if (input == nullptr) return JobResult::failed;
  const std::int64_t size = stream_size(input);
  if (size < 0 || size > max_plain_size) {
    std::fclose(input);
    return size < 0 ? JobResult::size_unknown : JobResult::too_large;
  }
  // No time is copied: the packed file keeps the time of its writing.
  return convert_into(input, output_name, nullptr, [input, size](std::FILE* output) {
    ProgressBar bar(ProgressBar::Direction::encoding);
    switch (pack_stream(input, static_cast<std::int32_t>(size), output, &bar)) {
      case PackResult::complete: return JobResult::written;
      case PackResult::read_failed: return JobResult::read_failed;
      case PackResult::input_changed: return JobResult::input_changed;
      case PackResult::too_large: return JobResult::too_large;
      case PackResult::write_failed: break;
    }
    return JobResult::failed;
  });
}

}  // namespace vorl
