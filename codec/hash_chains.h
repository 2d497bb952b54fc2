// hash_chains.h - the match finder's hash chains over the last 4096 stream positions
//
// Algorithm: every position is put at the head of up to three chains, one for each prefix of
// its key (the 18 bytes from it): the positions whose first 8, 5 or 3 bytes hash alike, most
// recent first. Every position goes on the 3-byte chain; the match finder says which of the
// longer ones (ChainSet). A search walks the longest prefix's chain that holds a key sharing
// that prefix with the lookahead, and keeps the nearest key above and the nearest below it in
// the keys' order: the answer the window's ordered map would give (window_index.h says which).
//
// Optimisations, each measured on textures:
// - Positions are kept as stamps, the position plus a base of the call's own, so that the
//   tables outlive a call unfilled: every base lies more than a window beyond the stamps of
//   the calls before it, and whatever those left is older than any window of this one.
// - A chain's links sit in a ring of 8192 slots, reached by the stamp modulo 8192: room for the
//   window and for the positions added ahead of the searches. No link is ever cleared, since a
//   walk stops at the window's edge.
// - The head tables have 2^15 entries a chain, whatever the input's size: they are filled once
//   a thread, and fewer entries put strangers on the chains of even a 1 KiB input.
// - An insert reads its three heads before it writes any, so that their misses wait together.
// - A position's links are the heads its chains had right before it, all a search there needs
//   to start its walks, however far the chains have grown since. That of the 3-byte chain, and
//   where it starts otherwise the one link behind it, tells a search that nothing in the window
//   starts as the lookahead does (none_alike), as in noise, where most positions are literals
//   and a head is often another key of the same hash.
// - A walk decides a step on one word of the keys, with masks rather than branches, and
//   compares whole keys only for a word equal to the lookahead's or to the nearest one's.
// - The value form (a HashChains copied into a local) keeps the tables' addresses in
//   registers across a run of inserts: stores through the tables cannot alias it.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/bits.h"
#include "codec/format.h"
#include "codec/match_key.h"

namespace vorl {

/// A position as the chains hold it: the position plus the call's base.
using Stamp = std::int32_t;
/// What a slot never filled holds, and a walk's "no key found yet": older than every stamp of
/// every window.
constexpr Stamp no_stamp = INT32_MIN / 2;

struct Match {
  std::int32_t length = 0;    ///< 0 or 3..18
  std::int32_t position = 0;  ///< latest position of the key that gave the length; 0 if none
};

inline bool operator==(const Match& a, const Match& b) {
  return a.length == b.length && a.position == b.position;
}

// The chains link positions whose first 8, 5 or 3 bytes hash alike.
constexpr int chain_count = 3;
constexpr std::int32_t chain_prefix[chain_count] = {8, 5, 3};
static_assert(chain_prefix[chain_count - 1] == shortest_match,
              "every key that can give a match must be on the last chain");
static_assert(chain_prefix[0] <= 8, "every prefix is hashed from one word");

/// The chains a position goes on: bit k for chain k. The 3-byte chain is in every set, as it
/// holds every key that can give a match; the longer ones only shorten walks.
using ChainSet = unsigned;
constexpr ChainSet every_chain = 0b111;
constexpr ChainSet without_5_byte = 0b101;
constexpr ChainSet only_3_byte = 0b100;
constexpr bool has_chain(ChainSet set, int chain) { return (set >> chain & 1) != 0; }

/// The tables of the chains, which outlive a call: the last ones of a thread are taken over by
/// the next call on it.
class ChainTables {
 public:
  /// The thread's spare tables, or new ones where another call on this thread holds them (a
  /// pack called from a progress hook).
  static std::unique_ptr<ChainTables> take();
  /// Keeps `tables` for the thread's next call, unless it has spare ones already.
  static void give_back(std::unique_ptr<ChainTables> tables);

  std::vector<Stamp> heads;
  std::vector<Stamp> links;
  std::int64_t next_base = 0;          // the base of the next call
  std::int64_t stamps_end = no_stamp;  // above every stamp the tables hold
};

/// The chains of one call, as a value: the tables' addresses and what a stamp and a key are
/// reckoned from. Copy it into a local for a run of inserts or a search.
class HashChains {
 public:
  enum class Walk { answered, nothing, gave_up };

  HashChains() = default;
  /// The chains of a call over `size` bytes, in `tables`, which it sizes and gives a base.
  HashChains(ChainTables& tables, std::int32_t size);

  /// Where the keys are: the key of position `first` at `text`.
  void read_keys_from(const unsigned char* text, std::int32_t first) {
    text_ = text;
    first_ = first;
    first_stamp_ = stamp_of(first);
  }

