// reference_encoder.h - the encoder as plainly as it can be written, to check the fast one
//
// An ordered map from each distinct 18-byte key to its latest position, a queue of every key
// added for ageing, and a walk over the neighbours of the lookahead; bytes go in and out one
// at a time. Every packed byte of the encoder must equal what this writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "codec/window_index.h"

namespace vorl::reference {

/// The 18 bytes that start at one stream position, ordered as unsigned bytes.
using MatchKey = std::array<unsigned char, 18>;

/// Maps each distinct key of the window to its latest position and ages keys out through a
/// queue of every key it was given. The encoder adds every position from -18 upwards without a
/// gap and asks once per token, before the token's own position is added.
class MapWindowIndex {
 public:
  /// Records `key` as the string that starts at `position`, then ages out at most one old key.
  void add_position(const MatchKey& key, std::int32_t position);

  /// The longest run, up to 18 bytes, that `lookahead` shares with a string starting within
  /// positions `position` - 4096 to `position` - 1. On a tie between the nearest live keys above
  /// and below the lookahead, the one above wins; a key equal to it gives 18. Erases the stale
  /// keys it meets on the way.
  Match longest_match(const MatchKey& lookahead, std::int32_t position);

  /// Distinct keys held, live or stale.
  std::size_t key_count() const { return keys_.size(); }

 private:
  std::map<MatchKey, std::int32_t> keys_;
  std::deque<MatchKey> ages_;
};

/// The packed bytes of `plain`, header included.
std::vector<unsigned char> pack(const std::vector<unsigned char>& plain);

}  // namespace vorl::reference
