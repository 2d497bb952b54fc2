// window_index.cpp - hash chains, and block ranking of the keys with a live set of ranks
#include "codec/window_index.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "codec/format.h"

namespace vorl {
namespace {

std::uint64_t load_be64(const unsigned char* p) {
  return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
         std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
         std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}

unsigned load_be16(const unsigned char* p) { return unsigned{p[0]} << 8 | p[1]; }

}  // namespace

bool WindowIndex::SortKey::operator<(const SortKey& other) const {
  if (high != other.high) return high < other.high;
  if (low != other.low) return low < other.low;
  return tail < other.tail;
}

namespace {

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t value;
  std::memcpy(&value, p, 8);
  return value;
}

std::uint32_t load16(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
}

bool same_key(const unsigned char* a, const unsigned char* b) {
  return ((load64(a) ^ load64(b)) | (load64(a + 8) ^ load64(b + 8)) |
          (load16(a + 16) ^ load16(b + 16))) == 0;
}

bool key_less(const unsigned char* a, const unsigned char* b) {
  const std::uint64_t a0 = load_be64(a), b0 = load_be64(b);
  if (a0 != b0) return a0 < b0;
  const std::uint64_t a1 = load_be64(a + 8), b1 = load_be64(b + 8);
  if (a1 != b1) return a1 < b1;
  return load_be16(a + 16) < load_be16(b + 16);
}

constexpr int chain_hash_bits = 15;
constexpr int key_hash_bits = 14;
constexpr std::int32_t none = INT32_MIN / 2;  // older than any position

// The chains link positions whose first 9, 5 or 3 bytes hash alike.
constexpr int chain_count = 3;
constexpr std::int32_t chain_prefix[chain_count] = {9, 5, 3};

static_assert(chain_prefix[chain_count - 1] == shortest_match,
              "every key that can give a match must be on the last chain");

std::uint64_t low_bytes(std::uint64_t word, int count) {
  return count >= 8 ? word : word & ((std::uint64_t{1} << (8 * count)) - 1);
}

std::size_t chain_hash(const unsigned char* p, int chain) {
  const int prefix = chain_prefix[chain];
  std::uint64_t value = low_bytes(load64(p), prefix);
  if (prefix > 8) value = value * 0x9E3779B97F4A7C15u + low_bytes(load64(p + 8), prefix - 8);
  return static_cast<std::size_t>((value * 0xC2B2AE3D27D4EB4Fu) >> (64 - chain_hash_bits));
}

std::size_t key_hash(const unsigned char* p) {
  const std::uint64_t mixed =
      (load64(p) * 0x9E3779B97F4A7C15u) ^ (load64(p + 8) + load16(p + 16)) * 0xC2B2AE3D27D4EB4Fu;
  return static_cast<std::size_t>(mixed >> (64 - key_hash_bits));
}

std::size_t link_slot(std::int32_t position) {
  return static_cast<std::uint32_t>(position) % window_size;
}

#if defined(__GNUC__)
int lowest_bit(std::uint64_t x) { return __builtin_ctzll(x); }
int highest_bit(std::uint64_t x) { return 63 - __builtin_clzll(x); }
#else
// Bit positions through a de Bruijn sequence: the masks 2^(k+1) - 1 all map to distinct slots.
constexpr std::uint64_t de_bruijn = 0x03F79D71B4CB0A89u;

struct BitTable {
  int index[64] = {};
  constexpr BitTable() {
    for (int k = 0; k < 64; ++k) {
      const std::uint64_t mask = k == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (k + 1)) - 1;
      index[(mask * de_bruijn) >> 58] = k;
    }
  }
};
constexpr BitTable bit_table;

int lowest_bit(std::uint64_t x) { return bit_table.index[((x ^ (x - 1)) * de_bruijn) >> 58]; }

int highest_bit(std::uint64_t x) {
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return bit_table.index[(x * de_bruijn) >> 58];
}
#endif

int leading_equal_bytes(std::uint64_t difference) { return (63 - highest_bit(difference)) / 8; }

std::int32_t shared_bytes(const unsigned char* a, const unsigned char* b) {
  const std::uint64_t d0 = load_be64(a) ^ load_be64(b);
  if (d0 != 0) return leading_equal_bytes(d0);
  const std::uint64_t d1 = load_be64(a + 8) ^ load_be64(b + 8);
  if (d1 != 0) return 8 + leading_equal_bytes(d1);
  if (a[16] != b[16]) return 16;
  return a[17] != b[17] ? 17 : 18;
}

constexpr std::uint64_t one = 1;

}  // namespace

