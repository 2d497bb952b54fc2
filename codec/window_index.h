// window_index.h - the encoder's match finder over the last 4096 stream positions
//
// Every answer of length 3 or more is the one an ordered map from each distinct 18-byte key of
// the window to its latest position gives by looking at the keys right above and below the
// lookahead: an equal key gives 18 and its latest position; otherwise the neighbour that
// shares more bytes wins, the one above on a tie, with the latest position of that exact key.
// Shorter runs are reported as no match at all: the encoder writes a literal for them anyway.
//
// Two ways to find that answer, with the same result:
// - Chains: every position is linked to the previous ones whose first 8, 5 and 3 bytes hash
//   alike.
//   Only keys sharing three bytes or more with the lookahead can give a usable match, and among
//   those the neighbour above is the one that shares most, the least such key on a tie (below:
//   the greatest). Fast while the chains are short, as in most textures.
// - Ranks: the keys of a block of positions (the 4096 before it and the block itself) are
//   sorted once, and the ranks of the live keys kept in a two-level bitset with the latest
//   position of each rank. A search is a bit test and a next and previous set-bit search,
//   whatever the data. A block switches to ranks when its chain walks grow long.
//
// Optimisations beyond the chains' own (hash_chains.h), each measured on textures:
// - Positions go on the chains ahead of the searches, up to 4096 at a time, in a loop of their
//   own: added token by token, each reference's loop ended at its length, which the branch
//   predictor cannot know. A search starts each walk from the link its own position got when
//   it was added, the head its chain had right before it, so it never meets a position at or
//   after its own.
// - The walks of a block may take four steps per position searched and a credit: past it the
//   block ranks its keys (sparse data and long zero runs), and the block after a ranked one
//   starts with a small credit, as it most often needs ranks too, and adds positions ahead
//   only a few at a time.
// - After a literal, the positions that nothing in the window shares three bytes with are
//   literals without a search each (skip_unmatched).
// - While a block searches by ranks, a reference's positions whose whole key recurs before the
//   next search are never an answer (a later occurrence is the latest) and are not added to
//   the ranks (add_covered): most positions of runs and periodic data.
// - The 3-byte chain holds every key that can give a match; the longer ones only shorten the
//   walks. So a block after one whose walks were short (two steps a search, or one step in 16
//   positions, as in noise and in repeats a window apart) puts its positions on the 3-byte
//   chain alone, and a block after one whose answers nearly all shared 8 bytes or more (as in
//   smooth textures) leaves out the 5-byte chain: an insert touches one or two heads instead of
//   three. A search walks a longer chain only while it holds every position of the window.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "codec/compiler.h"
#include "codec/hash_chains.h"
#include "codec/key_ranks.h"
#include "codec/plain_window.h"

namespace vorl {

class WindowIndex {
 public:
  /// Positions searched per block.
  static constexpr std::int32_t search_block = 32768;

  /// An index for data of `size` bytes.
  explicit WindowIndex(std::int32_t size);
  ~WindowIndex();
  WindowIndex(const WindowIndex&) = delete;
  WindowIndex& operator=(const WindowIndex&) = delete;

  /// Starts the block of positions whose searches begin at `start`, every position before it
  /// having been added: slides `plain` on to hold the block's bytes, which the index reads
  /// until the next block starts, and returns where the block's searches end.
  std::int32_t start_block(std::int32_t start, PlainWindow& plain);

  /// Takes the key of `position`, the next position in order, and retires that of
  /// `position` - 4096. Outside ranked blocks the chains hold it already.
  void add_position(std::int32_t position) {
    if (ranked_) add_ranked(position);
  }

  /// Takes the positions `first` to `end` - 1 that a reference of `distance` covers, in order.
  void add_covered(std::int32_t first, std::int32_t end, std::int32_t distance);

  /// The first position from `position` on, up to `end`, that something in the window may share
  /// three bytes with; before it, each position is a literal, which the index has taken. While
  /// the block searches by ranks, `position`.
  std::int32_t skip_unmatched(std::int32_t position, std::int32_t end);

  /// The longest run of 3 to 18 bytes that the key of `position` shares with a key of the
  /// positions `position` - 4096 to `position` - 1, and where that key last occurred; length 0
  /// when no key shares 3 bytes.
  Match find_match(std::int32_t position);

 private:
  // The positions a block holds: the keys from `first` (the oldest in the window, or -18) up
  // to `end`, searched from where it starts up to `searched_end`; its bytes reach from
  // position `first` up to `bytes_end` (past the data: zeros).
  struct Block {
    std::int32_t first;
    std::int32_t searched_end;
    std::int32_t end;
    std::int64_t bytes_end;
  };
  static Block block_at(std::int32_t start, std::int32_t size);

