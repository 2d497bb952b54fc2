// _vorl.cpp - the codec's C interface as a CPython extension, on the limited API
//
// The functions take bytes (the package's Python layer turns any C-contiguous buffer into
// them) and convert without the interpreter lock, so that threads convert at once. Only the
// stable ABI of CPython 3.8 is used: one wheel serves every later CPython.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <cstring>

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

PyObject* unpack(PyObject*, PyObject* packed) {
  const char* data;
  Py_ssize_t size;
  if (!bytes_of(packed, &data, &size)) return nullptr;
  const long long stated = vorl_unpacked_size(data, static_cast<std::size_t>(size));
  // The header's count, or for a damaged header the most the tokens could give.
  const std::size_t capacity =
      stated >= 0 ? static_cast<std::size_t>(stated) : most_decoded(static_cast<std::size_t>(size));
  auto* plain = static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity));
  if (plain == nullptr) return PyErr_NoMemory();
  std::size_t written = 0;
  vorl_status status;
  {
    const WithoutLock unlocked;
    status = vorl_unpack(data, static_cast<std::size_t>(size), plain, capacity, &written);
  }
  if (status == VORL_BUFFER_TOO_SMALL) {
    // Tokens that give more than the header states: all of them count, as in the tool.
    std::free(plain);
    const std::size_t most = most_decoded(static_cast<std::size_t>(size));
    plain = static_cast<char*>(std::malloc(most));
    if (plain == nullptr) return PyErr_NoMemory();
    const WithoutLock unlocked;
    status = vorl_unpack(data, static_cast<std::size_t>(size), plain, most, &written);
  }
  PyObject* result = nullptr;
  if (status == VORL_OK || status == VORL_DAMAGED) {
    result = PyBytes_FromStringAndSize(plain, static_cast<Py_ssize_t>(written));
    if (result != nullptr && status == VORL_DAMAGED) {
      PyObject* error =
          PyObject_CallFunction(damaged_error, "sO", vorl_status_text(status), result);
      if (error != nullptr) {
        PyErr_SetObject(damaged_error, error);
        Py_DECREF(error);
      }
      Py_DECREF(result);
      result = nullptr;
    }
  } else {
    raise_for(status);
  }
  std::free(plain);
  return result;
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
