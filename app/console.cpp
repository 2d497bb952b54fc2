// console.cpp - formatted printing, flushed after every call
#include "app/console.h"

#include <cstdarg>

namespace vorl {
namespace {

void print_list(std::FILE* stream, const char* format, va_list arguments) {
  std::vfprintf(stream, format, arguments);
  std::fflush(stream);
}

}  // namespace

void print_to(std::FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_list(stream, format, arguments);
  va_end(arguments);
}

void print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_list(stdout, format, arguments);
  va_end(arguments);
}

}  // namespace vorl