  const unsigned char* key_at(std::int32_t position) const { return text_ + (position - first_); }
  bool search_chain(std::int32_t position, const Stamp* heads, Match& match);
  void add_ahead(std::int32_t position);
  void add_ranked(std::int32_t position);
  void rank_block(std::int32_t live_end);
  Match search_ranks(std::int32_t position) const;
  std::int32_t rank_at(std::int32_t position) const {
    return ranks_.rank_at(static_cast<std::size_t>(position - first_));
  }
  void retire(std::int32_t leaving);
  // The first of the 17 positions from `at` on whose byte differs from the one `distance` on,
  // or `at` + 17 where none does: three words, the last one overlapping.
  std::int32_t first_unlike(std::int32_t at, std::int32_t distance) const {
    for (const std::int32_t offset : {0, key_high_bytes, longest_match - 1 - key_low_bytes}) {
      const std::uint64_t difference =
          load_be64(key_at(at + offset)) ^ load_be64(key_at(at + offset + distance));
      if (difference != 0) return at + offset + leading_equal_bytes(difference);
    }
    return at + longest_match - 1;
  }
  // Whether `chain` holds every position of the window of a search at `position`.
  bool holds_window(int chain, std::int32_t position) const {
    return chain == chain_count - 1 || position - window_size >= complete_from_[chain];
  }

  const unsigned char* text_ = nullptr;
  std::int32_t first_ = 0;
  std::int32_t end_ = 0;
  std::int32_t block_start_ = 0;

  std::int32_t size_;

  // Chains: per prefix length, the latest position per hash of its first bytes, and per
  // position (modulo two windows) the previous one with the same hash. An equal key is the first
  // one on the longest prefix's chain that shares all 18 bytes.
  std::unique_ptr<ChainTables> tables_;
  HashChains chains_;
  std::int64_t chain_steps_ = 0;   // in this block
  std::int64_t chain_credit_ = 0;  // the steps it may take beyond four per position searched
  std::int32_t chained_from_ = 0;  // once ranked, only positions from here on enter the chains
  // The positions before `added_end_` are on the chains (or left off by a ranked block, as
  // `chained_from_` says), from the zero history on; outside ranked blocks the index adds them
  // up to `batch_` at a time.
  std::int32_t added_end_ = -longest_match;
  std::int32_t batch_ = 0;
  static constexpr std::int32_t full_batch = window_size;  // what the links' ring allows
  static constexpr std::int32_t batch_after_ranks = 64;
  // The chains of the block's positions. After a block whose walks took at most `few_steps`
  // steps a search, or one step for every `positions_per_step` positions, only the 3-byte
  // chain; else after one where at most one search in `searches_per_five` found 5 to 7 bytes,
  // all but the 5-byte chain; else all three.
  static constexpr std::int64_t few_steps = 2;
  static constexpr std::int64_t positions_per_step = 16;
  static constexpr std::int64_t searches_per_five = 32;
  ChainSet linked_ = every_chain;
  // From where the 8- and 5-byte chains hold every position added (INT32_MAX while the block
  // leaves them out).
  std::int32_t complete_from_[chain_count - 1] = {INT32_MIN, INT32_MIN};
  std::int64_t block_searches_ = 0;  // the searches that walked, in this block
  std::int64_t five_answers_ = 0;    // the block's answers of 5 to 7 bytes

  // Calls `use` with the block's chain set as the value of its argument's type, so that each
  // set has its own code.
  template <typename Use>
  void with_linked(Use&& use) const {
    if (linked_ == only_3_byte) {
      use(std::integral_constant<ChainSet, only_3_byte>{});
    } else if (linked_ == without_5_byte) {
      use(std::integral_constant<ChainSet, without_5_byte>{});
    } else {
      use(std::integral_constant<ChainSet, every_chain>{});
    }
  }

