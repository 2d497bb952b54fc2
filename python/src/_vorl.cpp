// _vorl.cpp - the codec's C interface and the tool's jobs as a CPython extension, on the
// limited API
//
// The functions take bytes (the package's Python layer turns any C-contiguous buffer, and any
// file name, into them) and convert without the interpreter lock, so that threads convert at
// once. Files are converted by the tool's own jobs, so that an output is written as the tool
// writes it. Only the stable ABI of CPython 3.8 is used: one wheel serves every later CPython.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "jobs/jobs.h"
#include "jobs/names.h"
#include "vorl/vorl.h"

namespace {

// The package's own exception types, set by the package.
PyObject* damaged_error = nullptr;    // vorl.DamagedError
PyObject* kept_error = nullptr;       // vorl.OutputKeptError
PyObject* appeared_error = nullptr;   // vorl.OutputAppearedError
PyObject* changed_error = nullptr;    // vorl.InputChangedError
PyObject* same_file_error = nullptr;  // vorl.SameFileError

// Set once by stop_conversions: every conversion running or started from then on stops.
std::atomic<bool> stopping{false};

// The interpreter lock, let go for the life of the object: other threads run meanwhile.
class WithoutLock {
 public:
  WithoutLock() : state_(PyEval_SaveThread()) {}
  ~WithoutLock() { PyEval_RestoreThread(state_); }
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  PyThreadState* state_;
};

// The bytes of `object`, which must be a bytes object; false with TypeError otherwise.
bool bytes_of(PyObject* object, const char** data, Py_ssize_t* size) {
  if (!PyBytes_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a bytes object is required");
    return false;
  }
  char* bytes = nullptr;
  if (PyBytes_AsStringAndSize(object, &bytes, size) != 0) return false;
  *data = bytes;
  return true;
}

PyObject* raise_for(vorl_status status) {
  PyErr_SetString(status == VORL_OUT_OF_MEMORY ? PyExc_MemoryError : PyExc_ValueError,
                  vorl_status_text(status));
  return nullptr;
}

PyObject* pack(PyObject*, PyObject* plain) {
  const char* data;
  Py_ssize_t size;
  if (!bytes_of(plain, &data, &size)) return nullptr;
  const std::size_t bound = vorl_packed_bound(static_cast<std::size_t>(size));
  if (bound == 0) {
    PyErr_SetString(PyExc_OverflowError, "more plain bytes than the packed format holds");
    return nullptr;
  }
  auto* packed = static_cast<char*>(std::malloc(bound));
  if (packed == nullptr) return PyErr_NoMemory();
  std::size_t written = 0;
  vorl_status status;
  {
    const WithoutLock unlocked;
    status = vorl_pack(data, static_cast<std::size_t>(size), packed, bound, &written);
  }
  PyObject* result = status == VORL_OK
                         ? PyBytes_FromStringAndSize(packed, static_cast<Py_ssize_t>(written))
                         : raise_for(status);
  std::free(packed);
  return result;
}

// The buffer for unpacking `size` packed bytes: what the header states, but never more than
// the tokens can give, so that a damaged header cannot ask for gigabytes.
std::size_t unpack_capacity(long long stated, std::size_t size) {
  const std::size_t most = vorl_unpacked_bound(size);
  return stated >= 0 && static_cast<unsigned long long>(stated) < most
             ? static_cast<std::size_t>(stated)
             : most;
}

// Decodes straight into the bytes object it returns when the tokens give as many bytes as the
// header states (every file a writer wrote), so that nothing is copied while the interpreter
// lock is held; otherwise the bytes are copied into one of their exact size.
PyObject* unpack(PyObject*, PyObject* packed) {
  const char* data;
  Py_ssize_t size;
  if (!bytes_of(packed, &data, &size)) return nullptr;
  const long long stated = vorl_unpacked_size(data, static_cast<std::size_t>(size));
  const std::size_t capacity = unpack_capacity(stated, static_cast<std::size_t>(size));
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
  if (result == nullptr) return nullptr;
  char* const decoded = PyBytes_AsString(result);
  const char* plain = decoded;
  std::size_t written = 0;
  vorl_status status;
  {
    const WithoutLock unlocked;
    status = vorl_unpack(data, static_cast<std::size_t>(size), decoded, capacity, &written);
  }
  if (status == VORL_OK && written == capacity) return result;
  char* more = nullptr;
  if (status == VORL_BUFFER_TOO_SMALL) {
    // Tokens that give more than the header states: all of them count, as in the tool.
    const std::size_t most = vorl_unpacked_bound(static_cast<std::size_t>(size));
    more = static_cast<char*>(std::malloc(most));
    if (more == nullptr) {
      Py_DECREF(result);
      return PyErr_NoMemory();
    }
    const WithoutLock unlocked;
    status = vorl_unpack(data, static_cast<std::size_t>(size), more, most, &written);
    plain = more;
  }
  PyObject* exact = nullptr;
  if (status == VORL_OK || status == VORL_DAMAGED) {
    exact = PyBytes_FromStringAndSize(plain, static_cast<Py_ssize_t>(written));
    if (exact != nullptr && status == VORL_DAMAGED) {
      PyObject* error = PyObject_CallFunction(damaged_error, "sO", vorl_status_text(status), exact);
      if (error != nullptr) {
        PyErr_SetObject(damaged_error, error);
        Py_DECREF(error);
      }
      Py_DECREF(exact);
      exact = nullptr;
    }
  } else {
    raise_for(status);
  }
  std::free(more);
  Py_DECREF(result);
  return exact;
}

PyObject* packed_bound(PyObject*, PyObject* count) {
  const std::size_t size = PyLong_AsSize_t(count);
  if (size == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
  const std::size_t bound = vorl_packed_bound(size);
  if (bound == 0 && size > 0) {
    PyErr_SetString(PyExc_OverflowError, "more plain bytes than the packed format holds");
    return nullptr;
  }
  return PyLong_FromSize_t(bound);
}

PyObject* unpacked_size(PyObject*, PyObject* packed) {
  const char* data;
  Py_ssize_t size;
  if (!bytes_of(packed, &data, &size)) return nullptr;
  const long long stated = vorl_unpacked_size(data, static_cast<std::size_t>(size));
  if (stated < 0) Py_RETURN_NONE;
  return PyLong_FromLongLong(stated);
}

// A file name from bytes, which the file system takes whole: false with ValueError for one
// that holds a NUL.
bool name_of(const char* bytes, Py_ssize_t size, std::string& name) {
  name.assign(bytes, static_cast<std::size_t>(size));
  if (name.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "a file name cannot hold a NUL byte");
  return false;
}

// Tells nothing, but stops the conversion once stop_conversions was called: Ctrl+C in a batch
// ends what runs at its next group or token, not when it would have ended.
class StopWhenAsked final : public vorl::Progress {
 public:
  void on_group(std::int32_t, std::int32_t) override { check(); }
  void on_token(std::int32_t, std::int32_t) override { check(); }

 private:
  static void check() {
    if (stopping.load(std::memory_order_relaxed)) throw vorl::Cancelled();
  }
};

// The module's face on a conversion: it asks nothing, names the output as it was given (or,
// for the batch, in the folder it was given, by the tool's rule), and stops when asked.
class ModuleFrontEnd final : public vorl::FrontEnd {
 public:
  ModuleFrontEnd(const std::string& input, std::string output, bool into_folder, bool replace)
      : input_(input), given_(std::move(output)), into_folder_(into_folder), replace_(replace) {}
  std::string name_output(vorl::InputKind) override {
    output_ = into_folder_ ? vorl::converted_name(given_, input_) : given_;
    return output_;
  }
  bool may_replace(const std::string&) override { return replace_; }
  vorl::Progress& progress(vorl::InputKind) override { return stop_; }
  const std::string& output() const { return output_; }

 private:
  const std::string& input_;
  std::string given_;
  bool into_folder_;
  bool replace_;
  std::string output_;  // empty until named
  StopWhenAsked stop_;
};

PyObject* file_name_object(const std::string& name) {
  return PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// Raises `type(message)` with the file name that it concerns as `filename`.
PyObject* raise_about(PyObject* type, const char* message, const std::string& name) {
  PyObject* filename = file_name_object(name);
  if (filename == nullptr) return nullptr;
  PyObject* error = PyObject_CallFunction(type, "s", message);
  if (error != nullptr && PyObject_SetAttrString(error, "filename", filename) == 0) {
    PyErr_SetObject(type, error);
  }
  Py_XDECREF(error);
  Py_DECREF(filename);
  return nullptr;
}

// Raises the OSError subclass of `type`, or the one Python's own calls raise for `error`,
// with errno, strerror and filename set.
PyObject* raise_os_error(PyObject* type, int error, const char* strerror, const std::string& name) {
  PyObject* filename = file_name_object(name);
  if (filename == nullptr) return nullptr;
  if (type == nullptr) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
  } else {
    // OSError itself makes the subclass that the number stands for.
    PyObject* raised = PyObject_CallFunction(type, "isO", error, strerror, filename);
    if (raised != nullptr) {
      PyObject* raised_type = PyObject_Type(raised);
      PyErr_SetObject(raised_type, raised);
      Py_DECREF(raised_type);
      Py_DECREF(raised);
    }
  }
  Py_DECREF(filename);
  return nullptr;
}

// The one place where an outcome becomes Python's: the output's name for a value, an
// exception for everything else, each naming the file it concerns.
PyObject* result_of(const vorl::JobOutcome& outcome, const std::string& input,
                    const std::string& output) {
  using vorl::JobResult;
  const auto os_error = [&](int fallback, const std::string& name) {
    return raise_os_error(nullptr, outcome.error != 0 ? outcome.error : fallback, nullptr, name);
  };
  switch (outcome.result) {
    case JobResult::written: return file_name_object(output);
    case JobResult::damaged: {
      PyObject* error = PyObject_CallFunction(damaged_error, "sO",
                                              "the packed input is damaged or cut short; the "
                                              "output holds what its tokens give",
                                              Py_None);
      PyObject* filename = file_name_object(input);
      if (error != nullptr && filename != nullptr &&
          PyObject_SetAttrString(error, "filename", filename) == 0) {
        PyErr_SetObject(damaged_error, error);
      }
      Py_XDECREF(filename);
      Py_XDECREF(error);
      return nullptr;
    }
    case JobResult::cannot_open: return os_error(EIO, input);
    case JobResult::unsupported:
      PyErr_SetString(PyExc_ValueError, "the input's name ends neither in .swp nor in .vrl");
      return nullptr;
    case JobResult::no_output_name:
      PyErr_SetString(PyExc_ValueError, "the output's name is empty");
      return nullptr;
    case JobResult::same_file:
      return raise_about(same_file_error, "the output is the input file itself", output);
    case JobResult::kept:
      return raise_os_error(kept_error, EEXIST, "the output exists and was kept", output);
    case JobResult::output_appeared:
      return raise_os_error(appeared_error, EEXIST,
                            "another file took the output's name while converting; it was kept",
                            output);
    case JobResult::input_changed:
      return raise_about(changed_error, "the input changed while it was read", input);
    case JobResult::not_regular:
      return raise_os_error(PyExc_OSError, outcome.error, "not a regular file", input);
    case JobResult::read_failed:
    case JobResult::size_unknown: return os_error(EIO, input);
    case JobResult::create_failed:
    case JobResult::write_failed:
    case JobResult::not_on_disk: return os_error(EIO, output);
    case JobResult::too_large:
      PyErr_SetString(PyExc_OverflowError, "more plain bytes than the packed format holds");
      return nullptr;
    case JobResult::out_of_memory:
      PyErr_SetString(PyExc_MemoryError, "not enough memory to convert the file");
      return nullptr;
    case JobResult::cancelled: return raise_os_error(nullptr, EINTR, nullptr, input);
  }
  return os_error(EIO, output);
}

// convert_file(input, output, replace, into_folder) -> output: the front door, from the file
// `input` into `output`, or into the folder `output` (empty, or ending in a separator) under
// the name the front door makes. An output that exists is replaced only with `replace`.
PyObject* convert_file(PyObject*, PyObject* args) {
  const char* input_bytes;
  const char* output_bytes;
  Py_ssize_t input_size, output_size;
  int replace, into_folder;
  if (!PyArg_ParseTuple(args, "y#y#pp", &input_bytes, &input_size, &output_bytes, &output_size,
                        &replace, &into_folder)) {
    return nullptr;
  }
  std::string input, output;
  if (!name_of(input_bytes, input_size, input) || !name_of(output_bytes, output_size, output)) {
    return nullptr;
  }
  vorl::JobOutcome outcome{vorl::JobResult::out_of_memory};
  std::string output_name;
  {
    const WithoutLock unlocked;
    try {
      ModuleFrontEnd front(input, std::move(output), into_folder != 0, replace != 0);
      outcome = vorl::convert_file(input, front);
      output_name = front.output();
    } catch (const std::bad_alloc&) {  // the names, before any file was made
    }
  }
  return result_of(outcome, input, output_name);
}

// A batch: many files, each converted by the jobs' batch into its folder, on the batch's own
// threads; no thread of it touches the interpreter. Its main thread takes what ended with
// take_ended.
class Batch {
 public:
  struct Ended {
    std::size_t index;
    vorl::JobOutcome outcome;
    std::string output;
  };

  Batch(std::vector<std::string> inputs, std::vector<std::string> folders, bool replace,
        int at_once)
      : inputs_(std::move(inputs)), folders_(std::move(folders)), replace_(replace) {
    ended_.reserve(inputs_.size());
    jobs_.reset(new vorl::Batch(
        inputs_, at_once,
        [this](std::size_t index) -> std::unique_ptr<vorl::FrontEnd> {
          if (stopping.load()) return nullptr;
          return std::unique_ptr<vorl::FrontEnd>(
              new ModuleFrontEnd(inputs_[index], folders_[index], true, replace_));
        },
        [this](std::size_t index, const vorl::JobOutcome& outcome, const std::string& output) {
          // Every end is taken, so that the batch's end is seen: one whose output's name finds
          // no memory goes without the name.
          Ended one{index, outcome, std::string()};
          try {
            one.output = output;
          } catch (const std::bad_alloc&) {
          }
          {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_.push_back(std::move(one));  // reserved: it cannot throw
          }
          ended_changed_.notify_one();
        }));
  }

  /// Lets the conversions that run end, and starts no other.
  ~Batch() { jobs_.reset(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  /// Waits at most `wait` for conversions to end; returns those that ended since the last
  /// call, empty when none did.
  std::vector<Ended> take_ended(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_changed_.wait_for(lock, wait, [this] { return ended_.size() > taken_; });
    std::vector<Ended> taken(ended_.begin() + static_cast<std::ptrdiff_t>(taken_), ended_.end());
    taken_ = ended_.size();
    return taken;
  }

  const std::string& input(std::size_t index) const { return inputs_[index]; }

  /// Whether every conversion ended and was taken.
  bool all_taken() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return taken_ == inputs_.size();
  }

 private:
  const std::vector<std::string> inputs_;
  const std::vector<std::string> folders_;
  const bool replace_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::vector<Ended> ended_;  // every end so far, in the order told; the first taken_ were taken
  std::size_t taken_ = 0;
  std::unique_ptr<vorl::Batch> jobs_;  // last: its threads end before the rest is gone
};

const char batch_capsule[] = "vorl._vorl.Batch";

void end_batch(PyObject* capsule) {
  auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, batch_capsule));
  const WithoutLock unlocked;  // the conversions that run may take a while to end
  delete batch;
}

// A list of bytes objects as names; false, with the exception set, for anything else.
bool names_of(PyObject* list, std::vector<std::string>& names) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "a list of bytes objects is required");
    return false;
  }
  const Py_ssize_t count = PyList_Size(list);
  names.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t k = 0; k < count; ++k) {
    const char* data;
    Py_ssize_t size;
    std::string name;
    if (!bytes_of(PyList_GetItem(list, k), &data, &size) || !name_of(data, size, name)) {
      return false;
    }
    names.push_back(std::move(name));
  }
  return true;
}

