// window_index.h - the encoder's match finder over the last 4096 stream positions
//
// Every answer is the one an ordered map from each distinct 18-byte key of the window to its
// latest position gives by looking at the keys right above and below the lookahead: an equal
// key gives 18 and its latest position; otherwise the neighbour that shares more bytes wins,
// the one above on a tie, with the latest position of that exact key.
//
// Instead of keeping such a map up to date byte by byte, the index ranks the keys of a block
// of positions at once (the 4096 before the block and the block itself) and then keeps the
// ranks of the live keys in a two-level bitset, with the latest position of each rank. A
// search is then a bit test and a next and previous set-bit search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorl {

struct Match {
  std::int32_t length = 0;    ///< 0..18
  std::int32_t position = 0;  ///< latest position of the key that gave the length; 0 if none
};

inline bool operator==(const Match& a, const Match& b) {
  return a.length == b.length && a.position == b.position;
}

class WindowIndex {
 public:
  /// Positions per block; the window's 4096 are ranked again with each block.
  static constexpr std::int32_t block_size = 32768;

  /// Ranks the keys of positions `first` to `end` - 1, where `text` points at the byte of
  /// position `first` and holds the 17 bytes after `end` - 1 as well, and makes the live set
  /// the keys of positions max(first, -18) to `live_end` - 1 (the window before the block).
  /// Later calls refer to positions in that range only.
  void start_block(const unsigned char* text, std::int32_t first, std::int32_t end,
                   std::int32_t live_end);

  /// Adds the key of `position` to the window and retires that of `position` - 4096.
  void add_position(std::int32_t position);

  /// The longest run, up to 18 bytes, that the key of `position` shares with a key of the
  /// positions `position` - 4096 to `position` - 1, and where that key last occurred.
  Match longest_match(std::int32_t position) const;

 private:
  void rank_keys(std::int32_t count);
  std::int32_t rank_at(std::int32_t position) const {
    return rank_[static_cast<std::size_t>(position - first_)];
  }
  void insert(std::int32_t rank, std::int32_t position);
  void erase(std::int32_t rank);
  bool contains(std::int32_t rank) const;
  std::int32_t next_live(std::int32_t rank) const;      // the least live rank >= rank, or -1
  std::int32_t previous_live(std::int32_t rank) const;  // the greatest live rank <= rank, or -1

  const unsigned char* text_ = nullptr;
  std::int32_t first_ = 0;
  std::int32_t ranks_ = 0;  // distinct keys in the block

  std::vector<std::int32_t> rank_;      // per position of the block
  std::vector<std::int32_t> latest_;    // per rank: the latest position added with that key
  std::vector<std::uint64_t> live_;     // per rank: a bit, set while the key is in the window
  std::vector<std::uint64_t> summary_;  // per word of live_: a bit, set while it is not zero
  std::vector<std::int32_t> distinct_;  // scratch for ranking
  std::vector<std::int32_t> sorted_;
  std::vector<std::int32_t> slots_;
  std::vector<std::int32_t> buckets_;
};

}  // namespace vorl