  // Ranks, once the block has them.
  bool ranked_ = false;
  KeyRanks ranks_;
  LiveRanks live_;
};

// What the encoder asks of the index for each token, inlined into its loop: as calls of their
// own, they saved and restored registers on every token. Their rare paths (ranks) stay calls.

// Adds positions ahead of the searches until `position` is on the chains, a batch at a time,
// within the block's keys.
VORL_ALWAYS_INLINE void WindowIndex::add_ahead(std::int32_t position) {
  assert(position < end_);
  while (added_end_ <= position) {
    HashChains chains = chains_;
    const std::int32_t from = added_end_;
    const std::int32_t to = from + std::min(batch_, end_ - from);  // end_ may be near INT32_MAX
    with_linked([&](auto set) { chains.add_range<decltype(set)::value>(from, to); });
    added_end_ = to;
  }
}

VORL_ALWAYS_INLINE std::int32_t WindowIndex::skip_unmatched(std::int32_t position,
                                                            std::int32_t end) {
  if (ranked_) return position;
  std::int32_t p = position;
  while (p < end) {
    add_ahead(p);
    const std::int32_t added = std::min(end, added_end_);
    const HashChains chains = chains_;
    for (; p < added; ++p) {
      Stamp heads[chain_count];
      chains.heads_before<only_3_byte>(p, heads);
      if (!chains.none_alike(p, heads)) return p;
    }
  }
  return p;
}

VORL_ALWAYS_INLINE void WindowIndex::retire(std::int32_t leaving) {
  if (!ranked_ || leaving < first_) return;  // the chains end at the window by position
  const std::int32_t rank = rank_at(leaving);
  if (live_.latest(rank) == leaving) live_.erase(rank);
}

VORL_ALWAYS_INLINE void WindowIndex::add_covered(std::int32_t first, std::int32_t end,
                                                 std::int32_t distance) {
  if (!ranked_) return;
  // A reference that overlaps its own bytes (runs: distance 1) repeats at its distance: a key
  // equal to the one `distance` further on is skipped. The last `distance` keys are always added.
  // Up to `end` - `distance` every byte equals the one `distance` on, as the reference copied
  // it; a key is equal to the one `distance` on unless it reaches the first byte after that
  // which is not.
  std::int32_t p = first;
  const std::int32_t repeating_end = end - distance;
  if (repeating_end > first) {
    // The keys reach 17 bytes past `repeating_end`.
    const std::int32_t differs = first_unlike(repeating_end, distance);
    const std::int32_t skipped_end = std::min(repeating_end, differs - (longest_match - 1));
    for (; p < skipped_end; ++p) retire(p - window_size);
  }
  for (; p < end; ++p) add_ranked(p);
}

// Walks the keys whose first 8 bytes hash like the lookahead's, most recent first, so that
// the first time a key is met is its latest occurrence. If some share 8 bytes, they alone
// can be the answer; otherwise the same with 5 bytes, then 3. A longer prefix's chain that may
// lack positions of the window is left out: the 3-byte chain has them. Gives up (false) once
// the block's walks have cost more than a few steps per position. Inlined in its one caller, so
// that a search saves and restores no registers of its own.
VORL_ALWAYS_INLINE bool WindowIndex::search_chain(std::int32_t position, const Stamp* heads,
                                                  Match& match) {
  const HashChains chains = chains_;
  const unsigned char* key = key_at(position);
  const Stamp oldest = chains.stamp_of(position) - window_size;
  const std::int64_t allowance = 4 * std::int64_t{position - block_start_} + chain_credit_;
  using Walk = HashChains::Walk;
  ++block_searches_;
  const bool walk_8_byte = holds_window(0, position);
  Walk walk = Walk::nothing;
  if (walk_8_byte) {
    walk = chains.walk<1>(0, heads[0], key, oldest, allowance, chain_steps_, match);
  }
  // Once the 8-byte chain has no answer, no key shares 8 bytes, and the first word of the keys
  // tells every step of the shorter prefixes' walks apart.
  for (int chain = 1; chain < chain_count && walk == Walk::nothing; ++chain) {
    if (!holds_window(chain, position)) continue;
    walk = walk_8_byte
               ? chains.walk<0>(chain, heads[chain], key, oldest, allowance, chain_steps_, match)
               : chains.walk<0, true>(chain, heads[chain], key, oldest, allowance, chain_steps_,
                                      match);
  }
  if (walk == Walk::nothing) {
    match = {};
  } else if (match.length >= chain_prefix[1] && match.length < chain_prefix[0]) {
    ++five_answers_;
  }
  return walk != Walk::gave_up;
}

VORL_ALWAYS_INLINE Match WindowIndex::find_match(std::int32_t position) {
  if (!ranked_) {
    add_ahead(position);
    const HashChains chains = chains_;
    Stamp heads[chain_count];
    with_linked([&](auto set) { chains.heads_before<decltype(set)::value>(position, heads); });
    if (chains.none_alike(position, heads)) return {};
    Match match;
    if (search_chain(position, heads, match)) return match;
    rank_block(position);
  }
  return search_ranks(position);
}

}  // namespace vorl
