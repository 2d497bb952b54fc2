// _vorl.cpp - the codec's C interface and the tool's jobs as a CPython extension, on the
// limited API
//
// The functions take bytes (the package's Python layer turns any C-contiguous buffer, and any
// file name, into them) and convert without the interpreter lock, so that threads convert at
// once. Files are converted by the tool's own jobs, so that an output is written as the tool
// writes it. Only the stable ABI of CPython 3.8 is used: one wheel serves every later CPython.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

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

// How many of the batch's conversions may convert at once; the others wait for the disk, or
// for a slot. Set by the batch before it starts; 0, no limit.
class Slots {
 public:
  void set(int count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_ += count - count_;
    count_ = count;
  }
  void take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ == 0) return;
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void give_back() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == 0) return;
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int count_ = 0;
  int free_ = 0;
};
Slots converting;

// The module's face on a conversion: it asks nothing, names the output as it was given (or,
// for the batch, in the folder it was given, by the tool's rule), and stops when asked.
class ModuleFrontEnd final : public vorl::FrontEnd {
 public:
  ModuleFrontEnd(const std::string& input, std::string output, bool into_folder, bool replace,
                 bool together)
      : input_(input),
        given_(std::move(output)),
        into_folder_(into_folder),
        replace_(replace),
        together_(together) {}
  std::string name_output(vorl::InputKind) override {
    output_ = into_folder_ ? vorl::converted_name(given_, input_) : given_;
    return output_;
  }
  bool may_replace(const std::string&) override { return replace_; }
  vorl::Progress& progress(vorl::InputKind) override { return stop_; }
  bool flushes_with_others() const override { return together_; }
  void waiting_for_disk(bool waiting) override {
    if (waiting) {
      converting.give_back();
    } else {
      converting.take();
    }
  }
  const std::string& output() const { return output_; }

 private:
  const std::string& input_;
  std::string given_;
  bool into_folder_;
  bool replace_;
  bool together_;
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

// convert_file(input, output, replace, into_folder, together) -> output: the front door, from
// the file `input` into `output`, or into the folder `output` (empty, or ending in a separator)
// under the name the front door makes. An output that exists is replaced only with `replace`.
// With `together`, the conversion is one of many at once, which reach the disk together.
PyObject* convert_file(PyObject*, PyObject* args) {
  const char* input_bytes;
  const char* output_bytes;
  Py_ssize_t input_size, output_size;
  int replace, into_folder, together;
  if (!PyArg_ParseTuple(args, "y#y#ppp", &input_bytes, &input_size, &output_bytes, &output_size,
                        &replace, &into_folder, &together)) {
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
      ModuleFrontEnd front(input, std::move(output), into_folder != 0, replace != 0, together != 0);
      std::unique_ptr<vorl::UnderWay> under_way;
      if (together != 0) {
        under_way.reset(new vorl::UnderWay);
        converting.take();
      }
      outcome = vorl::convert_file(input, front);
      if (together != 0) converting.give_back();
      output_name = front.output();
    } catch (const std::bad_alloc&) {  // the names, before any file was made
    }
  }
  return result_of(outcome, input, output_name);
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

// set_conversions_at_once(count): how many conversions made `together` convert at once.
PyObject* set_conversions_at_once(PyObject*, PyObject* count) {
  const long value = PyLong_AsLong(count);
  if (value == -1 && PyErr_Occurred()) return nullptr;
  if (value < 0 || value > 1 << 20) {
    PyErr_SetString(PyExc_ValueError, "a count of 0 to 2^20 is required");
    return nullptr;
  }
  converting.set(static_cast<int>(value));
  Py_RETURN_NONE;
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
     "convert_file(input, output, replace, into_folder, together) -> output"},
    {"converted_name", converted_name, METH_VARARGS,
     "converted_name(folder, input) -> bytes or None"},
    {"stop_conversions", stop_conversions, METH_NOARGS, "stop_conversions()"},
    {"set_conversions_at_once", set_conversions_at_once, METH_O, "set_conversions_at_once(count)"},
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
