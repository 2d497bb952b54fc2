// map_window_index_test.cpp - the reference index's lengths, positions, tie-breaks and ageing
//
// These pin the plain ordered-map index that every packed byte is checked against.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/format.h"
#include "tests/reference/reference_encoder.h"
#include "tests/support.h"

namespace vorl {
namespace test {
namespace {

// A key made of one repeated byte, with `at` changed to `value` from there on.
reference::MatchKey key(unsigned char fill, int at = 18, unsigned char value = 0) {
  reference::MatchKey k;
  for (int j = 0; j < 18; ++j) k[static_cast<std::size_t>(j)] = j < at ? fill : value;
  return k;
}

// Keys that share nothing with key(0x80...): distinct per n.
reference::MatchKey filler(std::int32_t n) {
  reference::MatchKey k{};
  k[0] = 0x01;
  k[1] = static_cast<unsigned char>(n >> 16);
  k[2] = static_cast<unsigned char>(n >> 8);
  k[3] = static_cast<unsigned char>(n);
  return k;
}

TEST(MapWindowIndex, EmptyIndexFindsNothing) {
  reference::MapWindowIndex index;
  EXPECT_EQ(index.longest_match(key(0x41), 0), (Match{0, 0}));
}

TEST(MapWindowIndex, StaleKeysAreErasedAndFindNothing) {
  reference::MapWindowIndex index;
  for (std::int32_t p = -18; p < 0; ++p)
    index.add_position(key(0x41, 10, static_cast<unsigned char>(p + 18)), p);
  EXPECT_EQ(index.longest_match(key(0x41), 5000), (Match{0, 0}));
  EXPECT_EQ(index.key_count(), 0u);
}

TEST(MapWindowIndex, KeyAtDistance4096IsLiveAnd4097IsNot) {
  {
    reference::MapWindowIndex index;
    index.add_position(key(0x41), 0);
    EXPECT_EQ(index.longest_match(key(0x41), 4096), (Match{18, 0}));
  }
  reference::MapWindowIndex index;
  index.add_position(key(0x41), 0);
  EXPECT_EQ(index.longest_match(key(0x41), 4097), (Match{0, 0}));
  EXPECT_EQ(index.key_count(), 0u);
}

TEST(MapWindowIndex, EqualKeyGivesItsLatestPositionWhateverTheNeighbours) {
  reference::MapWindowIndex index;
  index.add_position(key(0x41), 5);
  index.add_position(key(0x41, 17, 0x42), 6);  // above, 17 in common
  index.add_position(key(0x41, 17, 0x40), 7);  // below, 17 in common
  index.add_position(key(0x41), 10);
  EXPECT_EQ(index.longest_match(key(0x41), 20), (Match{18, 10}));
  EXPECT_EQ(index.key_count(), 3u);
}

TEST(MapWindowIndex, KeyAboveWinsATie) {
  reference::MapWindowIndex index;
  index.add_position(key(0x41, 5, 0x40), 1);  // below the lookahead, 5 in common
  index.add_position(key(0x41, 5, 0x50), 2);  // above, 5 in common
  EXPECT_EQ(index.longest_match(key(0x41, 5, 0x45), 3), (Match{5, 2}));
  // A longer prefix below still beats the key above.
  index.add_position(key(0x41, 6, 0x40), 3);
  EXPECT_EQ(index.longest_match(key(0x41, 6, 0x45), 4), (Match{6, 3}));
}

TEST(MapWindowIndex, StaleNeighbourIsSkippedForTheNextLiveOne) {
  reference::MapWindowIndex index;
  index.add_position(key(0x41, 4, 0x40), 0);    // below, 4 in common, live
  index.add_position(key(0x41, 8, 0x40), -18);  // below and nearer, stale
  index.add_position(key(0x41, 9, 0x50), -17);  // above and nearer, stale
  index.add_position(key(0x41, 3, 0x50), 1);    // above, 3 in common, live
  EXPECT_EQ(index.longest_match(key(0x41, 10, 0x45), 4080), (Match{4, 0}));
  EXPECT_EQ(index.key_count(), 2u);
}

// The queue starts giving up its oldest entry only from position 4097 on.
TEST(MapWindowIndex, AgesOutOnlyFromPosition4097) {
  for (const bool added_again : {false, true}) {
    reference::MapWindowIndex index;
    const reference::MatchKey oldest = key(0x80);
    index.add_position(oldest, -18);
    for (std::int32_t p = -17; p <= 4096; ++p) {
      index.add_position(p == 1 && added_again ? oldest : filler(p), p);
    }
    EXPECT_EQ(index.key_count(), added_again ? 4114u : 4115u);  // nothing aged at 4096
    index.add_position(filler(4097), 4097);
    EXPECT_EQ(index.key_count(), 4115u);  // one added, and the oldest aged out unless added again
    const Match found = index.longest_match(oldest, 4097);
    EXPECT_EQ(found, added_again ? (Match{18, 1}) : (Match{0, 0})) << added_again;
  }
}

TEST(MapWindowIndex, KeyAddedAgainSurvivesItsOldQueueEntry) {
  reference::MapWindowIndex index;
  const reference::MatchKey again = key(0x80);
  // The entry of position 0 leaves the queue at 4097; that of 100 only at 4197.
  for (std::int32_t p = 0; p <= 4150; ++p)
    index.add_position(p == 0 || p == 100 ? again : filler(p), p);
  EXPECT_EQ(index.longest_match(again, 4151), (Match{18, 100}));
}

// Against a search of every position of the window: the length is the longest prefix that
// the lookahead shares with any string there, and the position gives that length.
TEST(MapWindowIndex, LengthIsTheLongestInTheWindow) {
  Bytes data = random_bytes(12000, 3);
  for (auto& b : data) b = static_cast<unsigned char>(b % 3);  // long matches everywhere
  const auto at = [&](std::int32_t p) {
    return p < 0 || p >= static_cast<std::int32_t>(data.size()) ? static_cast<unsigned char>(0)
                                                                : data[static_cast<std::size_t>(p)];
  };
  const auto key_at = [&](std::int32_t p) {
    reference::MatchKey k;
    for (int j = 0; j < 18; ++j) k[static_cast<std::size_t>(j)] = at(p + j);
    return k;
  };
  const auto shared = [&](std::int32_t a, std::int32_t b) {
    int n = 0;
    while (n < 18 && at(a + n) == at(b + n)) ++n;
    return n;
  };
  reference::MapWindowIndex index;
  for (std::int32_t p = -18; p < 0; ++p) index.add_position(key_at(p), p);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(data.size()); ++i) {
    if (i % 11 == 0) {
      int best = 0;
      for (std::int32_t p = std::max(-18, i - window_size); p < i; ++p)
        best = std::max(best, shared(p, i));
      const Match found = index.longest_match(key_at(i), i);
      ASSERT_EQ(found.length, best) << "at " << i;
      if (best > 0) {
        ASSERT_GE(found.position, i - window_size);
        ASSERT_EQ(shared(found.position, i), best) << "at " << i;
      }
    }
    index.add_position(key_at(i), i);
  }
}

}  // namespace
}  // namespace test
}  // namespace vorl
