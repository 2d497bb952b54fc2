// match_key.h - comparing the 18-byte keys that start at two positions
#pragma once

#include <cstdint>

#include "codec/bits.h"
#include "codec/format.h"

namespace vorl {

/// A key's 18 bytes as big-endian words, which order as its bytes do: the first 8, the next
/// 8 and the last 2.
struct KeyWords {
  std::uint64_t high;
  std::uint64_t low;
  std::uint32_t tail;
};
constexpr int key_high_bytes = 8;
constexpr int key_low_bytes = 8;
constexpr int key_tail_bytes = 2;
static_assert(key_high_bytes + key_low_bytes + key_tail_bytes == longest_match,
              "the words of a key hold the longest match");

inline KeyWords load_key(const unsigned char* p) {
  return {load_be64(p), load_be64(p + key_high_bytes),
          load_be16(p + key_high_bytes + key_low_bytes)};
}

/// How many leading bytes two big-endian words share, from their difference (not 0).
inline std::int32_t leading_equal_bytes(std::uint64_t difference) {
  return (63 - highest_bit(difference)) / 8;
}

/// Below 0, 0 or above 0 as the key at `a` orders before, equal to or after the key at `b`, as
/// unsigned bytes.
inline int compare_keys(const unsigned char* a, const unsigned char* b) {
  const KeyWords x = load_key(a), y = load_key(b);
  if (x.high != y.high) return x.high < y.high ? -1 : 1;
  if (x.low != y.low) return x.low < y.low ? -1 : 1;
  return x.tail == y.tail ? 0 : x.tail < y.tail ? -1 : 1;
}

/// How many leading bytes, 0 to 18, the keys at `a` and `b` share.
inline std::int32_t shared_bytes(const unsigned char* a, const unsigned char* b) {
  const std::uint64_t d0 = load_be64(a) ^ load_be64(b);
  if (d0 != 0) return leading_equal_bytes(d0);
  const std::uint64_t d1 = load_be64(a + key_high_bytes) ^ load_be64(b + key_high_bytes);
  if (d1 != 0) return key_high_bytes + leading_equal_bytes(d1);
  if (a[16] != b[16]) return 16;
  return a[17] != b[17] ? 17 : longest_match;
}

}  // namespace vorl