// start_batch(inputs, folders, replace, at_once) -> batch: converts each of `inputs` into the
// folder of the same place in `folders` (empty, or ending in a separator), as convert_file
// does with `into_folder`, `at_once` at a time; the conversions reach the disk together. The
// batch stops at the next step once stop_conversions was called, and when it is dropped.
PyObject* start_batch(PyObject*, PyObject* args) {
  PyObject* input_list;
  PyObject* folder_list;
  int replace, at_once;
  if (!PyArg_ParseTuple(args, "OOpi", &input_list, &folder_list, &replace, &at_once)) {
    return nullptr;
  }
  if (at_once < 1 || at_once > 1024) {
    PyErr_SetString(PyExc_ValueError, "1 to 1024 conversions at once are required");
    return nullptr;
  }
  try {
    std::vector<std::string> inputs, folders;
    if (!names_of(input_list, inputs) || !names_of(folder_list, folders)) return nullptr;
    if (inputs.size() != folders.size()) {
      PyErr_SetString(PyExc_ValueError, "each input needs its folder");
      return nullptr;
    }
    Batch* batch;
    try {
      const WithoutLock unlocked;
      batch = new Batch(std::move(inputs), std::move(folders), replace != 0, at_once);
    } catch (const std::system_error& error) {
      errno = error.code().value();
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    PyObject* capsule = PyCapsule_New(batch, batch_capsule, end_batch);
    if (capsule == nullptr) {
      const WithoutLock unlocked;
      delete batch;
    }
    return capsule;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// batch_ended(batch) -> [(index, result)] or None: the conversions that ended since the last
// call, at least one, each with the output's name or the exception convert_file would raise;
// None once every one ended. Waits meanwhile, and lets the interpreter's signal handlers run.
PyObject* batch_ended(PyObject*, PyObject* capsule) {
  auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, batch_capsule));
  if (batch == nullptr) return nullptr;
  std::vector<Batch::Ended> ended;
  for (;;) {
    if (batch->all_taken()) Py_RETURN_NONE;
    {
      const WithoutLock unlocked;
      ended = batch->take_ended(std::chrono::milliseconds(50));
    }
    if (!ended.empty()) break;
    if (PyErr_CheckSignals() != 0) return nullptr;
  }
  PyObject* list = PyList_New(0);
  for (const Batch::Ended& one : ended) {
    if (list == nullptr) break;
    PyObject* result = result_of(one.outcome, batch->input(one.index), one.output);
    if (result == nullptr) {
      PyObject *type, *traceback;
      PyErr_Fetch(&type, &result, &traceback);
      PyErr_NormalizeException(&type, &result, &traceback);
      Py_XDECREF(type);
      Py_XDECREF(traceback);
    }
    PyObject* item = result != nullptr
                         ? Py_BuildValue("(nN)", static_cast<Py_ssize_t>(one.index), result)
                         : nullptr;
    if (item == nullptr || PyList_Append(list, item) != 0) Py_CLEAR(list);
    Py_XDECREF(item);
  }
  return list;
}

// converted_name(folder, input) -> bytes or None: the name the output of `input` takes in
// `folder`, or None for an input of neither kind.
PyObject* converted_name(PyObject*, PyObject* args) {
  const char* folder;
  const char* input;
  Py_ssize_t folder_size, input_size;
  if (!PyArg_ParseTuple(args, "y#y#", &folder, &folder_size, &input, &input_size)) return nullptr;
  try {
    const std::string name =
        vorl::converted_name(std::string(folder, static_cast<std::size_t>(folder_size)),
                             std::string(input, static_cast<std::size_t>(input_size)));
    if (name.empty()) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* stop_conversions(PyObject*, PyObject*) {
  stopping.store(true);
  Py_RETURN_NONE;
}

// escape_for_terminal(bytes) -> bytes: the name as the tool shows it on a terminal.
PyObject* escape_for_terminal(PyObject*, PyObject* name) {
  const char* data;
  Py_ssize_t size;
  if (!bytes_of(name, &data, &size)) return nullptr;
  try {
    const std::string shown =
        vorl::escape_for_terminal(std::string(data, static_cast<std::size_t>(size)));
    return PyBytes_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size()));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// set_errors(damaged, kept, appeared, changed, same_file): the package's exception types.
PyObject* set_errors(PyObject*, PyObject* args) {
  PyObject* types[5];
  if (!PyArg_ParseTuple(args, "OOOOO", &types[0], &types[1], &types[2], &types[3], &types[4])) {
    return nullptr;
  }
  PyObject** const slots[] = {&damaged_error, &kept_error, &appeared_error, &changed_error,
                              &same_file_error};
  for (int k = 0; k < 5; ++k) {
    Py_INCREF(types[k]);
    Py_XDECREF(*slots[k]);
    *slots[k] = types[k];
  }
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"pack", pack, METH_O, "pack(bytes) -> bytes"},
    {"unpack", unpack, METH_O, "unpack(bytes) -> bytes"},
    {"packed_bound", packed_bound, METH_O, "packed_bound(int) -> int"},
    {"unpacked_size", unpacked_size, METH_O, "unpacked_size(bytes) -> int or None"},
    {"convert_file", convert_file, METH_VARARGS,
     "convert_file(input, output, replace, into_folder) -> output"},
    {"start_batch", start_batch, METH_VARARGS,
     "start_batch(inputs, folders, replace, at_once) -> batch"},
    {"batch_ended", batch_ended, METH_O, "batch_ended(batch) -> [(index, result)] or None"},
    {"converted_name", converted_name, METH_VARARGS,
     "converted_name(folder, input) -> bytes or None"},
    {"stop_conversions", stop_conversions, METH_NOARGS, "stop_conversions()"},
    {"escape_for_terminal", escape_for_terminal, METH_O, "escape_for_terminal(bytes) -> bytes"},
    {"set_errors", set_errors, METH_VARARGS, "set_errors(damaged, kept, appeared, changed, same)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_vorl",
    "The codec's C interface and the tool's conversions of files; use the package vorl.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__vorl() {
  PyObject* created = PyModule_Create(&module);
  if (created != nullptr && PyModule_AddStringConstant(created, "version", vorl_version()) != 0) {
    Py_DECREF(created);
    return nullptr;
  }
  return created;
}
