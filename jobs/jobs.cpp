// jobs.cpp - open, decide, convert into a temporary file, put it in place
#include "jobs/jobs.h"

#include <algorithm>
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
#include <system_error>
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
  ~Input() { close(); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens the input; false when that fails, with the system's reason.
  bool open(int& error) {
    stream = open_for_reading(name.c_str());
    if (stream != nullptr) return true;
    error = errno;
    return false;
  }

  void close() {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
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
JobResult check_input(const Input& input, std::uint64_t read_count, std::uint64_t read_value) {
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
  return again.count() == read_count && again.value() == read_value ? JobResult::written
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

// A conversion from its input into its output: what convert_file decides, and what the batch
// carries from converting to placing.
struct Job {
  Job(const std::string& input_name, FrontEnd& front_end) : input(input_name), front(front_end) {}
  Input input;
  FrontEnd& front;
  std::string output_name;
  Entry existing;  // what stood under the output name when it was looked up
  std::unique_ptr<UntilPlaced> progress;
  TempFile temp;
  std::uint64_t read_count = 0, read_value = 0;  // what the conversion read, summed

  // Whether the input still is what the conversion read; then closes it. With a result other
  // than `written` the temporary file is gone.
  JobOutcome check() {
    const JobResult checked = check_input(input, read_count, read_value);
    const JobOutcome outcome{checked, checked == JobResult::written ? 0 : errno};
    input.close();
    if (checked != JobResult::written) discard_temp_file(temp);
    return outcome;
  }
};

// Runs `convert` from the input into a new temporary file beside the output and finishes it
// (with the input's last-write time, if `copy_time`); with Flush::each, the file is then on
// disk, and the input is checked. The result is `written` or `damaged` when the file is ready
// to be put in place (with Flush::together, once it is on disk and the input was checked); for
// every other result the temporary file is gone.
template <typename Convert>
JobOutcome write_temp(Job& job, bool copy_time, Flush flush, Convert convert) {
  job.temp = create_temp_file(job.output_name);
  if (job.temp.stream == nullptr) return {JobResult::create_failed, errno};
  JobOutcome outcome{JobResult::write_failed};
  try {
    SummedSource source(job.input.stream);
    FileSink sink(job.temp.stream);
    outcome.result = convert(source, sink, job.progress->for_codec());
    if (outcome.result == JobResult::written || outcome.result == JobResult::damaged) {
      if (copy_time) copy_file_time(job.input.stream, job.temp.stream);
      job.read_count = source.sum().count();
      job.read_value = source.sum().value();
      if (std::ferror(job.temp.stream) || !finish_temp_file(job.temp, job.existing, flush)) {
        outcome = {JobResult::write_failed, errno};
      } else if (flush == Flush::each) {
        const JobOutcome checked = job.check();
        if (checked.result != JobResult::written) return checked;
      }
    } else {
      outcome.error = errno;
    }
  } catch (const std::bad_alloc&) {
    outcome = {JobResult::out_of_memory};
  } catch (const Cancelled&) {
    outcome = {JobResult::cancelled};
  }
  if (outcome.result != JobResult::written && outcome.result != JobResult::damaged) {
    discard_temp_file(job.temp);
  }
  return outcome;
}

JobOutcome unpack_file(Job& job, Flush flush) {
  return write_temp(job, true, flush, [](Source& source, Sink& sink, Progress& told) {
    switch (unpack(sink, source, told)) {
      case UnpackResult::complete: return JobResult::written;
      case UnpackResult::damaged: return JobResult::damaged;
      case UnpackResult::read_failed: return JobResult::read_failed;
      case UnpackResult::write_failed: break;
    }
    return JobResult::write_failed;
  });
}

JobOutcome pack_file(Job& job, Flush flush) {
  // A regular file's size, as it was when its state was taken; a change from then on is seen.
  const std::int64_t size = job.input.state.size;
  if (size < 0) return {JobResult::size_unknown};
  if (size > max_plain_size) return {JobResult::too_large};
  // No time is copied: the packed file keeps the time of its writing.
  return write_temp(job, false, flush, [size](Source& source, Sink& sink, Progress& told) {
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

namespace {

// Everything convert_file does before its output is put in place: the result is `written` or
// `damaged` when the job's temporary file is finished (see write_temp); any other result is
// the conversion's outcome, and nothing was changed.
JobOutcome convert_into_temp(Job& job, Flush flush) {
  try {
    JobOutcome outcome{JobResult::cannot_open};
    if (!job.input.open(outcome.error)) return outcome;
    const InputKind kind = input_kind(job.input.name);
    if (kind == InputKind::unsupported) return {JobResult::unsupported};
    job.output_name = job.front.name_output(kind);
    if (job.output_name.empty()) return {JobResult::no_output_name};

    // Anything standing under the output name, even what cannot be read, is only replaced
    // when agreed, and only that entry: what takes its place meanwhile is kept.
    job.existing = look_up(job.output_name.c_str());
    if (!job.input.take_state(outcome.error)) return {JobResult::read_failed, outcome.error};
    if (is_input(job.existing, job.input.state)) return {JobResult::same_file};
    if (job.existing.exists) {
      if (!job.front.may_replace(job.output_name)) return {JobResult::kept};
      // The state the conversion is checked against is taken again after the question: what
      // the input was while it waited does not matter, only that it stays so from here on.
      if (!job.input.take_state(outcome.error)) return {JobResult::read_failed, outcome.error};
    }
    if (!job.input.state.regular) {
      return {JobResult::not_regular, job.input.state.directory ? EISDIR : ESPIPE};
    }
    job.progress.reset(new UntilPlaced(job.front.progress(kind)));
    return kind == InputKind::packed ? unpack_file(job, flush) : pack_file(job, flush);
  } catch (const std::bad_alloc&) {  // the names, before any file was made
    return {JobResult::out_of_memory};
  } catch (const Cancelled&) {  // a hook that stops before the conversion began
    return {JobResult::cancelled};
  }
}

// Puts the job's finished temporary file in place and returns the conversion's outcome, given
// `converted`, written or damaged. The front end's hook is told the end by the caller, once the
// output stands there and its name is on disk.
JobOutcome place(Job& job, JobResult converted, Flush flush) {
  const Placed placed = place_file(job.temp, job.output_name, job.existing, flush);
  return result_of(placed, converted, errno);
}

}  // namespace

JobOutcome convert_file(const std::string& input_name, FrontEnd& front) {
  Job job(input_name, front);
  const JobOutcome converted = convert_into_temp(job, Flush::each);
  if (converted.result != JobResult::written && converted.result != JobResult::damaged) {
    return converted;
  }
  const JobOutcome outcome = place(job, converted.result, Flush::each);
  if (output_written(outcome.result)) job.progress->placed();
  return outcome;
}

// The batch's threads and what they share. Workers convert, each file into its temporary
// file; a finished one waits in `waiting`. The one placer takes all that wait at once, flushes
// each of their file systems, checks their inputs and puts them in place; the next flush
// brings their names to the disk, and then their ends are told. While it does, the workers
// convert on and the next group gathers.
struct Batch::Run {
  Run(std::vector<std::string> input_names, FrontEnds front_end_of, Ended tell_end)
      : inputs(std::move(input_names)),
        front_ends(std::move(front_end_of)),
        ended(std::move(tell_end)) {}

  // A conversion whose temporary file is finished, waiting for the disk.
  struct Waiting {
    std::size_t index;
    std::unique_ptr<FrontEnd> front;
    std::unique_ptr<Job> job;
    JobResult converted;   // written or damaged
    std::uint64_t device;  // the file system it is on
    JobOutcome outcome;    // once it was put in place, or not
  };

  // At most this many wait at once, each holding its input and its temporary file open: the
  // workers wait for room, so that a slow disk cannot take the process past its limit of
  // open files.
  static constexpr std::size_t most_waiting = 192;
  // How long the first of a group waits at most for others to join it.
  static constexpr std::chrono::milliseconds gathering{20};

  void tell(std::size_t index, const JobOutcome& outcome, const std::string& output_name) {
    try {
      ended(index, outcome, output_name);
    } catch (const std::bad_alloc&) {  // the front end lost this end; the batch goes on
    }
  }

  // A worker: converts the next input until there are none, or the batch is dropped.
  void convert() {
    for (;;) {
      const std::size_t index = next++;
      if (index >= inputs.size()) break;
      try {
        std::unique_ptr<FrontEnd> front;
        if (!abandoned) front = front_ends(index);
        if (front == nullptr) {
          tell(index, {JobResult::cancelled}, std::string());
          continue;
        }
        std::unique_ptr<Job> job(new Job(inputs[index], *front));
        const JobOutcome converted = convert_into_temp(*job, Flush::together);
        if (converted.result != JobResult::written && converted.result != JobResult::damaged) {
          tell(index, converted, job->output_name);
          continue;
        }
        FileState state;
        const std::uint64_t device = get_file_state(job->temp.stream, state) ? state.device : 0;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return waiting.size() < most_waiting; });
        if (waiting.empty()) first_waiting = std::chrono::steady_clock::now();
        waiting.push_back({index,
                           std::move(front),
                           std::move(job),
                           converted.result,
                           device,
                           {JobResult::write_failed}});
        lock.unlock();
        changed.notify_all();
      } catch (const std::bad_alloc&) {
        tell(index, {JobResult::out_of_memory}, std::string());
      }
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (--converting == 0) changed.notify_all();
  }

  // The placer: brings every group that waits to the disk, until the workers ended. One flush
  // of a file system serves two groups: the data of the group about to be placed, and the new
  // names of the one placed before it, whose ends are told then.
  void place_groups() {
    std::vector<Waiting> placed;  // in place, their names not yet on disk
    for (;;) {
      std::vector<Waiting> group;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !waiting.empty() || converting == 0; });
        // A flush costs about as much for one file as for many: the group gathers until it is
        // full, or no more are coming, or its first has waited a while.
        changed.wait_until(lock, first_waiting + gathering,
                           [this] { return waiting.size() >= most_waiting || converting == 0; });
        group.swap(waiting);
      }
      changed.notify_all();
      if (group.empty() && placed.empty()) return;
      const std::map<std::uint64_t, int> errors = flush_file_systems(group, placed);
      for (Waiting& one : placed) {
        const int error = errors.at(one.device);
        if (error != 0) one.outcome = {JobResult::not_on_disk, error};
        end(one);
      }
      placed.clear();
      for (Waiting& one : group) {
        if (check_and_place(one, errors.at(one.device))) {
          placed.push_back(std::move(one));
        } else {
          end(one);
        }
      }
    }
  }

  // Flushes each file system that holds one of `group` or of `placed`, once; returns the error
  // of each, 0 where it was flushed.
  static std::map<std::uint64_t, int> flush_file_systems(const std::vector<Waiting>& group,
                                                         const std::vector<Waiting>& placed) {
    std::map<std::uint64_t, int> errors;
    for (const std::vector<Waiting>* waiting : {&group, &placed}) {
      for (const Waiting& one : *waiting) {
        if (errors.count(one.device) == 0) {
          errors[one.device] = flush_file_system(one.job->output_name) ? 0 : errno;
        }
      }
    }
    return errors;
  }

  // Checks the input of a conversion whose data are on disk, unless flushing them failed with
  // `data_error`, and puts its output in place; true when it stands there, its name still to
  // reach the disk. Otherwise the outcome says why not, and the temporary file is gone.
  static bool check_and_place(Waiting& one, int data_error) {
    Job& job = *one.job;
    if (data_error != 0) {
      discard_temp_file(job.temp);
      one.outcome = {JobResult::write_failed, data_error};
      return false;
    }
    one.outcome = job.check();
    if (one.outcome.result != JobResult::written) return false;
    one.outcome = place(job, one.converted, Flush::together);
    return output_written(one.outcome.result);
  }

  // Tells the end of a conversion, and lets go of it.
  void end(Waiting& one) {
    if (output_written(one.outcome.result)) one.job->progress->placed();
    tell(one.index, one.outcome, one.job->output_name);
    one.job.reset();
    one.front.reset();
  }

  const std::vector<std::string> inputs;
  const FrontEnds front_ends;
  const Ended ended;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Waiting> waiting;
  std::chrono::steady_clock::time_point first_waiting;  // when the first of `waiting` came
  int converting = 0;                                   // workers that did not end
  std::vector<std::thread> threads;
};

Batch::Batch(std::vector<std::string> inputs, int at_once, FrontEnds front_ends, Ended ended)
    : run_(new Run(std::move(inputs), std::move(front_ends), std::move(ended))) {
  Run& run = *run_;
  const int workers = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max(at_once, 1)), run.inputs.size()));
  run.converting = workers;
  run.threads.emplace_back([&run] { run.place_groups(); });
  for (int k = 0; k < workers; ++k) {
    try {
      run.threads.emplace_back([&run] { run.convert(); });
    } catch (const std::system_error&) {  // the batch goes on with the workers it has
      {
        const std::lock_guard<std::mutex> lock(run.mutex);
        run.converting -= workers - k;
      }
      run.changed.notify_all();
      if (k == 0) {  // not one: the batch cannot run
        run.threads.front().join();
        throw;
      }
      break;
    }
  }
}

void Batch::wait() {
  for (std::thread& thread : run_->threads) {
    if (thread.joinable()) thread.join();
  }
}

Batch::~Batch() {
  run_->abandoned = true;
  wait();
}

}  // namespace vorl
