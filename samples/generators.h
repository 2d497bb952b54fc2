// generators.h - kinds of plain data that stress the match finder in different ways, for the
// tests and the benchmark
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorl::samples {

using Bytes = std::vector<unsigned char>;

/// A small deterministic generator (xorshift), the same on every platform.
class Noise {
 public:
  explicit Noise(std::uint32_t state) : state_(state) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  unsigned char byte() { return static_cast<unsigned char>(next() >> 24); }

 private:
  std::uint32_t state_;
};

/// Deterministic pseudo-random bytes: Noise(state)'s.
Bytes random_bytes(std::size_t count, std::uint32_t state);

struct Generator {
  std::string name;
  std::vector<unsigned char> (*make)(std::size_t size);
};

/// random, zeros, zero runs of 3 to 17 bytes between random bytes, 8- and 16-bit gradients,
/// sparse (mostly zeros), a tiled atlas, and patterns repeated with periods 1 to 64 and near
/// 4096.
const std::vector<Generator>& generators();

/// The generator of that name; the program ends if there is none.
const Generator& generator(const std::string& name);

/// A pattern of `period` random bytes, repeated.
std::vector<unsigned char> periodic(std::size_t size, std::size_t period);

}  // namespace vorl::samples
