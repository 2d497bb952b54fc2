// match_key.h - comparing the 18-byte keys that start at two positions
#pragma once

#include <cstdint>

#include "codec/bits.h"

namespace vorl {

/// True when the key at `a` orders before the key at `b`, as unsigned bytes.
inline bool key_less(const unsigned char* a, const unsigned char* b) {
  const std::uint64_t a0 = load_be64(a), b0 = load_be64(b);
  if (a0 != b0) return a0 < b0;
  const std::uint64_t a1 = load_be64(a + 8), b1 = load_be64(b + 8);
  if (a1 != b1) return a1 < b1;
  return load_be16(a + 16) < load_be16(b + 16);
}

/// How many leading bytes, 0 to 18, the keys at `a` and `b` share.
inline std::int32_t shared_bytes(const unsigned char* a, const unsigned char* b) {
  const auto leading_equal_bytes = [](std::uint64_t difference) {
    return (63 - highest_bit(difference)) / 8;
  };
  const std::uint64_t d0 = load_be64(a) ^ load_be64(b);
  if (d0 != 0) return leading_equal_bytes(d0);
  const std::uint64_t d1 = load_be64(a + 8) ^ load_be64(b + 8);
  if (d1 != 0) return 8 + leading_equal_bytes(d1);
  if (a[16] != b[16]) return 16;
  return a[17] != b[17] ? 17 : 18;
}

}  // namespace vorl
