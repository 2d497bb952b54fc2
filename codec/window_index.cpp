// window_index.cpp - block ranking of the keys and the live set of ranks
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

bool same_key(const unsigned char* a, const unsigned char* b) {
  return std::memcmp(a, b, longest_match) == 0;
}

// Keys compare as unsigned bytes, which is the order of their big-endian words.
bool key_less(const unsigned char* a, const unsigned char* b) {
  const std::uint64_t a0 = load_be64(a), b0 = load_be64(b);
  if (a0 != b0) return a0 < b0;
  const std::uint64_t a1 = load_be64(a + 8), b1 = load_be64(b + 8);
  if (a1 != b1) return a1 < b1;
  return load_be16(a + 16) < load_be16(b + 16);
}

std::size_t key_hash(const unsigned char* p) {
  std::uint64_t w0, w1;
  std::memcpy(&w0, p, 8);
  std::memcpy(&w1, p + 8, 8);
  const std::uint64_t mixed = (w0 * 0x9E3779B97F4A7C15u) ^ (w1 * 0xC2B2AE3D27D4EB4Fu) ^
                              (load_be16(p + 16) * 0x165667B19E3779F9u);
  return static_cast<std::size_t>(mixed ^ mixed >> 29);
}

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

// Dense ranks in key order: equal keys share a rank. Runs of one key (as in flat areas) and
// repeats found through a hash table are ranked through their first occurrence, so only the
// distinct keys are sorted: first by their leading two bytes into 65536 buckets, then each
// bucket by comparison.
void WindowIndex::rank_keys(std::int32_t count) {
  const auto n = static_cast<std::size_t>(count);
  rank_.resize(n);
  distinct_.clear();
  std::size_t slot_count = 1024;
  while (slot_count < 2 * n) slot_count *= 2;
  slots_.assign(slot_count, -1);
  const std::size_t mask = slot_count - 1;
  // First rank_ holds each position's first occurrence of its key.
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned char* key = text_ + k;
    if (k > 0 && same_key(key, key - 1)) {
      rank_[k] = rank_[k - 1];
      continue;
    }
    std::size_t slot = key_hash(key) & mask;
    while (slots_[slot] >= 0 && !same_key(text_ + slots_[slot], key)) slot = (slot + 1) & mask;
    if (slots_[slot] < 0) {
      slots_[slot] = static_cast<std::int32_t>(k);
      distinct_.push_back(static_cast<std::int32_t>(k));
    }
    rank_[k] = slots_[slot];
  }

  buckets_.assign(65537, 0);
  for (const std::int32_t k : distinct_) ++buckets_[load_be16(text_ + k) + 1];
  for (std::size_t b = 1; b < buckets_.size(); ++b) buckets_[b] += buckets_[b - 1];
  sorted_.resize(distinct_.size());
  for (const std::int32_t k : distinct_) {
    sorted_[static_cast<std::size_t>(buckets_[load_be16(text_ + k)]++)] = k;
  }
  // buckets_[b] is now the end of bucket b, and the start of bucket b + 1.
  std::size_t start = 0;
  for (std::size_t b = 0; b < 65536; ++b) {
    const auto end = static_cast<std::size_t>(buckets_[b]);
    if (end - start > 1) {
      std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(start),
                sorted_.begin() + static_cast<std::ptrdiff_t>(end),
                [this](std::int32_t x, std::int32_t y) { return key_less(text_ + x, text_ + y); });
    }
    start = end;
  }

  // The first occurrences take their place in the order as their rank; the rest follow them.
  // latest_ serves as scratch for the ranks of first occurrences.
  latest_.resize(n);
  for (std::size_t r = 0; r < sorted_.size(); ++r) {
    latest_[static_cast<std::size_t>(sorted_[r])] = static_cast<std::int32_t>(r);
  }
  for (std::size_t k = 0; k < n; ++k) rank_[k] = latest_[static_cast<std::size_t>(rank_[k])];
  ranks_ = static_cast<std::int32_t>(sorted_.size());
}

void WindowIndex::start_block(const unsigned char* text, std::int32_t first, std::int32_t end,
                              std::int32_t live_end) {
  text_ = text;
  first_ = first;
  rank_keys(end - first);
  const auto words = static_cast<std::size_t>(ranks_ + 63) / 64;
  live_.assign(words, 0);
  summary_.assign((words + 63) / 64, 0);
  for (std::int32_t p = std::max(first, -vorl::longest_match); p < live_end; ++p) {
    insert(rank_at(p), p);
  }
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
  insert(rank_at(position), position);
  const std::int32_t leaving = position - window_size;
  if (leaving < first_) return;
  const std::int32_t rank = rank_at(leaving);
  if (latest_[static_cast<std::size_t>(rank)] == leaving) erase(rank);
}

Match WindowIndex::longest_match(std::int32_t position) const {
  const std::int32_t rank = rank_at(position);
  if (contains(rank)) return {vorl::longest_match, latest_[static_cast<std::size_t>(rank)]};
  const unsigned char* key = text_ + (position - first_);
  Match best;
  const std::int32_t above = next_live(rank + 1);
  if (above >= 0) {
    const std::int32_t at = latest_[static_cast<std::size_t>(above)];
    const std::int32_t count = shared_bytes(key, text_ + (at - first_));
    if (count > 0) best = {count, at};
  }
  const std::int32_t below = previous_live(rank - 1);
  if (below >= 0) {
    const std::int32_t at = latest_[static_cast<std::size_t>(below)];
    const std::int32_t count = shared_bytes(key, text_ + (at - first_));
    if (count > best.length) best = {count, at};
  }
  return best;
}

}  // namespace vorl
