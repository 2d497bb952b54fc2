// key_codes.cpp - prints the codes of the next `count` key presses, one a line
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (int k = 0; k < count; ++k) {
    std::printf("%d\n", vorl::read_key());
    std::fflush(stdout);
  }
  return 0;
}
