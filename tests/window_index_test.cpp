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

// How the tokens are cut: one position each; each match whole, as the encoder cuts them; or
// some matches cut short, which the index must take as well: the references then fall at other
// places in periodic data, and at other distances from where it ends.
enum class Cuts { each_position, whole, some_short };

// Runs both indexes over `plain` as the encoder does: one question per token, then the token's
// positions added (the production index may skip some). Every answer must be the same, short
// runs counting as none.
void expect_same_answers(const Bytes& plain, Cuts cuts) {
  const auto size = static_cast<std::int32_t>(plain.size());
  const PaddedText text(plain);  // the reference's keys
  MemorySource source(plain.data(), plain.size());
  PlainWindow window(source, size);
  WindowIndex index(size);
  reference::MapWindowIndex map;
  for (std::int32_t p = -longest_match; p < 0; ++p) map.add_position(text.key(p), p);
  std::int32_t block_end = 0;
  Noise noise(static_cast<std::uint32_t>(plain.size()));
  for (std::int32_t i = 0; i < size;) {
    if (i >= block_end) block_end = index.start_block(i, window);
    Match expected = map.longest_match(text.key(i), i);
    if (expected.length < shortest_match) expected = {};
    const Match found = index.find_match(i);
    ASSERT_EQ(found, expected) << "at " << i << " of " << size;
    std::int32_t covered = found.length;
    if (cuts == Cuts::each_position || found.length < shortest_match) {
      covered = 1;
    } else if (cuts == Cuts::some_short && noise.next() % 2 == 0) {
      covered = shortest_match +
                static_cast<std::int32_t>(noise.next() % (found.length - shortest_match + 1));
    }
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

// Periodic data whose period holds one string of 18 bytes twice, half a period apart: the key
// that starts it stands twice among the positions of one period, and which of the two occurs
// last depends on where one asks.
Bytes period_with_a_repeat(std::size_t size, std::size_t period) {
  Bytes pattern = random_bytes(period, static_cast<std::uint32_t>(period));
  std::copy(pattern.begin(), pattern.begin() + longest_match,
            pattern.begin() + static_cast<std::ptrdiff_t>(period / 2));
  Bytes bytes(size);
  for (std::size_t k = 0; k < size; ++k) bytes[k] = pattern[k % period];
  return bytes;
}

// Stretches of periodic data, each of its own period and length, made afresh or of bytes from
// further back: repeats at one distance that start, break off anywhere and start again.
Bytes periodic_stretches(std::size_t size) {
  Noise noise(21);
  Bytes bytes;
  while (bytes.size() < size) {
    const std::size_t period = 3 + noise.next() % 70, length = 20 + noise.next() % 3000;
    Bytes pattern = random_bytes(period, noise.next());
    if (bytes.size() > window_size && noise.next() % 2 == 0) {
      const std::size_t from = bytes.size() - 1 - noise.next() % (window_size - period);
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                bytes.begin() + static_cast<std::ptrdiff_t>(from + period), pattern.begin());
    }
    for (std::size_t k = 0; k < length; ++k) bytes.push_back(pattern[k % period]);
  }
  return bytes;
}

TEST(MatchFinder, AnswersAsTheOrderedMapDoesOverRepeatsAtOneDistance) {
  std::vector<Bytes> inputs;
  for (const std::size_t period : {3, 4, 18, 29, 64, 2047, 2048, 2049}) {
    inputs.push_back(periodic(3 * window_size + 500, period));
  }
  // A repeat of 17 or 241 positions (4097 = 17 x 241) puts a position one window and one
  // position back at every 17th or 241st position: a key asked for there also stands just past
  // the window.
  for (const std::size_t period : {17, 241}) {
    for (std::size_t size = 3 * window_size; size < 3 * window_size + 8; ++size) {
      inputs.push_back(periodic(size, period));
    }
  }
  for (const std::size_t period : {40, 60, 100}) {
    for (std::size_t size = 3 * window_size; size < 3 * window_size + 8; ++size) {
      inputs.push_back(period_with_a_repeat(size, period));
    }
  }
  inputs.push_back(periodic_stretches(60000));
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    SCOPED_TRACE("input " + std::to_string(k));
    expect_same_answers(inputs[k], Cuts::whole);
    expect_same_answers(inputs[k], Cuts::some_short);
  }
}

