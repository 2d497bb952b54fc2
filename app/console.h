// console.h - every text the tool shows goes through here
#pragma once

#include <cstdio>

namespace vorl {

/// Formatted printing ("%s", "%d", "%%") to `stream`, flushed at once: the progress bar never
/// ends a line while it runs, and each print must be on the screen when it returns.
void print_to(std::FILE* stream, const char* format, ...);

/// print_to standard output.
void print(const char* format, ...);

}  // namespace vorl
