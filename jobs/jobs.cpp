// jobs.cpp - open, decide, convert into a temporary file, put it in place
#include "jobs/jobs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "codec/cores.h"
#include "jobs/checksum.h"
#include "platform/platform.h"
#include "vorl/codec.h"

namespace vorl {
namespace {

// The input, open, and the state its conversion started from; closed when the job is done.
struct Input {
  explicit Input(const std::string& input_name) : name(input_name) {}
  ~Input() {
    if (stream != nullptr) std::fclose(stream);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens the input; false when that fails, with the system's reason.
  bool open(int& error) {
    stream = open_for_reading(name.c_str());
    if (stream != nullptr) return true;
    error = errno;
    return false;
  }

  // Takes the state the conversion starts from; false when it cannot be taken.
  bool take_state(int& error) {
    if (get_file_state(stream, state)) return true;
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

// The time comes from the open packed file, the one that was read, and not through its name,
// which by now may stand for another file.
void copy_file_time(std::FILE* from, std::FILE* to) {
  FileTime time;
  if (get_file_time(from, time)) set_file_time(to, time);
}

JobOutcome result_of(Placed placed, JobResult result, int error) {
  switch (placed) {
    case Placed::done: return {result};
    case Placed::appeared: return {JobResult::output_appeared};
    case Placed::not_on_disk: return {JobResult::not_on_disk, error};
    case Placed::failed: break;
  }
  return {JobResult::write_failed, error};
}

// The flushes of one file system, in rounds shared by the conversions that run at once: a
// conversion that needs what it wrote on disk takes a ticket; the first that finds no round
// running starts one, which covers every ticket taken before it started, and the others wait
// for the round that covers theirs. A round costs about as much for one file as for many: it
// starts once every conversion under way waits for one, or a moment after it was asked for. A
// round that fails fails every ticket it covers.
class FlushRounds {
 public:
  /// How long a round waits at most for the conversions under way to ask for it too.
  static constexpr std::chrono::microseconds gathering{2000};

  /// Returns once a flush that started after this call began has ended; false, with errno,
  /// when that flush failed.
  bool flush(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = ++taken_;
    while (covered_ < ticket) {
      if (running_) {
        ended_.wait(lock);
        continue;
      }
      running_ = true;
      // Looked at every tenth of the moment: the conversions that come say nothing.
      const auto deadline = std::chrono::steady_clock::now() + gathering;
      while (taken_ - covered_ < static_cast<std::uint64_t>(under_way.load()) &&
             std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(gathering / 10);
        lock.lock();
      }
      const std::uint64_t first = covered_ + 1, last = taken_;
      lock.unlock();
      const bool flushed = flush_file_system(name);
      const int error = errno;
      lock.lock();
      running_ = false;
      covered_ = last;
      if (!flushed) failures_.push_back({first, last, error});
      ended_.notify_all();
    }
    for (const Failure& failure : failures_) {
      if (ticket >= failure.first && ticket <= failure.last) {
        errno = failure.error;
        return false;
      }
    }
    return true;
  }

  /// The rounds of the file system that holds `stream`.
  static FlushRounds& of(std::FILE* stream) {
    FileState state;
    const std::uint64_t device = get_file_state(stream, state) ? state.device : 0;
    static std::mutex all_mutex;
    static std::map<std::uint64_t, std::unique_ptr<FlushRounds>> all;
    const std::lock_guard<std::mutex> lock(all_mutex);
    std::unique_ptr<FlushRounds>& rounds = all[device];
    if (rounds == nullptr) rounds.reset(new FlushRounds);
    return *rounds;
  }

 private:
  struct Failure {
    std::uint64_t first, last;
    int error;
  };
  friend class vorl::UnderWay;
  static std::atomic<int> under_way;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t taken_ = 0;
  std::uint64_t covered_ = 0;
  bool running_ = false;
  std::vector<Failure> failures_;  // rare: kept for the waiting tickets they cover
};

std::atomic<int> FlushRounds::under_way{0};

// Hands the conversion's reports on to the front end's hook, all but the closing one, which
// comes only once the output is in place.
class UntilPlaced final : public Progress {
 public:
  explicit UntilPlaced(Progress& to) : to_(to) {}
  void start() override { to_.start(); }
  void on_group(std::int32_t total, std::int32_t length) override { to_.on_group(total, length); }
  void on_token(std::int32_t position, std::int32_t size) override { to_.on_token(position, size); }
  void finish() override {}
  void placed() { to_.finish(); }
  // A conversion told nothing makes no calls at all.
  Progress& for_codec() { return &to_ == &no_progress() ? no_progress() : *this; }

 private:
  Progress& to_;
};

// Runs `convert` from the input into a new temporary file beside `output_name` and puts the
// file in place (with the input's last-write time, if `copy_time`) when the conversion
// produced it from an input that did not change; otherwise removes it.
// With Flush::together, the data reach the disk in a round of flushes before the file is put
// in place, and its name in a round after.
template <typename Convert>
JobOutcome convert_into(Input& input, const std::string& output_name, const Entry& replaced,
                        bool copy_time, Flush flush, FrontEnd& front, UntilPlaced& progress,
                        Convert convert) {
  // Waits for a round that covers what this conversion wrote so far.
  const auto flushed = [&front, &output_name](FlushRounds& rounds) {
    front.waiting_for_disk(true);
    const bool ok = rounds.flush(output_name);
    const int error = errno;
    front.waiting_for_disk(false);
    errno = error;
    return ok;
  };
  TempFile temp = create_temp_file(output_name);
  if (temp.stream == nullptr) return {JobResult::create_failed, errno};
  JobOutcome outcome{JobResult::write_failed};
  FlushRounds* rounds = nullptr;
  try {
    SummedSource source(input.stream);
    FileSink sink(temp.stream);
    outcome.result = convert(source, sink, progress.for_codec());
    if (outcome.result == JobResult::written || outcome.result == JobResult::damaged) {
      if (copy_time) copy_file_time(input.stream, temp.stream);
      if (flush == Flush::together) rounds = &FlushRounds::of(temp.stream);
      if (std::ferror(temp.stream) || !finish_temp_file(temp, replaced, flush) ||
          (rounds != nullptr && !flushed(*rounds))) {
        outcome = {JobResult::write_failed, errno};
      } else {
        const JobResult checked = check_input(input, source.sum());
        if (checked != JobResult::written) outcome = {checked, errno};
      }
    } else {
      outcome.error = errno;
    }
  } catch (const std::bad_alloc&) {
    outcome = {JobResult::out_of_memory};
  } catch (const Cancelled&) {
    outcome = {JobResult::cancelled};
  }
  if (outcome.result == JobResult::written || outcome.result == JobResult::damaged) {
    const Placed placed = place_file(temp, output_name, replaced, flush);
    outcome = result_of(placed, outcome.result, errno);
    if (rounds != nullptr && placed == Placed::done && !flushed(*rounds)) {
      outcome = {JobResult::not_on_disk, errno};
    }
    if (output_written(outcome.result)) progress.placed();
    return outcome;
  }
  discard_temp_file(temp);
  return outcome;
}

JobOutcome unpack_file(Input& input, const std::string& output_name, const Entry& replaced,
                       Flush flush, FrontEnd& front, UntilPlaced& progress) {
  return convert_into(input, output_name, replaced, true, flush, front, progress,
                      [](Source& source, Sink& sink, Progress& told) {
                        switch (unpack(sink, source, told)) {
                          case UnpackResult::complete: return JobResult::written;
                          case UnpackResult::damaged: return JobResult::damaged;
                          case UnpackResult::read_failed: return JobResult::read_failed;
                          case UnpackResult::write_failed: break;
                        }
                        return JobResult::write_failed;
                      });
}

JobOutcome pack_file(Input& input, const std::string& output_name, const Entry& replaced,
                     Flush flush, FrontEnd& front, UntilPlaced& progress) {
  // A regular file's size, as it was when its state was taken; a change from then on is seen.
  const std::int64_t size = input.state.size;
  if (size < 0) return {JobResult::size_unknown};
  if (size > max_plain_size) return {JobResult::too_large};
  // No time is copied: the packed file keeps the time of its writing.
  return convert_into(input, output_name, replaced, false, flush, front, progress,
                      [size](Source& source, Sink& sink, Progress& told) {
                        switch (pack(source, static_cast<std::int32_t>(size), sink, told)) {
                          case PackResult::complete: return JobResult::written;
                          case PackResult::read_failed: return JobResult::read_failed;
                          case PackResult::input_changed: return JobResult::input_changed;
                          case PackResult::too_large:  // refused above, before the temporary file
                          case PackResult::write_failed: break;
                        }
                        return JobResult::write_failed;
                      });
}

// Whether the entry under the output name is the input file itself: replacing it would put
// the conversion in place of what it was made from. A link to the input is not: it is
// replaced, and the input is left alone.
bool is_input(const Entry& output, const FileState& input) {
  return output.exists && output.device == input.device && output.file == input.file;
}

}  // namespace

UnderWay::UnderWay() { ++FlushRounds::under_way; }
UnderWay::~UnderWay() { --FlushRounds::under_way; }

InputKind input_kind(const std::string& input_name) {
  if (input_name.size() < 4) return InputKind::unsupported;
  const std::string extension = input_name.substr(input_name.size() - 4);
  if (equal_ignoring_case(extension, ".vrl")) return InputKind::packed;
  if (equal_ignoring_case(extension, ".swp")) return InputKind::plain;
  return InputKind::unsupported;
}

std::string converted_name(const std::string& folder, const std::string& input_name) {
  const InputKind kind = input_kind(input_name);
  if (kind == InputKind::unsupported) return std::string();
  return folder + split_path(input_name).base + (kind == InputKind::packed ? ".swp" : ".vrl");
}

JobOutcome convert_file(const std::string& input_name, FrontEnd& front) {
  try {
    Input input(input_name);
    JobOutcome outcome{JobResult::cannot_open};
    if (!input.open(outcome.error)) return outcome;
    const InputKind kind = input_kind(input_name);
    if (kind == InputKind::unsupported) return {JobResult::unsupported};
    const std::string output_name = front.name_output(kind);
    if (output_name.empty()) return {JobResult::no_output_name};

    // Anything standing under the output name, even what cannot be read, is only replaced
    // when agreed, and only that entry: what takes its place meanwhile is kept.
    const Entry existing = look_up(output_name.c_str());
    if (!input.take_state(outcome.error)) return {JobResult::read_failed, outcome.error};
    if (is_input(existing, input.state)) return {JobResult::same_file};
    if (existing.exists) {
      if (!front.may_replace(output_name)) return {JobResult::kept};
      // The state the conversion is checked against is taken again after the question: what
      // the input was while it waited does not matter, only that it stays so from here on.
      if (!input.take_state(outcome.error)) return {JobResult::read_failed, outcome.error};
    }
    if (!input.state.regular) {
      return {JobResult::not_regular, input.state.directory ? EISDIR : ESPIPE};
    }
    UntilPlaced progress(front.progress(kind));
    const Flush flush = front.flushes_with_others() ? Flush::together : Flush::each;
    return kind == InputKind::packed
               ? unpack_file(input, output_name, existing, flush, front, progress)
               : pack_file(input, output_name, existing, flush, front, progress);
  } catch (const std::bad_alloc&) {  // the names, before any file was made
    return {JobResult::out_of_memory};
  } catch (const Cancelled&) {  // a hook that stops before the conversion began
    return {JobResult::cancelled};
  }
}

}  // namespace vorl
