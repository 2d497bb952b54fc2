// _vorl.cpp - the codec's C interface and the tool's jobs as a CPython extension, on the
// limited API
//
// The functions take bytes (the package's Python layer turns any C-contiguous buffer, and any
// file name, into them) and convert without the interpreter lock, so that threads convert at
// once. Files are converted by the tool's own jobs, so that an output is written as the tool
// writes it. Only the stable ABI of CPython 3.8 is used: one wheel serves every later CPython.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/jobs.h"
#include "app/names.h"
#include "codec/streams.h"
#include "platform/platform.h"
#include "vorl/vorl.h"

namespace {

PyObject* damaged_error = nullptr;  // vorl.DamagedError, set by the package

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

// The most that `size` packed bytes can decode to: every two bytes a reference of 18.
std::size_t most_decoded(std::size_t size) { return size / 2 * 18 + 64; }

// The buffer for unpacking `size` packed bytes: what the header states, but never more than
// the tokens can give, so that a damaged header cannot ask for gigabytes.
std::size_t unpack_capacity(long long stated, std::size_t size) {
  const std::size_t most = most_decoded(size);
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
    const std::size_t most = most_decoded(static_cast<std::size_t>(size));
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

const char* outcome_name(vorl::JobResult result) {
  switch (result) {
    case vorl::JobResult::written: return "written";
    case vorl::JobResult::damaged: return "damaged";
    case vorl::JobResult::failed: return "failed";
    case vorl::JobResult::read_failed: return "read_failed";
    case vorl::JobResult::not_regular: return "not_regular";
    case vorl::JobResult::size_unknown: return "size_unknown";
    case vorl::JobResult::too_large: return "too_large";
    case vorl::JobResult::input_changed: return "changed";
    case vorl::JobResult::output_appeared: return "appeared";
    case vorl::JobResult::out_of_memory: return "out_of_memory";
  }
  return "failed";
}

// A file name from bytes, which the file system takes whole: false with ValueError for one
// that holds a NUL.
bool name_of(const char* bytes, Py_ssize_t size, std::string& name) {
  name.assign(bytes, static_cast<std::size_t>(size));
  if (name.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "a file name cannot hold a NUL byte");
  return false;
}

// convert_file(input, output, replace) -> (outcome, errno): the tool's job for the input's
// extension, from the file `input` into `output`. An output that exists is replaced only with
// `replace` (and then only the entry seen now), and otherwise kept: "kept".
PyObject* convert_file(PyObject*, PyObject* args) {
  const char* input_bytes;
  const char* output_bytes;
  Py_ssize_t input_size, output_size;
  int replace;
  if (!PyArg_ParseTuple(args, "y#y#p", &input_bytes, &input_size, &output_bytes, &output_size,
                        &replace)) {
    return nullptr;
  }
  std::string input, output;
  if (!name_of(input_bytes, input_size, input) || !name_of(output_bytes, output_size, output)) {
    return nullptr;
  }
  const vorl::InputKind kind = vorl::input_kind(input);
  if (kind == vorl::InputKind::unsupported) {
    PyErr_SetString(PyExc_ValueError, "the input's name ends neither in .swp nor in .vrl");
    return nullptr;
  }
  const char* outcome = "kept";
  int error = 0;
  {
    const WithoutLock unlocked;
    try {
      const vorl::Entry existing = vorl::look_up(output.c_str());
      if (existing.exists && !replace) {
        // As the tool, an input that cannot be opened is said first, whatever the output; the
        // jobs say so themselves otherwise.
        std::FILE* const probe = vorl::open_for_reading(input.c_str());
        if (probe == nullptr) {
          outcome = "failed";
          error = errno;
        } else {
          std::fclose(probe);
        }
      } else {
        // No progress: the conversion then makes no progress calls at all.
        const vorl::JobOutcome done =
            kind == vorl::InputKind::packed
                ? vorl::unpack_file(output, input, existing, vorl::no_progress())
                : vorl::pack_file(input, output, existing, vorl::no_progress());
        outcome = outcome_name(done.result);
        error = done.error;
      }
    } catch (const std::bad_alloc&) {  // the names, before any file was made
      outcome = "out_of_memory";
    }
  }
  return Py_BuildValue("(si)", outcome, error);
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

PyObject* set_damaged_error(PyObject*, PyObject* type) {
  Py_XDECREF(damaged_error);
  Py_INCREF(type);
  damaged_error = type;
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"pack", pack, METH_O, "pack(bytes) -> bytes"},
    {"unpack", unpack, METH_O, "unpack(bytes) -> bytes"},
    {"packed_bound", packed_bound, METH_O, "packed_bound(int) -> int"},
    {"unpacked_size", unpacked_size, METH_O, "unpacked_size(bytes) -> int or None"},
    {"convert_file", convert_file, METH_VARARGS,
     "convert_file(input, output, replace) -> (outcome, errno)"},
    {"escape_for_terminal", escape_for_terminal, METH_O, "escape_for_terminal(bytes) -> bytes"},
    {"set_damaged_error", set_damaged_error, METH_O, "set_damaged_error(type)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_vorl",
    "The codec's C interface; use the package vorl.",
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
