// window_index.h - the encoder's match finder over the last 4096 stream positions
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace vorl {

/// The 18 bytes that start at one stream position, ordered as unsigned bytes.
using MatchKey = std::array<unsigned char, 18>;

struct Match {
  std::int32_t length = 0;    ///< 0..18
  std::int32_t position = 0;  ///< latest position of the key that gave the length; 0 if none
};

inline bool operator==(const Match& a, const Match& b) {
  return a.length == b.length && a.position == b.position;
}

/// Maps each distinct key of the window to its latest position and ages keys out through a
/// queue of every key it was given. The encoder adds every position from -18 upwards without a
/// gap and asks once per token, before the token's own position is added.
class WindowIndex {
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

}  // namespace vorl