  Stamp stamp_of(std::int32_t position) const { return position + base_; }
  std::int32_t position_of(Stamp stamp) const { return stamp - base_; }

  /// The heads that the chains of `set` had right before `position` went on them, as the
  /// position's links hold them, each in its chain's place in `heads_now`. Positions added
  /// after it do not change them.
  template <ChainSet set>
  void heads_before(std::int32_t position, Stamp* heads_now) const {
    const Stamp* const position_links = links_ + link_slot(stamp_of(position));
    for (int chain = 0; chain < chain_count; ++chain) {
      if (has_chain(set, chain)) heads_now[chain] = position_links[chain_offset(chain)];
    }
  }

  /// True when nothing in the window before `position` starts with its key's three bytes: the
  /// head of its 3-byte chain before it is out of the window, or it is the chain's only position
  /// in the window and starts otherwise (another three bytes of the same hash, as in noise).
  bool none_alike(std::int32_t position, const Stamp* heads_now) const {
    const Stamp oldest = stamp_of(position) - window_size;
    const Stamp head = heads_now[chain_count - 1];
    if (head < oldest) return true;
    const std::uint64_t difference =
        load_be64(text_ + (position - first_)) ^ load_be64(key_of(head));
    if (difference >> (64 - 8 * shortest_match) == 0) return false;
    return previous(chain_count - 1, head) < oldest;
  }

  // Each way of adding positions puts them on the chains of `set`.

  /// Adds the positions `first` to `end` - 1, in order, the key and the stamp stepped along.
  template <ChainSet set>
  void add_range(std::int32_t first, std::int32_t end) {
    const unsigned char* key = text_ + (first - first_);
    for (Stamp stamp = stamp_of(first); stamp < stamp_of(end); ++stamp, ++key) {
      std::size_t slots[chain_count];
      Stamp heads_now[chain_count];
      read_heads_of<set>(key, slots, heads_now);
      link_stamp<set>(stamp, slots, heads_now);
    }
  }

  /// The position before `stamp` on its chain `chain`, as a stamp.
  Stamp previous(int chain, Stamp stamp) const {
    return links_[chain_offset(chain) + link_slot(stamp)];
  }

  /// Walks `chain` from `head` down to `oldest` for the nearest keys to `key` above and below
  /// it, deciding each step on its first big-endian word (`word` 0) or its second (1, where
  /// only keys sharing the first word count). Unless `any_share`, no key of the window shares 8
  /// bytes with `key`. `steps` counts the block's steps; past `allowance` the walk gives up.
  template <int word, bool any_share = false>
  Walk walk(int chain, Stamp head, const unsigned char* key, Stamp oldest, std::int64_t allowance,
            std::int64_t& steps, Match& match) const;

 private:
  static constexpr int hash_bits = 15;

  // Twice the window: positions are added up to a window ahead of the searches, and the links
  // of every position in a search's window must still be its own.
  static constexpr std::size_t link_ring = 2 * window_size;

  static std::size_t link_slot(Stamp stamp) {
    return static_cast<std::uint32_t>(stamp) % link_ring;
  }
  static std::size_t chain_offset(int chain) { return static_cast<std::size_t>(chain) * link_ring; }
  std::size_t head_slot(const unsigned char* p, int chain) const {
    const std::uint64_t word = load_le64(p);  // its low bytes the key's first ones
    const int bytes = chain_prefix[chain];
    const std::uint64_t value = bytes >= 8 ? word : word & ((std::uint64_t{1} << (8 * bytes)) - 1);
    const auto hash = static_cast<std::size_t>((value * 0xC2B2AE3D27D4EB4Fu) >> (64 - hash_bits));
    return (std::size_t{static_cast<unsigned>(chain)} << hash_bits) + hash;
  }
  const unsigned char* key_of(Stamp stamp) const { return text_ + (stamp - first_stamp_); }
  template <ChainSet set>
  void read_heads_of(const unsigned char* key, std::size_t* slots, Stamp* heads_now) const {
    for (int chain = 0; chain < chain_count; ++chain) {
      if (has_chain(set, chain)) slots[chain] = head_slot(key, chain);
    }
    for (int chain = 0; chain < chain_count; ++chain) {
      if (has_chain(set, chain)) heads_now[chain] = heads_[slots[chain]];
    }
  }
  template <ChainSet set>
  void link_stamp(Stamp stamp, const std::size_t* slots, const Stamp* heads_now) {
    Stamp* const position_links = links_ + link_slot(stamp);
    for (int chain = 0; chain < chain_count; ++chain) {
      if (!has_chain(set, chain)) continue;
      position_links[chain_offset(chain)] = heads_now[chain];
      heads_[slots[chain]] = stamp;
    }
  }