// Eight bytes at a time, the first six of them one of a few words: many keys share 6 or 7 bytes.
Bytes words_of_six(std::size_t size, std::uint32_t state) {
  const Bytes words = random_bytes(64 * 6, state);
  Noise noise(state);
  Bytes bytes;
  while (bytes.size() < size) {
    const std::size_t word = noise.next() % 64 * 6;
    bytes.insert(bytes.end(), words.begin() + word, words.begin() + word + 6);
    bytes.push_back(static_cast<unsigned char>(noise.next()));
    bytes.push_back(static_cast<unsigned char>(noise.next()));
  }
  bytes.resize(size);
  return bytes;
}

// Puts `what` into `bytes` at `at`.
void put(Bytes& bytes, std::size_t at, const Bytes& what) {
  std::copy(what.begin(), what.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Textures, whose answers are nearly all 8 bytes or more, so that the second block leaves out
// the 5-byte chain; then keys sharing 6 or 7 bytes, so that the third puts its positions on
// all chains again. A string, asked for after noise in the third block, shares 7 bytes with
// one of the second block and 5 with one of its own: only the 3-byte chain has the longer.
Bytes five_byte_chain_back(std::size_t block) {
  Bytes bytes = samples::generator("gradient16").make(block);
  const Bytes words = words_of_six(block + 5000, 7);
  bytes.insert(bytes.end(), words.begin(), words.end());
  const Bytes string = random_bytes(40, 8);
  Bytes seven = string, five = string;
  seven[7] ^= 0x33;
  five[5] ^= 0x33;
  put(bytes, 2 * block - 800, seven);
  put(bytes, 2 * block + 1200, five);
  put(bytes, 2 * block + 1400, random_bytes(100, 9));
  put(bytes, 2 * block + 1500, string);
  return bytes;
}

// The same, with a string in the first positions of the third block, which went on the chains
// ahead of its searches, without the 5-byte chain; a window later, a search whose key shares 6
// bytes with it and 5 with a later one, when the 5-byte chain holds only the later. Noise
// before each makes literals, so that a search falls on the second block's last position and
// on the strings.
Bytes added_ahead_of_five_byte_chain(std::size_t block) {
  Bytes bytes = five_byte_chain_back(block);
  const Bytes string = random_bytes(30, 10);
  Bytes six = string, five = string;
  six[6] ^= 0x5A;
  five[5] ^= 0x5A;
  put(bytes, 2 * block - 40, random_bytes(50, 11));
  put(bytes, 2 * block + 10, string);
  put(bytes, 2 * block + 2460, random_bytes(40, 13));
  put(bytes, 2 * block + 2500, five);
  put(bytes, 2 * block + 4061, random_bytes(40, 12));
  put(bytes, 2 * block + 4101, six);
  return bytes;
}

// Blocks that leave out the longer chains: periodic data, whose blocks from the second on put
// their positions on the 3-byte chain alone; and blocks that put them on a longer chain again
// after one that left it out, whose first searches reach back into that one, also to positions
// the last block added ahead of its searches.
TEST(MatchFinder, AnswersAsTheOrderedMapDoesAcrossBlocksOfOtherChains) {
  constexpr std::size_t block = WindowIndex::search_block;
  std::vector<Bytes> inputs;
  for (const std::size_t period : {40, 100}) {
    inputs.push_back(period_with_a_repeat(3 * block + 500, period));
  }
  inputs.push_back(periodic(3 * block, 2048));
  // Noise, then textures from half-way through the second block, whose walks put the third
  // block's positions on the 8-byte chain again. A string near the end of the second block
  // comes again in the third, first with its 13th byte changed: the longest match is in the
  // second block both times.
  Bytes then_textures = random_bytes(block + block / 2, 5);
  const Bytes textures = samples::generator("gradient16").make(block + block / 2);
  then_textures.insert(then_textures.end(), textures.begin(), textures.end());
  const Bytes string = random_bytes(40, 6);
  Bytes near = string;
  near[12] ^= 0x5A;
  std::copy(string.begin(), string.end(), then_textures.begin() + (2 * block - 600));
  std::copy(near.begin(), near.end(), then_textures.begin() + (2 * block + 900));
  std::copy(string.begin(), string.end(), then_textures.begin() + (2 * block + 1000));
  inputs.push_back(then_textures);
  inputs.push_back(five_byte_chain_back(block));
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    SCOPED_TRACE("input " + std::to_string(k));
    expect_same_answers(inputs[k], Cuts::whole);
    expect_same_answers(inputs[k], Cuts::some_short);
  }
  expect_same_answers(added_ahead_of_five_byte_chain(block), Cuts::whole);
}

// Runs of 0xFF and of 0x00, each broken by a byte next to one of them: many keys whose first or
// second eight bytes are all 0xFF or all 0x00, the words nothing lies beyond, and keys just
// below and above them.
Bytes extreme_words(std::size_t size, std::uint32_t state) {
  Noise noise(state);
  constexpr unsigned char breaks[] = {0x00, 0x01, 0xFE, 0xFF};
  Bytes bytes;
  while (bytes.size() < size) {
    const unsigned char run = noise.next() % 2 == 0 ? 0xFF : 0x00;
    bytes.insert(bytes.end(), 1 + noise.next() % 24, run);
    bytes.push_back(breaks[noise.next() % 4]);
  }
  bytes.resize(size);
  return bytes;
}

TEST(MatchFinder, AnswersAsTheOrderedMapDoesWithKeysOfTheExtremeWords) {
  for (const std::uint32_t state : {1, 2}) {
    const Bytes plain = extreme_words(20000, state);
    expect_same_answers(plain, Cuts::each_position);
    expect_same_answers(plain, Cuts::whole);
  }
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
    expect_same_answers(plain, Cuts::each_position);
    expect_same_answers(plain, Cuts::whole);
    expect_same_answers(plain, Cuts::some_short);
  }
}

