// bits.h - loading words from bytes, and finding set bits
//
// The bit scans use the compiler's own instruction where it offers one. The portable forms are
// compiled in every build, so that the tests can hold them against the builtins.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec/compiler.h"

#if defined(VORL_MSVC_X64)
#include <intrin.h>
#endif

namespace vorl {

/// Eight bytes as a word in the machine's order, for equality tests.
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t value;
  std::memcpy(&value, p, 8);
  return value;
}

/// Eight and two bytes as big-endian words, which order as their bytes do.
inline std::uint64_t load_be64(const unsigned char* p) {
  return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
         std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
         std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}

inline unsigned load_be16(const unsigned char* p) { return unsigned{p[0]} << 8 | p[1]; }

/// Eight bytes as a little-endian word, the first byte lowest, on a machine of either order: its
/// low bytes are the first ones.
inline std::uint64_t load_le64(const unsigned char* p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
         std::uint64_t{p[3]} << 24 | std::uint64_t{p[4]} << 32 | std::uint64_t{p[5]} << 40 |
         std::uint64_t{p[6]} << 48 | std::uint64_t{p[7]} << 56;
}

namespace portable {

// Bit positions through a de Bruijn sequence: the masks 2^(k+1) - 1 all map to distinct slots.
constexpr std::uint64_t de_bruijn = 0x03F79D71B4CB0A89u;

struct BitTable {
  int index[64] = {};
  constexpr BitTable() {
    for (int k = 0; k < 64; ++k) {
      const std::uint64_t mask = k == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (k + 1)) - 1;
      index[(mask * de_bruijn) >> 58] = k;
    }
  }
};
constexpr BitTable bit_table;

/// The lowest set bit of `x`, which is not 0.
constexpr int lowest_bit(std::uint64_t x) {
  return bit_table.index[((x ^ (x - 1)) * de_bruijn) >> 58];
}

/// The highest set bit of `x`, which is not 0.
constexpr int highest_bit(std::uint64_t x) {
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return bit_table.index[(x * de_bruijn) >> 58];
}

}  // namespace portable

/// The lowest and the highest set bit of `x`, which is not 0.
inline int lowest_bit(std::uint64_t x) {
#if defined(VORL_GNU)
  return __builtin_ctzll(x);
#elif defined(VORL_MSVC_X64)
  unsigned long index;
  _BitScanForward64(&index, x);
  return static_cast<int>(index);
#else
  return portable::lowest_bit(x);
#endif
}

inline int highest_bit(std::uint64_t x) {
#if defined(VORL_GNU)
  return 63 - __builtin_clzll(x);
#elif defined(VORL_MSVC_X64)
  unsigned long index;
  _BitScanReverse64(&index, x);
  return static_cast<int>(index);
#else
  return portable::highest_bit(x);
#endif
}

}  // namespace vorl
