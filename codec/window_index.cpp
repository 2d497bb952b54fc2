// window_index.cpp - the match finder: hash chains, with ranked keys where chains grow long
#include "codec/window_index.h"

#include <algorithm>
#include <cassert>

#include "codec/bits.h"
#include "codec/format.h"
#include "codec/match_key.h"

namespace vorl {
namespace {

// The head tables follow the input: a small input gets small tables, which cost little to fill,
// and from about 8 KiB on every input gets the largest, whose chains hold the fewest strangers.
constexpr int most_hash_bits = 15;
constexpr int least_hash_bits = 8;
constexpr std::int32_t none = INT32_MIN / 2;  // older than any position

// The chains link positions whose first 8, 5 or 3 bytes hash alike.
constexpr int chain_count = 3;
constexpr std::int32_t chain_prefix[chain_count] = {8, 5, 3};

static_assert(chain_prefix[chain_count - 1] == shortest_match,
              "every key that can give a match must be on the last chain");

std::uint64_t low_bytes(std::uint64_t word, int count) {
  return count >= 8 ? word : word & ((std::uint64_t{1} << (8 * count)) - 1);
}

// Every prefix is hashed from one word.
static_assert(chain_prefix[0] <= 8, "a prefix fits a word");

std::size_t link_slot(std::int32_t position) {
  return static_cast<std::uint32_t>(position) % window_size;
}

int hash_bits_for(std::int32_t size) {
  const auto positions = static_cast<std::uint64_t>(size) + longest_match;
  return std::min(most_hash_bits, std::max(least_hash_bits, highest_bit(positions) + 2));
}

}  // namespace

std::size_t WindowIndex::ChainView::head_slot(const unsigned char* p, int chain) const {
  const std::uint64_t value = low_bytes(load64(p), chain_prefix[chain]);
  const auto hash = static_cast<std::size_t>((value * 0xC2B2AE3D27D4EB4Fu) >> (64 - hash_bits));
  return (std::size_t{static_cast<unsigned>(chain)} << hash_bits) + hash;
}

std::unique_ptr<WindowIndex::Chains>& WindowIndex::spare_chains() {
  thread_local std::unique_ptr<Chains> spare;
  return spare;
}

WindowIndex::WindowIndex(std::int32_t size)
    : hash_bits_(hash_bits_for(size)), chains_(std::move(spare_chains())) {
  if (chains_ == nullptr) chains_.reset(new Chains);
  Chains& chains = *chains_;
  // A call adds positions from -18 (the zero history) to below its size plus a key (a last
  // reference may run past the end), so its stamps lie below its base plus that. The first
  // window of the next call starts at its base less the window: its base lies a window beyond
  // this call's stamps, rounded up to a multiple of the window, so that a stamp's link slot is
  // its position's. Where a call's stamps would not fit, the tables are filled afresh.
  if (chains.next_base + size + longest_match > INT32_MAX) {
    std::fill(chains.heads.begin(), chains.heads.end(), none);
    std::fill(chains.links.begin(), chains.links.end(), none);
    chains.next_base = 0;
  }
  base_ = static_cast<std::int32_t>(chains.next_base);
  const std::int64_t beyond = std::int64_t{base_} + size + longest_match + window_size;
  chains.next_base = (beyond + window_size - 1) / window_size * window_size;
  const std::size_t heads = std::size_t{chain_count} << hash_bits_;
  if (chains.heads.size() < heads) chains.heads.resize(heads, none);
  chains.links.resize(std::size_t{chain_count} * window_size, none);
  chain_heads_ = chains.heads.data();
  chain_links_ = chains.links.data();
}

WindowIndex::~WindowIndex() {
  if (spare_chains() == nullptr) spare_chains() = std::move(chains_);
}

WindowIndex::Block WindowIndex::block_at(std::int32_t start, std::int32_t size) {
  assert(start >= 0 && start < size);
  Block block;
  block.first = std::max(start - window_size, -longest_match);
  block.searched_end = start + std::min(search_block, size - start);
  // The last token may run 17 positions past the searches, and its key 17 bytes further.
  block.end = block.searched_end + longest_match;
  block.bytes_end = std::int64_t{block.end} + longest_match - 1;
  return block;
}

std::int32_t WindowIndex::start_block(std::int32_t start, std::int32_t size, PlainWindow& plain) {
  const Block block = block_at(start, size);
  plain.slide(block.first, block.bytes_end);
  text_ = plain.at(block.first);
  first_ = block.first;
  end_ = block.end;
  block_start_ = start;
  chained_from_ = block.searched_end - window_size;
  chain_steps_ = 0;
  // After a block that needed ranks, the next most often needs them too (sparse data walks
  // thousands of positions before its walks outrun a full credit): it gets a small one.
  chain_credit_ = ranked_ ? window_size / 4 : 4 * window_size;
  ranked_ = false;
  if (start == 0) {  // the zero history: positions -18 to -1
    for (std::int32_t p = -longest_match; p < 0; ++p) add_position(p);
  }
  return block.searched_end;
}

void WindowIndex::rank_block(std::int32_t live_end) {
  ranks_.rank(text_, end_ - first_);
  live_.reset(ranks_.count());
  for (std::int32_t p = std::max(first_, live_end - window_size); p < live_end; ++p) {
    live_.insert(rank_at(p), p);
  }
  ranked_ = true;
}

void WindowIndex::add_position(std::int32_t position) {
  if (!ranked_) {
    chain_view().add(position);
    return;
  }
  // A ranked block searches no chain; the next block's chains start at its window, which holds
  // no position before `chained_from_`. A chain walk never reaches the positions left out: it
  // follows links to ever older positions, and the one before them is out of the window too.
  if (position >= chained_from_) chain_view().add(position);
  live_.insert(rank_at(position), position);
  retire(position - window_size);
}

// Every head is read before any is written, so that the reads, which often miss the cache,
// wait together.
inline void WindowIndex::ChainView::read_heads(std::int32_t position, std::size_t* slots,
                                               std::int32_t* heads_now) const {
  const unsigned char* key = text + (position - first);
  for (int chain = 0; chain < chain_count; ++chain) slots[chain] = head_slot(key, chain);
  for (int chain = 0; chain < chain_count; ++chain) heads_now[chain] = heads[slots[chain]];
}

// Most often in data that does not repeat: nothing in the window starts with the three bytes of
// the key at `position`, which the head of the shortest prefix's chain tells at once.
inline bool WindowIndex::ChainView::none_alike(std::int32_t position,
                                               const std::int32_t* heads_now) const {
  return heads_now[chain_count - 1] < position + base - window_size;
}

// Puts `position` at the head of its chains, whose slots and current heads are given.
inline void WindowIndex::ChainView::link(std::int32_t position, const std::size_t* slots,
                                         const std::int32_t* heads_now) const {
  std::int32_t* const position_links = links + link_slot(position);
  const std::int32_t value = position + base;
  for (int chain = 0; chain < chain_count; ++chain) {
    position_links[static_cast<std::size_t>(chain) * window_size] = heads_now[chain];
    heads[slots[chain]] = value;
  }
}

inline void WindowIndex::ChainView::add(std::int32_t position) const {
  std::size_t slots[chain_count];
  std::int32_t heads_now[chain_count];
  read_heads(position, slots, heads_now);
  link(position, slots, heads_now);
}

std::int32_t WindowIndex::add_unmatched(std::int32_t position, std::int32_t end) {
  if (ranked_) return position;
  const ChainView chains = chain_view();
  for (; position < end; ++position) {
    std::size_t slots[chain_count];
    std::int32_t heads[chain_count];
    chains.read_heads(position, slots, heads);
    if (!chains.none_alike(position, heads)) break;
    chains.link(position, slots, heads);
  }
  return position;
}

void WindowIndex::retire(std::int32_t leaving) {
  if (!ranked_ || leaving < first_) return;  // the chains end at the window by position
  const std::int32_t rank = rank_at(leaving);
  if (live_.latest(rank) == leaving) live_.erase(rank);
}

void WindowIndex::add_covered(std::int32_t first, std::int32_t end, std::int32_t distance) {
  // A reference that overlaps its own bytes (runs: distance 1) repeats at its distance: a key
  // equal to the one `distance` further on is skipped. The last `distance` keys are always added.
  // Up to `end` - `distance` every byte equals the one `distance` on, as the reference copied
  // it; a key is equal to the one `distance` on unless it reaches the first byte after that
  // which is not.
  std::int32_t p = first;
  const std::int32_t repeating_end = end - distance;
  if (repeating_end > first) {
    // The keys reach 17 bytes past `repeating_end`: three words, the last one overlapping.
    std::int32_t differs = repeating_end + longest_match - 1;
    for (const std::int32_t offset : {0, key_high_bytes, longest_match - 1 - key_low_bytes}) {
      const std::int32_t at = repeating_end + offset;
      const std::uint64_t difference = load_be64(key_at(at)) ^ load_be64(key_at(at + distance));
      if (difference != 0) {
        differs = at + leading_equal_bytes(difference);
        break;
      }
    }
    const std::int32_t skipped_end = std::min(repeating_end, differs - (longest_match - 1));
    for (; p < skipped_end; ++p) retire(p - window_size);
  }
  if (!ranked_) {
    const ChainView chains = chain_view();
    for (; p < end; ++p) chains.add(p);
  } else {
    for (; p < end; ++p) add_position(p);
  }
}

// One chain's walk, deciding each step on one big-endian word of the keys: the first (`word`
// 0), or the second (1), where only keys that share the first word count.
//
// Above the lookahead, the more a key shares with it the nearer it is, and on a tie the lesser
// key is nearer: the neighbour above is the least key above, and the one below the greatest
// below. A key with another prefix of the same hash shares fewer bytes than every key that
// shares the prefix, so it lies beyond them all and wins only where none lies on its side; it
// is told apart by its count at the end. So a step is a compare of words and a few moves on
// the result, without a branch on the data, unless the word is the lookahead's or the one of
// the nearest key so far, where the whole keys decide.
template <int word>
VORL_ALWAYS_INLINE WindowIndex::Walk WindowIndex::walk_chain(int chain, std::int32_t head,
                                                             const unsigned char* key,
                                                             std::int32_t oldest,
                                                             std::int64_t allowance, Match& match) {
  const std::int32_t* links = chain_links_ + static_cast<std::size_t>(chain) * window_size;
  // The key of stamp p lies at text_ + (p - first_stamp).
  const std::int64_t first_stamp = std::int64_t{first_} + base_;
  const auto key_of = [&](std::int32_t p) { return text_ + (p - first_stamp); };
  const std::uint64_t first_word = load_be64(key);
  const std::uint64_t mine = load_be64(key + word * key_high_bytes);
  // Until a key is found on a side, the word there is the extreme one, which a key equal to it
  // takes the slow way.
  std::uint64_t above = ~std::uint64_t{0}, below = 0;
  std::int32_t above_at = none, below_at = none;
  std::int64_t steps = chain_steps_;
  for (std::int32_t p = head; p >= oldest; p = links[link_slot(p)]) {
    if (++steps > allowance) {
      chain_steps_ = steps;
      return Walk::gave_up;
    }
    const unsigned char* other = key_of(p);
    if (word == 1 && load_be64(other) != first_word) continue;  // shares fewer than 8 bytes
    const std::uint64_t theirs = load_be64(other + word * key_high_bytes);
    if ((theirs == mine) | (theirs == above) | (theirs == below)) {
      const int versus = compare_keys(other, key);
      if (versus == 0) {
        chain_steps_ = steps;
        match = {longest_match, position_of(p)};
        return Walk::answered;
      }
      if (versus > 0) {
        if (above_at == none || compare_keys(other, key_of(above_at)) < 0) {
          above = theirs, above_at = p;
        }
      } else if (below_at == none || compare_keys(other, key_of(below_at)) > 0) {
        below = theirs, below_at = p;
      }
      continue;
    }
    // The word stands on the side it is not on as the one word never taken there (all ones
    // above, zero below), and the moves are masks: as conditional expressions, the compiler
    // made some of them a branch on which side the key lies, which the data decides at random.
    const std::uint64_t side = 0 - std::uint64_t{theirs > mine};  // all ones above
    const std::uint64_t take_above = 0 - std::uint64_t{(theirs | ~side) < above};
    const std::uint64_t take_below = 0 - std::uint64_t{(theirs & ~side) > below};
    above ^= (above ^ theirs) & take_above;
    below ^= (below ^ theirs) & take_below;
    above_at ^= (above_at ^ p) & static_cast<std::int32_t>(take_above);
    below_at ^= (below_at ^ p) & static_cast<std::int32_t>(take_below);
  }
  chain_steps_ = steps;
  const std::int32_t least = chain_prefix[chain];
  std::int32_t up = above_at != none ? shared_bytes(key_of(above_at), key) : 0;
  std::int32_t down = below_at != none ? shared_bytes(key_of(below_at), key) : 0;
  if (up < least) up = 0;
  if (down < least) down = 0;
  if (up == 0 && down == 0) return Walk::nothing;
  match = down > up ? Match{down, position_of(below_at)} : Match{up, position_of(above_at)};
  return Walk::answered;
}

// Walks the keys whose first 8 bytes hash like the lookahead's, most recent first, so that
// the first time a key is met is its latest occurrence. If some share 8 bytes, they alone
// can be the answer; otherwise the same with 5 bytes, then 3. Gives up (false) once the block's
// walks have cost more than a few steps per position.
bool WindowIndex::search_chain(std::int32_t position, const std::int32_t* heads, Match& match) {
  const unsigned char* key = key_at(position);
  const std::int32_t oldest = stamp(position) - window_size;
  const std::int64_t allowance = 4 * std::int64_t{position - block_start_} + chain_credit_;
  for (int chain = 0; chain < chain_count; ++chain) {
    // Where no key shares 8 bytes, the first word of the keys tells every step of the shorter
    // prefixes' walks apart.
    const Walk walk = chain == 0
                          ? walk_chain<1>(chain, heads[chain], key, oldest, allowance, match)
                          : walk_chain<0>(chain, heads[chain], key, oldest, allowance, match);
    if (walk != Walk::nothing) return walk == Walk::answered;
  }
  match = {};
  return true;
}

Match WindowIndex::find_match(std::int32_t position) {
  if (!ranked_) {
    // All three heads at once, so that a search does not wait for each in turn.
    const ChainView chains = chain_view();
    std::size_t slots[chain_count];
    std::int32_t heads[chain_count];
    chains.read_heads(position, slots, heads);
    if (chains.none_alike(position, heads)) return {};
    Match match;
    if (search_chain(position, heads, match)) return match;
    rank_block(position);
  }
  return search_ranks(position);
}

Match WindowIndex::search_ranks(std::int32_t position) const {
  const std::int32_t rank = rank_at(position);
  if (live_.contains(rank)) return {longest_match, live_.latest(rank)};
  const unsigned char* key = key_at(position);
  Match best;
  const std::int32_t above = live_.next(rank + 1);
  if (above >= 0) {
    const std::int32_t at = live_.latest(above);
    best = {shared_bytes(key, key_at(at)), at};
  }
  const std::int32_t below = live_.previous(rank - 1);
  if (below >= 0) {
    const std::int32_t at = live_.latest(below);
    const std::int32_t count = shared_bytes(key, key_at(at));
    if (count > best.length) best = {count, at};
  }
  return best.length >= shortest_match ? best : Match{};
}

}  // namespace vorl
