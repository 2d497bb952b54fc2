// key_ranks.h - the keys of a block of positions in order, and the set of those in the window
//
// The match finder's fallback for blocks whose hash chains grow long: once a block's keys are
// ranked, the key nearest above or below any lookahead among those in the window is a bit test
// and a next or previous set-bit search, whatever the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vorl {

class KeyRanks {
 public:
  /// Gives each of the `count` keys that start at `text`, `text` + 1, ... (each followed by 17
  /// more bytes) a dense rank in key order; equal keys share a rank.
  void rank(const unsigned char* text, std::int32_t count);

  /// The rank of the key at `text` + `index`.
  std::int32_t rank_at(std::size_t index) const { return rank_[index]; }

  /// The number of distinct keys.
  std::int32_t count() const { return count_; }

 private:
  // A distinct key as big-endian words (KeyWords), and where it first occurs.
  struct SortKey {
    std::uint64_t high;
    std::uint64_t low;
    std::uint32_t tail;
    std::int32_t position;
    bool operator<(const SortKey& other) const;
    unsigned byte(int at) const;  // byte `at` of the key
  };
  static std::size_t first_bucket(const SortKey& key);
  static void sort_keys(SortKey* keys, SortKey* scratch, std::size_t count, int depth);

  std::vector<std::int32_t> rank_;  // per key
  std::int32_t count_ = 0;
  std::unique_ptr<SortKey[]> distinct_;  // scratch for ranking
  std::size_t distinct_capacity_ = 0;
  // The stretches of keys alike to the one before each: they take its rank.
  std::vector<std::pair<std::size_t, std::size_t>> alike_;
  std::vector<SortKey> sorted_;
  std::vector<SortKey> scratch_;
  std::vector<std::int32_t> buckets_;
  std::vector<std::uint16_t> bucket_of_;  // per distinct key: its first bucket
};

/// A set of ranks 0 to count - 1, with the latest position inserted under each: a two-level
/// bitset, so that the nearest member above or below any rank takes a few word operations.
class LiveRanks {
 public:
  /// Empties the set, for ranks 0 to `count` - 1.
  void reset(std::int32_t count);
  void insert(std::int32_t rank, std::int32_t position);
  void erase(std::int32_t rank);
  bool contains(std::int32_t rank) const;
  /// The position last inserted under `rank`.
  std::int32_t latest(std::int32_t rank) const { return latest_[static_cast<std::size_t>(rank)]; }
  /// The least member >= `rank` (0 to count), or -1.
  std::int32_t next(std::int32_t rank) const;
  /// The greatest member <= `rank` (-1 to count - 1), or -1.
  std::int32_t previous(std::int32_t rank) const;

 private:
  std::int32_t ranks_ = 0;
  std::vector<std::int32_t> latest_;    // per rank
  std::vector<std::uint64_t> live_;     // per rank: a bit, set while it is a member
  std::vector<std::uint64_t> summary_;  // per word of live_: a bit, set while it is not zero
};

}  // namespace vorl