  const unsigned char* text_ = nullptr;
  std::int32_t first_ = 0;
  Stamp first_stamp_ = 0;  // the stamp of `first_`
  std::int32_t base_ = 0;
  Stamp* heads_ = nullptr;
  Stamp* links_ = nullptr;
};

// Above the lookahead, the more a key shares with it the nearer it is, and on a tie the lesser
// key is nearer: the neighbour above is the least key above, and the one below the greatest
// below. A key with another prefix of the same hash shares fewer bytes than every key that
// shares the prefix, so it lies beyond them all and wins only where none lies on its side; it
// is told apart by its count at the end. So a step is a compare of words and a few moves on
// the result, without a branch on the data, unless the word is the lookahead's or the one of
// the nearest key so far, where the whole keys decide.
template <int word, bool any_share>
VORL_ALWAYS_INLINE HashChains::Walk HashChains::walk(int chain, Stamp head,
                                                     const unsigned char* key, Stamp oldest,
                                                     std::int64_t allowance, std::int64_t& steps,
                                                     Match& match) const {
  const Stamp* links = links_ + chain_offset(chain);
  const std::uint64_t first_word = load_be64(key);
  const std::uint64_t mine = load_be64(key + word * key_high_bytes);
  // The nearest words so far, as their distances from the lookahead's word, up and down: as
  // unsigned differences, a word below the lookahead's lies further up than every word above it,
  // so one compare a side tells whether a key is nearer there. Until a key is found on a side,
  // the distance there is the one to the extreme word, which a key equal to it takes the slow
  // way.
  std::uint64_t gap_above = ~std::uint64_t{0} - mine, gap_below = mine;
  Stamp above_at = no_stamp, below_at = no_stamp;
  std::int64_t taken = steps;
  for (Stamp p = head; p >= oldest; p = links[link_slot(p)]) {
    if (++taken > allowance) {
      steps = taken;
      return Walk::gave_up;
    }
    const unsigned char* other = key_of(p);
    if (word == 1 && load_be64(other) != first_word) continue;  // shares fewer than 8 bytes
    const std::uint64_t theirs = load_be64(other + word * key_high_bytes);
    const std::uint64_t over = theirs - mine, under = mine - theirs;
    // Unless keys may share 8 bytes, no word of theirs is the lookahead's.
    const bool mine_too = (word == 1 || any_share) && over == 0;
    if (mine_too | (over == gap_above) | (under == gap_below)) {
      const int versus = compare_keys(other, key);
      if (versus == 0) {
        steps = taken;
        match = {longest_match, position_of(p)};
        return Walk::answered;
      }
      if (versus > 0) {
        if (above_at == no_stamp || compare_keys(other, key_of(above_at)) < 0) {
          gap_above = over, above_at = p;
        }
      } else if (below_at == no_stamp || compare_keys(other, key_of(below_at)) > 0) {
        gap_below = under, below_at = p;
      }
      continue;
    }
    // The moves are a minimum and masks: as conditional expressions, the compiler made some of
    // them a branch on which side the key lies, which the data decides at random. The minimum
    // keeps a step's wait for the last one's distance short.
    const std::uint64_t take_above = 0 - std::uint64_t{over < gap_above};
    const std::uint64_t take_below = 0 - std::uint64_t{under < gap_below};
    gap_above = std::min(gap_above, over);
    gap_below = std::min(gap_below, under);
    above_at ^= (above_at ^ p) & static_cast<Stamp>(take_above);
    below_at ^= (below_at ^ p) & static_cast<Stamp>(take_below);
  }
  const std::uint64_t above = mine + gap_above, below = mine - gap_below;
  steps = taken;
  const std::int32_t least = chain_prefix[chain];
  std::int32_t up, down;
  if (word == 0 && !any_share) {
    // Nothing shares 8 bytes, so the nearest keys' first words tell how many they share.
    assert((above_at == no_stamp || above != mine) && (below_at == no_stamp || below != mine));
    up = above_at != no_stamp ? leading_equal_bytes((above ^ mine) | 1) : 0;
    down = below_at != no_stamp ? leading_equal_bytes((below ^ mine) | 1) : 0;
  } else {
    up = above_at != no_stamp ? shared_bytes(key_of(above_at), key) : 0;
    down = below_at != no_stamp ? shared_bytes(key_of(below_at), key) : 0;
  }
  if (up < least) up = 0;
  if (down < least) down = 0;
  if (up == 0 && down == 0) return Walk::nothing;
  match = down > up ? Match{down, position_of(below_at)} : Match{up, position_of(above_at)};
  return Walk::answered;
}

}  // namespace vorl
