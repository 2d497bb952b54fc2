// window_index.h - the encoder's match finder over the last 4096 stream positions
//
// Every answer of length 3 or more is the one an ordered map from each distinct 18-byte key of
// the window to its latest position gives by looking at the keys right above and below the
// lookahead: an equal key gives 18 and its latest position; otherwise the neighbour that
// shares more bytes wins, the one above on a tie, with the latest position of that exact key.
// Shorter runs are reported as no match at all: the encoder writes a literal for them anyway.
//
// Two ways to find that answer, with the same result:
// - Chains: every position is linked to the previous ones whose first 9, 5 and 3 bytes hash
//   alike.
//   Only keys sharing three bytes or more with the lookahead can give a usable match, and among
//   those the neighbour above is the one that shares most, the least such key on a tie (below:
//   the greatest). Fast while the chains are short, as in most textures.
// - Ranks: the keys of a block of positions (the 4096 before it and the block itself) are
//   sorted once, and the ranks of the live keys kept in a two-level bitset with the latest
//   position of each rank. A search is a bit test and a next and previous set-bit search,
//   whatever the data. A block switches to ranks when its chain walks grow long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorl {

struct Match {
  std::int32_t length = 0;    ///< 0 or 3..18
  std::int32_t position = 0;  ///< latest position of the key that gave the length; 0 if none
};

inline bool operator==(const Match& a, const Match& b) {
  return a.length == b.length && a.position == b.position;
}

class WindowIndex {
 public:
  /// Positions per block.
  static constexpr std::int32_t block_size = 32768;

  WindowIndex();

  /// Starts a block whose searches lie from `live_end` on (every position before it has been
  /// added) and whose additions lie below `end`. `text` points at the byte of position `first`
  /// (at most `live_end` - 4096 and at least -18) and holds the bytes up to `end` + 17.
  void start_block(const unsigned char* text, std::int32_t first, std::int32_t end,
                   std::int32_t live_end);

  /// Adds the key of `position`, the next position in order, and retires that of
  /// `position` - 4096.
  void add_position(std::int32_t position);

  /// Adds the positions `first` to `end` - 1 that a token of `distance` covers, in order. A
  /// position whose whole key occurs again before `end` (where the next search is) can never be
  /// an answer, since a later occurrence is the latest: it is only counted, and the key leaving
  /// the window retired. In runs and periodic data that is most positions.
  void add_covered(std::int32_t first, std::int32_t end, std::int32_t distance);

  /// The longest run of 3 to 18 bytes that the key of `position` shares with a key of the
  /// positions `position` - 4096 to `position` - 1, and where that key last occurred; length 0
  /// when no key shares 3 bytes.
  Match longest_match(std::int32_t position);

 private:
  // A distinct key as big-endian words, which order as its bytes do, and where it first occurs.
  struct SortKey {
    std::uint64_t high;
    std::uint64_t low;
    std::uint32_t tail;
    std::int32_t position;
    bool operator<(const SortKey& other) const;
    unsigned byte(int at) const;  // byte `at` of the key
  };
  static std::size_t first_bucket(const SortKey& key);

  const unsigned char* key_at(std::int32_t position) const { return text_ + (position - first_); }
  bool search_chain(std::int32_t position, Match& match);
  void rank_block(std::int32_t live_end);
  void rank_keys(std::int32_t count);
  static void sort_keys(SortKey* keys, SortKey* scratch, std::size_t count, int depth);
  Match search_ranks(std::int32_t position) const;
  std::int32_t rank_at(std::int32_t position) const {
    return rank_[static_cast<std::size_t>(position - first_)];
  }
  void retire(std::int32_t leaving);
  void insert(std::int32_t rank, std::int32_t position);
  void erase(std::int32_t rank);
  bool contains(std::int32_t rank) const;
  std::int32_t next_live(std::int32_t rank) const;      // the least live rank >= rank, or -1
  std::int32_t previous_live(std::int32_t rank) const;  // the greatest live rank <= rank, or -1

  const unsigned char* text_ = nullptr;
  std::int32_t first_ = 0;
  std::int32_t end_ = 0;
  std::int32_t block_start_ = 0;

  // Chains: per prefix length, the latest position per hash of its first bytes, and per
  // position (modulo the window) the previous one with the same hash; the latest position per
  // hash of the whole key, which settles most searches that find an equal key.
  std::vector<std::int32_t> chain_heads_;
  std::vector<std::int32_t> chain_links_;
  std::vector<std::int32_t> latest_by_key_;
  std::int64_t chain_steps_ = 0;  // in this block

  // Ranks, once the block has them.
  bool ranked_ = false;
  std::int32_t ranks_ = 0;
  std::vector<std::int32_t> rank_;      // per position of the block
  std::vector<std::int32_t> latest_;    // per rank: the latest position added with that key
  std::vector<std::uint64_t> live_;     // per rank: a bit, set while the key is in the window
  std::vector<std::uint64_t> summary_;  // per word of live_: a bit, set while it is not zero
  std::vector<SortKey> distinct_;       // scratch for ranking
  std::vector<SortKey> sorted_;
  std::vector<SortKey> scratch_;
  std::vector<std::int32_t> buckets_;
  std::vector<std::uint16_t> bucket_of_;  // per distinct key: its first bucket
};

}  // namespace vorl
