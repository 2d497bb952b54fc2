// jobs.cpp - open, convert into a temporary file, put it in place
#include "app/jobs.h"

#include <cstdio>
#include <new>
#include <vector>

#include "app/checksum.h"
#include "app/progress_bar.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/streams.h"
#include "vorl/codec.h"

namespace vorl {
namespace {

// The input, open, and what it was when it was opened; closed when the job is done with it.
struct Input {
  explicit Input(const std::string& input_name) : name(input_name) {}
  ~Input() {
    if (stream != nullptr) std::fclose(stream);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens the input and takes its state; false when either fails.
  bool open() {
    stream = open_for_reading(name.c_str());
    return stream != nullptr && get_file_state(stream, state);
  }

  std::string name;
  std::FILE* stream = nullptr;
  FileState state;
};

// The input as the conversion reads it, summed on the way.
class SummedSource final : public Source {
 public:
  explicit SummedSource(std::FILE* stream) : file_(stream) {}
  std::size_t read(unsigned char* to, std::size_t count) override {
    const std::size_t got = file_.read(to, count);
    sum_.add(to, got);
    return got;
  }
  bool failed() const override { return file_.failed(); }
  const Checksum& sum() const { return sum_; }

 private:
  FileSource file_;
  Checksum sum_;
};

// Whether the input still is what the conversion read: the same file in the same state, its
// name still standing for it, and from start to end the bytes that were read, read once more.
// The bytes catch what the times cannot: a change within one tick of a coarse clock, or one
// made through a shared mapping whose pages were dirty already.
JobResult check_input(const Input& input, const Checksum& read) {
  FileState now, named;
  if (!get_file_state(input.stream, now) || !(now == input.state) ||
      !get_file_state(input.name.c_str(), named) || !(named == input.state)) {
    return JobResult::input_changed;
  }
  if (std::fseek(input.stream, 0, SEEK_SET) != 0) return JobResult::read_failed;
  std::vector<unsigned char> buffer(1 << 16);
  Checksum again;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), input.stream)) > 0) {
    again.add(buffer.data(), got);
  }
  if (std::ferror(input.stream)) return JobResult::read_failed;
  return again.count() == read.count() && again.value() == read.value() ? JobResult::written
                                                                        : JobResult::input_changed;
}

JobResult result_of(Placed placed, JobResult result) {
  switch (placed) {
    case Placed::done: return result;
    case Placed::appeared: return JobResult::output_appeared;
    case Placed::failed:
    case Placed::not_on_disk: break;
  }
  return JobResult::failed;
}

// Runs `convert` from the input into a new temporary file beside `output_name` and puts the
// file in place (with the input's last-write time, if `copy_time`) when the conversion
// produced it from an input that did not change; otherwise removes it.
template <typename Convert>
JobResult convert_into(Input& input, const std::string& output_name, const Entry& replaced,
                       bool copy_time, Convert convert) {
  TempFile temp = create_temp_file(output_name);
  if (temp.stream == nullptr) return JobResult::failed;
  JobResult result;
  try {
    SummedSource source(input.stream);
    FileSink sink(temp.stream);
    result = convert(source, sink);
    if (result == JobResult::written || result == JobResult::damaged) {
      if (copy_time) copy_file_time(input.stream, temp.stream);
      if (std::ferror(temp.stream) || !finish_temp_file(temp, replaced)) {
        result = JobResult::failed;
      } else {
        const JobResult checked = check_input(input, source.sum());
        if (checked != JobResult::written) result = checked;
      }
    }
  } catch (const std::bad_alloc&) {
    result = JobResult::out_of_memory;
  }
  if (result == JobResult::written || result == JobResult::damaged) {
    return result_of(place_file(temp, output_name, replaced), result);
  }
  discard_temp_file(temp);
  return result;
}

}  // namespace

// The time comes from the open packed file, the one that was read, and not through its name,
// which by now may stand for another file.
void copy_file_time(std::FILE* from, std::FILE* to) {
  FileTime time;
  if (get_file_time(from, time)) set_file_time(to, time);
}

JobResult unpack_file(const std::string& output_name, const std::string& input_name,
                      const Entry& replaced) {
  Input input(input_name);
  if (!input.open()) return JobResult::failed;
  // A directory or a fifo: nothing the decoder can position.
  if (stream_size(input.stream) < 0) return JobResult::read_failed;
  return convert_into(input, output_name, replaced, true, [](Source& source, Sink& sink) {
    ProgressBar bar(ProgressBar::Direction::decoding);
    switch (unpack(sink, source, bar)) {
      case UnpackResult::complete: return JobResult::written;
      case UnpackResult::damaged: return JobResult::damaged;
      case UnpackResult::read_failed: return JobResult::read_failed;
      case UnpackResult::write_failed: break;
    }
    return JobResult::failed;
  });
}

JobResult pack_file(const std::string& input_name, const std::string& output_name,
                    const Entry& replaced) {
  Input input(input_name);
  if (!input.open()) return JobResult::failed;
  const std::int64_t size = stream_size(input.stream);
  if (size < 0) return JobResult::size_unknown;
  if (size > max_plain_size) return JobResult::too_large;
  // No time is copied: the packed file keeps the time of its writing.
  return convert_into(input, output_name, replaced, false, [size](Source& source, Sink& sink) {
    ProgressBar bar(ProgressBar::Direction::encoding);
    switch (pack(source, static_cast<std::int32_t>(size), sink, bar)) {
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