unsigned WindowIndex::SortKey::byte(int at) const {
  if (at < 8) return static_cast<unsigned>(high >> (56 - 8 * at)) & 0xFF;
  if (at < 16) return static_cast<unsigned>(low >> (56 - 8 * (at - 8))) & 0xFF;
  return at == 16 ? tail >> 8 : tail & 0xFF;
}

// Sorts keys that agree in their first `depth` bytes: by their next byte into 256 buckets, and so
// on. Small groups, and groups where nearly all keys go on alike (long runs of one byte, as in
// sparse data), are finished by comparison of whole words instead.
void WindowIndex::sort_keys(SortKey* keys, SortKey* scratch, std::size_t count, int depth) {
  for (;;) {
    if (count <= 16) {
      for (std::size_t j = 1; j < count; ++j) {
        const SortKey key = keys[j];
        std::size_t k = j;
        for (; k > 0 && key < keys[k - 1]; --k) keys[k] = keys[k - 1];
        keys[k] = key;
      }
      return;
    }
    if (depth == vorl::longest_match) return;  // all the same key
    if (count <= 256) {
      std::sort(keys, keys + count);
      return;
    }
    std::size_t ends[256] = {};
    for (std::size_t j = 0; j < count; ++j) ++ends[keys[j].byte(depth)];
    const std::size_t largest = *std::max_element(ends, ends + 256);
    if (largest == count) {  // one byte value throughout
      ++depth;
      continue;
    }
    if (largest > count - count / 8) {
      std::sort(keys, keys + count);
      return;
    }
    std::size_t at = 0;
    for (std::size_t& end : ends) {
      at += end;
      end = at;
    }
    for (std::size_t j = count; j-- > 0;) scratch[--ends[keys[j].byte(depth)]] = keys[j];
    std::copy(scratch, scratch + count, keys);
    // ends[b] is now the start of bucket b.
    for (unsigned b = 0; b < 256; ++b) {
      const std::size_t first = ends[b];
      const std::size_t last = b == 255 ? count : ends[b + 1];
      if (last - first > 1) sort_keys(keys + first, scratch, last - first, depth + 1);
    }
    return;
  }
}

// The first sorting step puts a key by its leading zero bytes and the byte after them: more
// zeros first, then that byte. Zeros are the transparent pixels of sprites; keys that share
// long runs of them differ only after those runs, and would otherwise take many steps.
namespace {
constexpr std::size_t first_buckets = (vorl::longest_match + 1) * 256;
static_assert(first_buckets <= 65536, "a first bucket is kept in 16 bits");
}  // namespace

std::size_t WindowIndex::first_bucket(const SortKey& key) {
  int zeros;
  if (key.high != 0) {
    zeros = (63 - highest_bit(key.high)) / 8;
  } else if (key.low != 0) {
    zeros = 8 + (63 - highest_bit(key.low)) / 8;
  } else if (key.tail != 0) {
    zeros = key.tail >> 8 != 0 ? 16 : 17;
  } else {
    return 0;  // all 18 bytes zero: the least key
  }
  return static_cast<std::size_t>(vorl::longest_match - zeros) << 8 | key.byte(zeros);
}

// Dense ranks in key order: equal keys share a rank. A run of one key (as in flat areas) is
// ranked through its first position; the other keys are sorted, first into buckets by their
// leading zeros and the byte after them, then each bucket by its further bytes.
void WindowIndex::rank_keys(std::int32_t count) {
  const auto n = static_cast<std::size_t>(count);
  rank_.resize(n);
  distinct_.clear();
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned char* key = text_ + k;
    if (k > 0 && same_key(key, key - 1)) {
      rank_[k] = -1;  // as the position before
      continue;
    }
    distinct_.push_back(
        {load_be64(key), load_be64(key + 8), load_be16(key + 16), static_cast<std::int32_t>(k)});
  }

  buckets_.assign(first_buckets + 1, 0);
  bucket_of_.resize(distinct_.size());
  for (std::size_t j = 0; j < distinct_.size(); ++j) {
    const std::size_t bucket = first_bucket(distinct_[j]);
    bucket_of_[j] = static_cast<std::uint16_t>(bucket);
    ++buckets_[bucket + 1];
  }
  for (std::size_t b = 1; b < buckets_.size(); ++b) buckets_[b] += buckets_[b - 1];
  sorted_.resize(distinct_.size());
  for (std::size_t j = 0; j < distinct_.size(); ++j) {
    sorted_[static_cast<std::size_t>(buckets_[bucket_of_[j]]++)] = distinct_[j];
  }
  // buckets_[b] is now the end of bucket b, and the start of bucket b + 1.
  scratch_.resize(sorted_.size());
  std::size_t start = 0;
  for (std::size_t b = 0; b < first_buckets; ++b) {
    const auto end = static_cast<std::size_t>(buckets_[b]);
    if (end - start > 1) {
      const int agreeing = b < 256 ? vorl::longest_match : vorl::longest_match + 1 - int(b >> 8);
      sort_keys(sorted_.data() + start, scratch_.data(), end - start, agreeing);
    }
    start = end;
  }

  std::int32_t rank = -1;
  for (std::size_t j = 0; j < sorted_.size(); ++j) {
    if (j == 0 || sorted_[j - 1] < sorted_[j]) ++rank;
    rank_[static_cast<std::size_t>(sorted_[j].position)] = rank;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (rank_[k] < 0) rank_[k] = rank_[k - 1];
  }
  ranks_ = rank + 1;
  latest_.resize(static_cast<std::size_t>(ranks_));
}

