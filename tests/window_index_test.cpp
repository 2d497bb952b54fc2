// window_index_test.cpp - the production match finder against the ordered map, answer by
// answer, and its parts (bit scans, key ranks, the live set) against plain standard ones
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "codec/bits.h"
#include "codec/format.h"
#include "codec/key_ranks.h"
#include "codec/streams.h"
#include "codec/window_index.h"
#include "tests/reference/reference_encoder.h"
#include "tests/support.h"

namespace vorl {
namespace test {
namespace {

// The plain bytes with the zeros the format implies: 18 before position 0, and 36 after the end.
struct PaddedText {
  explicit PaddedText(const Bytes& plain) : bytes(plain.size() + 3 * longest_match, 0) {
    if (!plain.empty()) std::memcpy(bytes.data() + longest_match, plain.data(), plain.size());
  }
  const unsigned char* at(std::int32_t position) const {
    return bytes.data() + (position + longest_match);
  }
  reference::MatchKey key(std::int32_t position) const {
    reference::MatchKey k;
    std::copy(at(position), at(position) + longest_match, k.begin());
    return k;
  }
  Bytes bytes;
};

// Runs both indexes over `plain` as the encoder does: one question per token, then the token's
// positions added (the production index may skip some). Every answer must be the same, short
// runs counting as none.
void expect_same_answers(const Bytes& plain, bool every_position) {
  const auto size = static_cast<std::int32_t>(plain.size());
  const PaddedText text(plain);  // the reference's keys
  MemorySource source(plain.data(), plain.size());
  PlainWindow window(source, size);
  WindowIndex index(size);
  reference::MapWindowIndex map;
  for (std::int32_t p = -longest_match; p < 0; ++p) map.add_position(text.key(p), p);
  std::int32_t block_end = 0;
  for (std::int32_t i = 0; i < size;) {
    if (i >= block_end) block_end = index.start_block(i, window);
    Match expected = map.longest_match(text.key(i), i);
    if (expected.length < shortest_match) expected = {};
    const Match found = index.find_match(i);
    ASSERT_EQ(found, expected) << "at " << i << " of " << size;
    const std::int32_t covered = every_position || found.length < shortest_match ? 1 : found.length;
    if (covered == 1) {
      index.add_position(i);
    } else {
      index.add_covered(i, i + covered, i - found.position);
    }
    for (std::int32_t p = i; p < i + covered; ++p) map.add_position(text.key(p), p);
    i += covered;
  }
}

// Every other byte the same: keys fall into a few first buckets of thousands of keys each, so
// that ranking sorts them by their further bytes.
Bytes interleaved(std::size_t size) {
  Bytes bytes = random_bytes(size, 11);
  for (std::size_t k = 0; k < size; k += 2) bytes[k] = 0x41;
  return bytes;
}

// A first block that ranks its keys (zero runs), ending in pieces copied from a few thousand
// bytes back; then a second block of the same pieces, which searches chains: its window starts
// inside the ranked block, and its first answer is the window's oldest position.
Bytes ranked_then_chained(const Generator& zero_runs) {
  Bytes bytes = zero_runs.make(28000);
  const std::size_t copied_from = bytes.size();
  Noise noise(14);
  for (int k = 0; k < 64; ++k) bytes.push_back(noise.byte());
  while (bytes.size() < 44000) {
    const std::size_t reach = std::min<std::size_t>(4000, bytes.size() - copied_from);
    const std::size_t from = bytes.size() - 1 - noise.next() % reach;
    for (std::size_t k = 0, n = 3 + noise.next() % 30; k < n; ++k) bytes.push_back(bytes[from + k]);
    for (std::uint32_t k = 1 + noise.next() % 8; k > 0; --k) bytes.push_back(noise.byte());
  }
  // The second block's first key, and the oldest of its window, the only other one like it.
  const std::size_t second = WindowIndex::search_block;
  for (std::size_t k = 0; k < longest_match; ++k) {
    bytes[second - window_size + k] = bytes[second + k] = static_cast<unsigned char>(0xE0 + k);
  }
  return bytes;
}

TEST(MatchFinder, AnswersAsTheOrderedMapDoesAtEveryPosition) {
  const Generator* zero_runs = nullptr;
  for (const Generator& generator : generators()) {
    if (generator.name == "zero_runs") zero_runs = &generator;
  }
  ASSERT_NE(zero_runs, nullptr);
  const std::vector<Bytes> inputs = {zero_runs->make(80000), interleaved(80000),
                                     random_bytes(50000, 12), periodic(50000, 7),
                                     ranked_then_chained(*zero_runs)};
  for (const Bytes& plain : inputs) {
    expect_same_answers(plain, true);
    expect_same_answers(plain, false);
  }
}

TEST(MatchFinder, AnswersAsTheOrderedMapDoesOnEveryGeneratedKind) {
  for (const Generator& generator : generators()) {
    SCOPED_TRACE(generator.name);
    expect_same_answers(generator.make(70001), false);
  }
  const std::vector<std::string> corpus = corpus_files();
  if (!corpus.empty()) expect_same_answers(read_file(corpus.front()), false);
}

// Indexes on one thread share their chain tables, one after another: a call must see nothing
// of the calls before it, whatever their sizes, also after one whose positions would pass the
// largest stamp, and while another index is still alive.
TEST(MatchFinder, SeesNothingOfTheIndexesBeforeIt) {
  const Bytes plain = samples::generator("atlas").make(9000);
  const Bytes small(plain.begin(), plain.begin() + 700);
  for (int round = 0; round < 2; ++round) {
    expect_same_answers(plain, false);
    expect_same_answers(plain, true);  // the same keys again: none may come from before
    expect_same_answers(small, false);
    expect_same_answers(plain, false);
    { const WindowIndex largest(max_plain_size); }
    expect_same_answers(plain, false);
    const WindowIndex alive(static_cast<std::int32_t>(plain.size()));
    expect_same_answers(plain, false);  // tables of its own
  }
  // A call that ends in a run of zeros leaves its last keys, zeros, up to 17 positions past
  // its size; the next call's zero history and first keys lie on the same chains. Sizes on
  // either side of the multiples of the window put those last positions nearest the window of
  // the next call.
  for (std::size_t size = 4070; size <= 4100; ++size) {
    Bytes ending(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
    std::fill(ending.end() - 40, ending.end(), 0);
    Bytes starting = plain;
    std::fill(starting.begin(), starting.begin() + 10, 0);
    expect_same_answers(ending, false);
    expect_same_answers(starting, false);
  }
}

TEST(BitScans, PortableFormsEqualTheBuiltins) {
  Noise noise(3);
  std::vector<std::uint64_t> values;
  for (int k = 0; k < 64; ++k) {
    values.push_back(std::uint64_t{1} << k);
    values.push_back(~std::uint64_t{0} << k);
    values.push_back(~std::uint64_t{0} >> k);
  }
  for (int k = 0; k < 10000; ++k) {
    const std::uint64_t word = std::uint64_t{noise.next()} << 32 | noise.next();
    values.push_back(word >> (k % 64) | 1u << (k % 3));
  }
  for (const std::uint64_t x : values) {
    ASSERT_EQ(portable::lowest_bit(x), lowest_bit(x)) << x;
    ASSERT_EQ(portable::highest_bit(x), highest_bit(x)) << x;
  }
}

// Runs of one byte of every length from 1 to 40, around the 19 alike bytes that make a key
// equal to the one before it; first 17 bytes of one kind and 30 of another, across the end of
// the first key.
Bytes runs_of_every_length() {
  Bytes bytes(17, 0x41);
  bytes.insert(bytes.end(), 30, 0x42);
  for (std::size_t length = 1; length <= 40; ++length) {
    bytes.insert(bytes.end(), length, length % 2 == 0 ? 0x00 : 0x55);
    bytes.push_back(static_cast<unsigned char>(length));
  }
  return bytes;
}

TEST(KeyRanks, RanksFollowTheOrderOfTheKeys) {
  for (const Bytes& plain : {interleaved(40000), random_bytes(40000, 13), periodic(40000, 3),
                             Bytes(40000, 0), runs_of_every_length()}) {
    const PaddedText text(plain);
    const auto count = static_cast<std::int32_t>(plain.size());
    KeyRanks ranks;
    ranks.rank(text.at(0), count);
    std::vector<reference::MatchKey> keys;
    for (std::int32_t p = 0; p < count; ++p) keys.push_back(text.key(p));
    std::vector<reference::MatchKey> distinct = keys;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    ASSERT_EQ(ranks.count(), static_cast<std::int32_t>(distinct.size()));
    for (std::int32_t p = 0; p < count; ++p) {
      const auto expected =
          std::lower_bound(distinct.begin(), distinct.end(), keys[static_cast<std::size_t>(p)]) -
          distinct.begin();
      ASSERT_EQ(ranks.rank_at(static_cast<std::size_t>(p)), expected) << p;
    }
  }
}

TEST(LiveRanks, BehavesAsAnOrderedSet) {
  constexpr std::int32_t count = 70000;  // more than one summary word
  LiveRanks live;
  live.reset(count);
  std::set<std::int32_t> members;
  Noise noise(7);
  const auto next_random = [&noise] { return noise.next(); };
  for (int step = 0; step < 200000; ++step) {
    const auto rank = static_cast<std::int32_t>(next_random() % count);
    if (next_random() % 3 != 0) {
      live.insert(rank, step);
      members.insert(rank);
      ASSERT_EQ(live.latest(rank), step);
    } else if (members.count(rank) != 0) {
      live.erase(rank);
      members.erase(rank);
    }
    // next takes 0 to count, previous -1 to count - 1, as the index asks them.
    const auto probe = static_cast<std::int32_t>(next_random() % (count + 1));
    ASSERT_EQ(live.contains(probe % count), members.count(probe % count) != 0);
    const auto above = members.lower_bound(probe);
    ASSERT_EQ(live.next(probe), above == members.end() ? -1 : *above) << probe;
    const auto below = members.upper_bound(probe - 1);
    ASSERT_EQ(live.previous(probe - 1), below == members.begin() ? -1 : *std::prev(below)) << probe;
  }
}

}  // namespace
}  // namespace test
}  // namespace vorl
