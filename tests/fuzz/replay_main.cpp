// replay_main.cpp - runs a fuzz target over saved inputs, as an ordinary test
//
// Usage: TARGET DIRECTORY... ; every file in the directories is one input, named before it
// runs. A failed check names its file, line and condition; an input with one fails.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  using vorl::test::fuzz_checks_failed;
  vorl::test::fuzz_checks_abort = false;
  int passed = 0, failed = 0;
  for (int k = 1; k < argc; ++k) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[k])) {
      std::printf("%s\n", entry.path().string().c_str());
      std::fflush(stdout);
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
      const int failures_before = fuzz_checks_failed;
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      if (fuzz_checks_failed == failures_before) {
        ++passed;
      } else {
        ++failed;
      }
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return passed > 0 && failed == 0 ? 0 : 1;
}