WindowIndex::WindowIndex()
    : chain_heads_(std::size_t{chain_count} << chain_hash_bits, none),
      chain_links_(std::size_t{chain_count} * window_size, none),
      latest_by_key_(std::size_t{1} << key_hash_bits, none) {}

void WindowIndex::start_block(const unsigned char* text, std::int32_t first, std::int32_t end,
                              std::int32_t live_end) {
  assert(first >= -vorl::longest_match &&
         first <= std::max(live_end - window_size, -vorl::longest_match));
  text_ = text;
  first_ = first;
  end_ = end;
  block_start_ = live_end;
  chain_steps_ = 0;
  ranked_ = false;
  if (live_end == 0) {  // the zero history: positions -18 to -1
    for (std::int32_t p = -vorl::longest_match; p < 0; ++p) add_position(p);
  }
}

void WindowIndex::rank_block(std::int32_t live_end) {
  rank_keys(end_ - first_);
  const auto words = static_cast<std::size_t>(ranks_ + 63) / 64;
  live_.assign(words, 0);
  summary_.assign((words + 63) / 64, 0);
  for (std::int32_t p = std::max(first_, live_end - window_size); p < live_end; ++p) {
    insert(rank_at(p), p);
  }
  ranked_ = true;
}

void WindowIndex::insert(std::int32_t rank, std::int32_t position) {
  const auto r = static_cast<std::size_t>(rank);
  latest_[r] = position;
  const std::size_t word = r / 64;
  if (live_[word] == 0) summary_[word / 64] |= one << (word % 64);
  live_[word] |= one << (r % 64);
}

void WindowIndex::erase(std::int32_t rank) {
  const auto r = static_cast<std::size_t>(rank);
  const std::size_t word = r / 64;
  live_[word] &= ~(one << (r % 64));
  if (live_[word] == 0) summary_[word / 64] &= ~(one << (word % 64));
}

bool WindowIndex::contains(std::int32_t rank) const {
  const auto r = static_cast<std::size_t>(rank);
  return (live_[r / 64] >> (r % 64) & 1) != 0;
}

std::int32_t WindowIndex::next_live(std::int32_t rank) const {
  if (rank >= ranks_) return -1;
  auto word = static_cast<std::size_t>(rank) / 64;
  const std::uint64_t bits = live_[word] & (~std::uint64_t{0} << (rank % 64));
  if (bits != 0) return static_cast<std::int32_t>(word * 64) + lowest_bit(bits);
  ++word;
  for (std::size_t s = word / 64; s < summary_.size(); ++s) {
    std::uint64_t words = summary_[s];
    if (s == word / 64) words &= ~std::uint64_t{0} << (word % 64);
    if (words != 0) {
      const std::size_t w = s * 64 + static_cast<std::size_t>(lowest_bit(words));
      return static_cast<std::int32_t>(w * 64) + lowest_bit(live_[w]);
    }
  }
  return -1;
}

std::int32_t WindowIndex::previous_live(std::int32_t rank) const {
  if (rank < 0) return -1;
  auto word = static_cast<std::size_t>(rank) / 64;
  const std::uint64_t bits = live_[word] & (~std::uint64_t{0} >> (63 - rank % 64));
  if (bits != 0) return static_cast<std::int32_t>(word * 64) + highest_bit(bits);
  if (word == 0) return -1;
  --word;
  for (std::size_t s = word / 64 + 1; s-- > 0;) {
    std::uint64_t words = summary_[s];
    if (s == word / 64) words &= ~std::uint64_t{0} >> (63 - word % 64);
    if (words != 0) {
      const std::size_t w = s * 64 + static_cast<std::size_t>(highest_bit(words));
      return static_cast<std::int32_t>(w * 64) + highest_bit(live_[w]);
    }
  }
  return -1;
}

