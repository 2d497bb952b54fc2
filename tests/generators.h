// generators.h - kinds of plain data that stress the match finder in different ways
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorl::test {

struct Generator {
  std::string name;
  std::vector<unsigned char> (*make)(std::size_t size);
};

/// random, zeros, zero runs of 3 to 17 bytes between random bytes, 8- and 16-bit gradients,
/// sparse (mostly zeros), a tiled atlas, and patterns repeated with periods 1 to 64 and near
/// 4096.
const std::vector<Generator>& generators();

/// A pattern of `period` random bytes, repeated.
std::vector<unsigned char> periodic(std::size_t size, std::size_t period);

}  // namespace vorl::test
