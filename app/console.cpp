// console.cpp - formatted printing, flushed after every call
#include "app/console.h"

#include <cstdarg>
#include <vector>

#include "platform/platform.h"

namespace vorl {
namespace {

// Both variadic printers end here: the text is formatted on the stack, or again on the heap when
// too long, and handed to write_text in one call.
void print_list(std::FILE* stream, const char* format, va_list arguments) {
  char text[1024];  // the longest text holds two names of at most 259 characters
  va_list copy;
  // The first vsnprintf uses up `arguments`, so the second pass needs this copy.
  va_copy(copy, arguments);
  const int size = std::vsnprintf(text, sizeof text, format, arguments);
  // The size excludes the terminator: 1023 still fits, 1024 takes the heap; a negative size, a
  // formatting error, prints nothing.
  if (size >= 0 && static_cast<std::size_t>(size) < sizeof text) {
    write_text(stream, text, static_cast<std::size_t>(size));
  } else if (size >= 0) {
    std::vector<char> longer(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(longer.data(), longer.size(), format, copy);
    write_text(stream, longer.data(), static_cast<std::size_t>(size));
  }
  va_end(copy);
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
  // A variadic function cannot pass its `...` on to print_to, hence the shared va_list helper.
  print_list(stdout, format, arguments);
  va_end(arguments);
}

}  // namespace vorl
