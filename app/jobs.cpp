// jobs.cpp - open, convert into a temporary file, put it in place
#include "app/jobs.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "app/checksum.h"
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

  // Opens the input and takes its state; false when either fails, with the system's reason.
  bool open(int& error) {
    stream = open_for_reading(name.c_str());
    if (stream != nullptr && get_file_state(stream, state)) return true;
    error = errno;
    return false;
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
  // Left unfilled: a small input touches only the pages it is read into.
  constexpr std::size_t buffer_size = 1 << 16;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
  Checksum again;
  std::size_t got;
  while ((got = std::fread(buffer.get(), 1, buffer_size, input.stream)) > 0) {
    again.add(buffer.get(), got);
  }
  if (std::ferror(input.stream)) return JobResult::read_failed;
  return again.count() == read.count() && again.value() == read.value() ? JobResult::written
                                                                        : JobResult::input_changed;
}

JobOutcome result_of(Placed placed, JobResult result, int error) {
  switch (placed) {
    case Placed::done: return {result};
    case Placed::appeared: return {JobResult::output_appeared};
    case Placed::failed:
    case Placed::not_on_disk: break;
  }
  return {JobResult::failed, error};
}

// Runs `convert` from the input into a new temporary file beside `output_name` and puts the
// file in place (with the input's last-write time, if `copy_time`) when the conversion
// produced it from an input that did not change; otherwise removes it.
template <typename Convert>
JobOutcome convert_into(Input& input, const std::string& output_name, const Entry& replaced,
                        bool copy_time, Convert convert) {
  TempFile temp = create_temp_file(output_name);
  if (temp.stream == nullptr) return {JobResult::failed, errno};
  JobOutcome outcome{JobResult::failed};
  try {
    SummedSource source(input.stream);
    FileSink sink(temp.stream);
    outcome.result = convert(source, sink);
    if (outcome.result == JobResult::written || outcome.result == JobResult::damaged) {
      if (copy_time) copy_file_time(input.stream, temp.stream);
      if (std::ferror(temp.stream) || !finish_temp_file(temp, replaced)) {
        outcome = {JobResult::failed, errno};
      } else {
        const JobResult checked = check_input(input, source.sum());
        if (checked != JobResult::written) outcome = {checked, errno};
      }
    } else {
      outcome.error = errno;
    }
  } catch (const std::bad_alloc&) {
    outcome.result = JobResult::out_of_memory;
  }
  if (outcome.result == JobResult::written || outcome.result == JobResult::damaged) {
    const Placed placed = place_file(temp, output_name, replaced);
    return result_of(placed, outcome.result, errno);
  }
  discard_temp_file(temp);
  return outcome;
}

// Opens the input and checks that it is a regular file, which the codec can position.
bool open_input(Input& input, JobOutcome& refused) {
  if (!input.open(refused.error)) {
    refused.result = JobResult::failed;
    return false;
  }
  if (!input.state.regular) {
    refused.result = JobResult::not_regular;
    return false;
  }
  return true;
}

}  // namespace

// The time comes from the open packed file, the one that was read, and not through its name,
// which by now may stand for another file.
void copy_file_time(std::FILE* from, std::FILE* to) {
  FileTime time;
  if (get_file_time(from, time)) set_file_time(to, time);
}

InputKind input_kind(const std::string& input_name) {
  if (input_name.size() < 4) return InputKind::unsupported;
  const std::string extension = input_name.substr(input_name.size() - 4);
  if (equal_ignoring_case(extension, ".vrl")) return InputKind::packed;
  if (equal_ignoring_case(extension, ".swp")) return InputKind::plain;
  return InputKind::unsupported;
}

JobOutcome unpack_file(const std::string& output_name, const std::string& input_name,
                       const Entry& replaced, Progress& progress) {
  Input input(input_name);
  JobOutcome refused{JobResult::failed};
  if (!open_input(input, refused)) return refused;
  if (stream_size(input.stream) < 0) return {JobResult::read_failed, errno};
  return convert_into(input, output_name, replaced, true, [&progress](Source& source, Sink& sink) {
    switch (unpack(sink, source, progress)) {
      case UnpackResult::complete: return JobResult::written;
      case UnpackResult::damaged: return JobResult::damaged;
      case UnpackResult::read_failed: return JobResult::read_failed;
      case UnpackResult::write_failed: break;
    }
    return JobResult::failed;
  });
}

JobOutcome pack_file(const std::string& input_name, const std::string& output_name,
                     const Entry& replaced, Progress& progress) {
  Input input(input_name);
  JobOutcome refused{JobResult::failed};
  if (!open_input(input, refused)) return refused;
  const std::int64_t size = stream_size(input.stream);
  if (size < 0) return {JobResult::size_unknown, errno};
  if (size > max_plain_size) return {JobResult::too_large};
  // No time is copied: the packed file keeps the time of its writing.
  return convert_into(input, output_name, replaced, false,
                      [size, &progress](Source& source, Sink& sink) {
                        switch (pack(source, static_cast<std::int32_t>(size), sink, progress)) {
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
