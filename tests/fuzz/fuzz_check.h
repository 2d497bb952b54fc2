// fuzz_check.h - a failed check in a fuzz target says where and what, then aborts (under the
// fuzzer) or is counted (when saved inputs are replayed)
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)         \
  ((condition) ? static_cast<void>(0) \
               : ::vorl::test::fuzz_check_failed(__FILE__, __LINE__, #condition))

namespace vorl::test {

inline bool fuzz_checks_abort = true;
inline int fuzz_checks_failed = 0;

inline void fuzz_check_failed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  if (fuzz_checks_abort) std::abort();
  ++fuzz_checks_failed;
}

}  // namespace vorl::test