TEST(MatchFinder, AnswersAsTheOrderedMapDoesOnEveryGeneratedKind) {
  for (const Generator& generator : generators()) {
    SCOPED_TRACE(generator.name);
    expect_same_answers(generator.make(70001), Cuts::whole);
  }
  const std::vector<std::string> corpus = corpus_files();
  if (!corpus.empty()) expect_same_answers(read_file(corpus.front()), Cuts::whole);
}

// Indexes on one thread share their chain tables, one after another: a call must see nothing
// of the calls before it, whatever their sizes, also after one whose positions would pass the
// largest stamp, and while another index is still alive.
TEST(MatchFinder, SeesNothingOfTheIndexesBeforeIt) {
  const Bytes plain = samples::generator("atlas").make(9000);
  const Bytes small(plain.begin(), plain.begin() + 700);
  for (int round = 0; round < 2; ++round) {
    expect_same_answers(plain, Cuts::whole);
    // The same keys again: none may come from before.
    expect_same_answers(plain, Cuts::each_position);
    expect_same_answers(small, Cuts::whole);
    expect_same_answers(plain, Cuts::whole);
    { const WindowIndex largest(max_plain_size); }
    expect_same_answers(plain, Cuts::whole);
    const WindowIndex alive(static_cast<std::int32_t>(plain.size()));
    expect_same_answers(plain, Cuts::whole);  // tables of its own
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
    expect_same_answers(ending, Cuts::whole);
    expect_same_answers(starting, Cuts::whole);
  }
}

// The words the hashes and the walks read are the same on a machine of either byte order.
TEST(Words, LoadInTheOrderTheirNamesSay) {
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(load_be64(bytes), 0x0102030405060708u);
  EXPECT_EQ(load_le64(bytes), 0x0807060504030201u);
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
