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
// - The walks of a block may take four steps per position searched and a credit: past it the
//   block ranks its keys (sparse data and long zero runs), and the block after a ranked one
//   starts with a small credit, as it most often needs ranks too.
// - A reference's positions whose whole key recurs before the next search are never an answer
//   (a later occurrence is the latest) and are not added (add_covered): most positions of runs
//   and periodic data.
// - After a literal, the positions that nothing in the window shares three bytes with are
//   added without a search each (add_unmatched).
// - The insert of a searched position, which comes right after its search, links it with the
//   chain heads the search read; and the search of the position where add_unmatched stops
//   takes the heads that add_unmatched read there, and that it is not none_alike.
// - References one after another at one distance d, each of whose keys equals the one d before
//   (periodic data), leave their positions off the chains: a run. Every key of the run stands
//   on the chains at the d positions just before it, its stand-ins, so the chains still hold
//   every key of the window; a key found at a stand-in occurs again every d positions as far as
//   the run reaches, and its latest occurrence is the last of those from any stand-in with that
//   key. When a stand-in would leave the window, or the run ends, only the run's last d
//   positions go on the chains: each of the others is followed, d on, by the same key.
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

  /// Adds the key of `position`, the next position in order, and retires that of
  /// `position` - 4096.
  void add_position(std::int32_t position);

  /// Adds the positions `first` to `end` - 1 that a reference of `distance` covers, in order.
  /// A position whose whole key occurs again before `end` (where the next search is) can never
  /// be an answer, since a later occurrence is the latest: it is only counted, and the key
  /// leaving the window retired. In runs and periodic data that is most positions.
  void add_covered(std::int32_t first, std::int32_t end, std::int32_t distance);

  /// Adds the positions from `position` on, up to `end`, while nothing in the window shares the
  /// first three bytes of a position's key, so that each is a literal; returns the first position
  /// that may have a match, not added. While the block searches by ranks, adds none.
  std::int32_t add_unmatched(std::int32_t position, std::int32_t end);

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

  // Whether references at `distance` may make a run. At a longer distance one would have to put
  // most of its positions on the chains anyway, as its stand-ins leave the window soon after it
  // starts; at a shorter one, the positions a reference adds are already few: those of the
  // distance's last keys, one of them linked with the heads its search read.
  static bool may_run(std::int32_t distance) {
    constexpr std::int32_t shortest = 3, longest = window_size / 2;
    return static_cast<std::uint32_t>(distance - shortest) <=
           static_cast<std::uint32_t>(longest - shortest);
  }

  const unsigned char* key_at(std::int32_t position) const { return text_ + (position - first_); }
  bool search_chain(std::int32_t position, const Stamp* heads, Match& match);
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
  bool join_run(std::int32_t first, std::int32_t end, std::int32_t distance);
  void end_run();
  Match latest_in_run(Match match, std::int32_t position) const;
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
  // position (modulo the window) the previous one with the same hash. An equal key is the first
  // one on the longest prefix's chain that shares all 18 bytes.
  std::unique_ptr<ChainTables> tables_;
  HashChains chains_;
  std::int64_t chain_steps_ = 0;   // in this block
  std::int64_t chain_credit_ = 0;  // the steps it may take beyond four per position searched
  std::int32_t chained_from_ = 0;  // once ranked, only positions from here on enter the chains
  // The chain heads read last, by a search or where add_unmatched stopped, and their position
  // (INT32_MIN where they may be out of date): the search of that position, unless it has been
  // searched, and its insert, the next one the index takes, use them rather than reading them
  // again.
  std::int32_t searched_ = INT32_MIN;
  std::size_t searched_slots_[chain_count] = {};
  Stamp searched_heads_[chain_count] = {};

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

  // The run: positions from `run_from_` up to `run_end_`, the next one the index takes, each
  // with the key of the position `run_distance_` before it (0: no run).
  std::int32_t run_distance_ = 0;
  std::int32_t run_from_ = 0;
  std::int32_t run_end_ = 0;
  // The distance of the references the index took last, one after another, and what they
  // covered.
  std::int32_t last_distance_ = 0;
  std::int32_t covered_at_distance_ = 0;
};

// What the encoder asks of the index for each token, inlined into its loop: as calls of their
// own, the search and the inserts after it saved and restored registers on every token. Their
// rare paths (runs, ranks) stay calls.

VORL_ALWAYS_INLINE std::int32_t WindowIndex::add_unmatched(std::int32_t position,
                                                           std::int32_t end) {
  if (ranked_) return position;
  assert(run_distance_ == 0);  // a literal's position, added before, ended it
  HashChains chains = chains_;
  std::int32_t added_end = position;
  with_linked([&](auto set) {
    added_end = chains.add_while_none_alike<decltype(set)::value>(position, end, searched_slots_,
                                                                  searched_heads_);
  });
  // Where it stopped before `end`, the next search is, and something there is alike.
  searched_ = added_end < end ? added_end : INT32_MIN;
  return added_end;
}

VORL_ALWAYS_INLINE void WindowIndex::retire(std::int32_t leaving) {
  if (!ranked_ || leaving < first_) return;  // the chains end at the window by position
  const std::int32_t rank = rank_at(leaving);
  if (live_.latest(rank) == leaving) live_.erase(rank);
}

VORL_ALWAYS_INLINE void WindowIndex::add_covered(std::int32_t first, std::int32_t end,
                                                 std::int32_t distance) {
  // What the references right before it at its distance covered.
  const std::int32_t covered_before = distance == last_distance_ ? covered_at_distance_ : 0;
  last_distance_ = distance;
  covered_at_distance_ = covered_before + (end - first);
  if ((run_distance_ != 0 || (covered_before >= distance && may_run(distance))) &&
      join_run(first, end, distance)) {
    return;
  }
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
  if (!ranked_) {
    HashChains chains = chains_;
    with_linked([&](auto set) {
      if (p == searched_) chains.link<decltype(set)::value>(p++, searched_slots_, searched_heads_);
      chains.add_range<decltype(set)::value>(p, end);
    });
  } else {
    for (; p < end; ++p) add_position(p);
  }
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
    const HashChains chains = chains_;
    std::size_t* const slots = searched_slots_;
    Stamp* const heads = searched_heads_;
    if (position != searched_) {
      // All three heads at once, so that a search does not wait for each in turn.
      with_linked(
          [&](auto set) { chains.read_heads<decltype(set)::value>(position, slots, heads); });
      searched_ = position;
      if (chains.none_alike(position, heads)) return {};
    }
    Match match;
    if (search_chain(position, heads, match)) {
      return run_distance_ != 0 ? latest_in_run(match, position) : match;
    }
    if (run_distance_ != 0) end_run();
    rank_block(position);
  }
  return search_ranks(position);
}

}  // namespace vorl