void WindowIndex::add_position(std::int32_t position) {
  const unsigned char* key = key_at(position);
  for (int chain = 0; chain < chain_count; ++chain) {
    std::int32_t& head = chain_heads_[(std::size_t{static_cast<unsigned>(chain)} << chain_hash_bits) +
                                      chain_hash(key, chain)];
    chain_links_[static_cast<std::size_t>(chain) * window_size + link_slot(position)] = head;
    head = position;
  }
  latest_by_key_[key_hash(key)] = position;
  if (!ranked_) return;
  insert(rank_at(position), position);
  retire(position - window_size);
}

void WindowIndex::retire(std::int32_t leaving) {
  if (!ranked_ || leaving < first_) return;  // the chains end at the window by position
  const std::int32_t rank = rank_at(leaving);
  if (latest_[static_cast<std::size_t>(rank)] == leaving) erase(rank);
}

void WindowIndex::add_covered(std::int32_t first, std::int32_t end, std::int32_t distance) {
  // A reference that overlaps its own bytes (runs: distance 1) repeats at its distance: a key
  // equal to the one `distance` further on is skipped. The last `distance` keys are always added.
  std::int32_t p = first;
  for (; p < end - distance; ++p) {
    if (same_key(key_at(p), key_at(p + distance))) {
      retire(p - window_size);
    } else {
      add_position(p);
    }
  }
  for (; p < end; ++p) add_position(p);
}

// Walks the keys whose first 9 bytes hash like the lookahead's, most recent first, so that
// the first time a key is met is its latest occurrence. If some share 9 bytes, they alone
// can be the answer; otherwise the same with 5 bytes, then 3. Gives up (false) once the block's
// walks have cost more than a few steps per position.
bool WindowIndex::search_chain(std::int32_t position, Match& match) {
  const unsigned char* key = key_at(position);
  const std::int32_t oldest = position - window_size;
  const std::size_t shortest_chain = std::size_t{chain_count - 1} << chain_hash_bits;
  if (chain_heads_[shortest_chain + chain_hash(key, chain_count - 1)] < oldest) {
    match = {};  // nothing in the window starts with these three bytes
    return true;
  }
  const std::int32_t same = latest_by_key_[key_hash(key)];
  if (same >= oldest && same >= first_ && same_key(key_at(same), key)) {
    match = {vorl::longest_match, same};
    return true;
  }
  const std::int64_t allowance = 4 * std::int64_t{position - block_start_} + 4 * window_size;
  struct Candidate {
    std::int32_t length = 0;
    std::int32_t position = 0;
    const unsigned char* key = nullptr;
  } above, below;
  for (int chain = 0; chain < chain_count; ++chain) {
    const std::int32_t* links = chain_links_.data() + static_cast<std::size_t>(chain) * window_size;
    const std::int32_t least = chain_prefix[chain];
    std::int32_t p = chain_heads_[(std::size_t{static_cast<unsigned>(chain)} << chain_hash_bits) +
                                  chain_hash(key, chain)];
    for (; p >= oldest; p = links[link_slot(p)]) {
      if (++chain_steps_ > allowance) return false;
      const unsigned char* other = key_at(p);
      const std::int32_t count = shared_bytes(other, key);
      if (count < least) continue;  // another prefix with the same hash
      if (count == vorl::longest_match) {
        match = {count, p};
        return true;
      }
      // Above the lookahead, the more it shares the nearer it is; on a tie the lesser key is.
      if (other[count] > key[count]) {
        if (count > above.length || (count == above.length && key_less(other, above.key))) {
          above = {count, p, other};
        }
      } else if (count > below.length || (count == below.length && key_less(below.key, other))) {
        below = {count, p, other};
      }
    }
    if (above.length > 0 || below.length > 0) break;
  }
  if (below.length > above.length) {
    match = {below.length, below.position};
  } else {
    match = {above.length, above.position};
  }
  return true;
}

Match WindowIndex::longest_match(std::int32_t position) {
  Match match;
  if (!ranked_ && search_chain(position, match)) return match;
  if (!ranked_) rank_block(position);
  return search_ranks(position);
}

Match WindowIndex::search_ranks(std::int32_t position) const {
  const std::int32_t rank = rank_at(position);
  if (contains(rank)) return {vorl::longest_match, latest_[static_cast<std::size_t>(rank)]};
  const unsigned char* key = key_at(position);
  Match best;
  const std::int32_t above = next_live(rank + 1);
  if (above >= 0) {
    const std::int32_t at = latest_[static_cast<std::size_t>(above)];
    best = {shared_bytes(key, key_at(at)), at};
  }
  const std::int32_t below = previous_live(rank - 1);
  if (below >= 0) {
    const std::int32_t at = latest_[static_cast<std::size_t>(below)];
    const std::int32_t count = shared_bytes(key, key_at(at));
    if (count > best.length) best = {count, at};
  }
  return best.length >= shortest_match ? best : Match{};
}

}  // namespace vorl
