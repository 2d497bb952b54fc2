// key_ranks.cpp - ranking the keys of a block by sorting them, and the set of live ranks
#include "codec/key_ranks.h"

#include <algorithm>
#include <cassert>

#include "codec/bits.h"
#include "codec/format.h"
#include "codec/match_key.h"

namespace vorl {
namespace {

constexpr std::uint64_t one = 1;

}  // namespace

bool KeyRanks::SortKey::operator<(const SortKey& other) const {
  if (high != other.high) return high < other.high;
  if (low != other.low) return low < other.low;
  return tail < other.tail;
}

unsigned KeyRanks::SortKey::byte(int at) const {
  constexpr int low_end = key_high_bytes + key_low_bytes;
  if (at < key_high_bytes) return static_cast<unsigned>(high >> (56 - 8 * at)) & 0xFF;
  if (at < low_end) return static_cast<unsigned>(low >> (56 - 8 * (at - key_high_bytes))) & 0xFF;
  return at == low_end ? tail >> 8 : tail & 0xFF;
}

// Sorts keys that agree in their first `depth` bytes: by their next byte into 256 buckets, and so
// on. Small groups, and groups where nearly all keys go on alike (long runs of one byte, as in
// sparse data), are finished by comparison of whole words instead.
void KeyRanks::sort_keys(SortKey* keys, SortKey* scratch, std::size_t count, int depth) {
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
    if (depth == longest_match) return;  // all the same key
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
constexpr std::size_t first_buckets = (longest_match + 1) * 256;
static_assert(first_buckets <= 65536, "a first bucket is kept in 16 bits");
}  // namespace

std::size_t KeyRanks::first_bucket(const SortKey& key) {
  int zeros;
  if (key.high != 0) {
    zeros = leading_equal_bytes(key.high);
  } else if (key.low != 0) {
    zeros = key_high_bytes + leading_equal_bytes(key.low);
  } else if (key.tail != 0) {
    zeros = key.tail >> 8 != 0 ? 16 : 17;
  } else {
    return 0;  // all 18 bytes zero: the least key
  }
  return static_cast<std::size_t>(longest_match - zeros) << 8 | key.byte(zeros);
}

// Dense ranks in key order: equal keys share a rank. A run of one key (as in flat areas) is
// ranked through its first position; the other keys are sorted, first into buckets by their
// leading zeros and the byte after them, then each bucket by its further bytes.
void KeyRanks::rank(const unsigned char* text, std::int32_t count) {
  const auto n = static_cast<std::size_t>(count);
  rank_.resize(n);
  // Written field by field where it stays: a key built apart and copied in would be read back
  // in wider pieces than it was written in, which waits for the writes.
  if (distinct_capacity_ < n) {
    distinct_.reset(new SortKey[n]);
    distinct_capacity_ = n;
  }
  std::size_t distinct = 0;
  alike_.clear();
  // A key equals the one before when the 19 bytes from the one before on are all alike: `run`
  // counts the alike bytes in a row that end with the key's last byte.
  std::size_t run = 1;
  for (std::size_t j = 1; n > 0 && j < longest_match; ++j) {
    run = text[j] == text[j - 1] ? run + 1 : 1;
  }
  for (std::size_t k = 0; k < n; ++k) {
    // Inside a run, eight positions at a time while their last bytes go on alike (8 bytes on
    // from the last key's last byte are there while k + 8 <= n).
    while (run > longest_match && k + 8 <= n &&
           load64(text + k + longest_match - 1) == load64(text + k + longest_match - 2)) {
      assert(alike_.back().second == k);  // the position before is alike to its own
      alike_.back().second += 8;
      run += 8;
      k += 8;
    }
    if (k == n) break;
    const unsigned char* key = text + k;
    if (k > 0) {
      const std::size_t last = k + longest_match - 1;
      run = text[last] == text[last - 1] ? run + 1 : 1;
      if (run > longest_match) {  // as the position before
        if (alike_.empty() || alike_.back().second != k) alike_.emplace_back(k, k);
        ++alike_.back().second;
        continue;
      }
    }
    const KeyWords words = load_key(key);
    SortKey& sort_key = distinct_[distinct++];
    sort_key.high = words.high;
    sort_key.low = words.low;
    sort_key.tail = words.tail;
    sort_key.position = static_cast<std::int32_t>(k);
  }

  buckets_.assign(first_buckets + 1, 0);
  bucket_of_.resize(distinct);
  for (std::size_t j = 0; j < distinct; ++j) {
    const std::size_t bucket = first_bucket(distinct_[j]);
    bucket_of_[j] = static_cast<std::uint16_t>(bucket);
    ++buckets_[bucket + 1];
  }
  for (std::size_t b = 1; b < buckets_.size(); ++b) buckets_[b] += buckets_[b - 1];
  sorted_.resize(distinct);
  for (std::size_t j = 0; j < distinct; ++j) {
    sorted_[static_cast<std::size_t>(buckets_[bucket_of_[j]]++)] = distinct_[j];
  }
  // buckets_[b] is now the end of bucket b, and the start of bucket b + 1.
  scratch_.resize(sorted_.size());
  std::size_t start = 0;
  for (std::size_t b = 0; b < first_buckets; ++b) {
    const auto end = static_cast<std::size_t>(buckets_[b]);
    if (end - start > 1) {
      const int agreeing = b < 256 ? longest_match : longest_match + 1 - int(b >> 8);
      sort_keys(sorted_.data() + start, scratch_.data(), end - start, agreeing);
    }
    start = end;
  }

  std::int32_t rank = -1;
  for (std::size_t j = 0; j < sorted_.size(); ++j) {
    if (j == 0 || sorted_[j - 1] < sorted_[j]) ++rank;
    rank_[static_cast<std::size_t>(sorted_[j].position)] = rank;
  }
  for (const auto& [first, end] : alike_) {
    std::fill(rank_.begin() + static_cast<std::ptrdiff_t>(first),
              rank_.begin() + static_cast<std::ptrdiff_t>(end), rank_[first - 1]);
  }
  count_ = rank + 1;
}

void LiveRanks::reset(std::int32_t count) {
  ranks_ = count;
  latest_.resize(static_cast<std::size_t>(count));
  const auto words = static_cast<std::size_t>(count + 63) / 64;
  live_.assign(words, 0);
  summary_.assign((words + 63) / 64, 0);
}

void LiveRanks::insert(std::int32_t rank, std::int32_t position) {
  const auto r = static_cast<std::size_t>(rank);
  latest_[r] = position;
  const std::size_t word = r / 64;
  if (live_[word] == 0) summary_[word / 64] |= one << (word % 64);
  live_[word] |= one << (r % 64);
}

void LiveRanks::erase(std::int32_t rank) {
  const auto r = static_cast<std::size_t>(rank);
  const std::size_t word = r / 64;
  live_[word] &= ~(one << (r % 64));
  if (live_[word] == 0) summary_[word / 64] &= ~(one << (word % 64));
}

bool LiveRanks::contains(std::int32_t rank) const {
  const auto r = static_cast<std::size_t>(rank);
  return (live_[r / 64] >> (r % 64) & 1) != 0;
}

std::int32_t LiveRanks::next(std::int32_t rank) const {
  assert(rank >= 0 && rank <= ranks_);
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

std::int32_t LiveRanks::previous(std::int32_t rank) const {
  assert(rank >= -1 && rank < ranks_);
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

}  // namespace vorl
