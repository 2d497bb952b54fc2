// checksum_test.cpp - the sum that tells whether an input's bytes changed
#include <gtest/gtest.h>

#include <cstring>

#include "jobs/checksum.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace vorl::test {
namespace {

std::uint64_t sum_in_pieces(const Bytes& bytes, std::size_t piece) {
  Checksum sum;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    sum.add(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  return sum.value();
}

TEST(Checksum, TheSameBytesInAnyPiecesGiveTheSameSum) {
  const Bytes bytes = random_bytes(10007, 31);
  const std::uint64_t whole = sum_in_pieces(bytes, bytes.size());
  for (const std::size_t piece : {1, 3, 7, 8, 9, 31, 32, 33, 4096, 65536}) {
    EXPECT_EQ(sum_in_pieces(bytes, piece), whole) << piece;
  }
}

TEST(Checksum, AnyChangedByteOrLengthChangesTheSum) {
  const Bytes bytes = random_bytes(1001, 32);  // a partial block, and a partial word at the end
  const std::uint64_t original = sum_in_pieces(bytes, 64);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    Bytes changed = bytes;
    changed[at] ^= 1;
    EXPECT_NE(sum_in_pieces(changed, 64), original) << at;
  }
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_NE(sum_in_pieces(longer, 64), original);
  EXPECT_NE(sum_in_pieces(Bytes(8), 8), sum_in_pieces(Bytes(16), 8));  // zeros count too
  Bytes swapped = bytes;                                               // two words swapped
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(sum_in_pieces(swapped, 64), original);
  Bytes shorter(bytes.begin(), bytes.end() - 1);
  shorter.push_back(0);  // the last byte zero: the padding must not hide it
  EXPECT_NE(sum_in_pieces(shorter, 64), original);
}

// Key number `n` of a fixed series, so that a test can name two different keys.
Checksum::Key numbered_key(std::uint32_t n) {
  Checksum::Key key;
  const Bytes words = random_bytes(sizeof key.words, n);
  std::memcpy(key.words, words.data(), sizeof key.words);
  key.point = 0x0123456789ABCDEFu + n;
  return key;
}

std::uint64_t keyed_sum(const Checksum::Key& key, const Bytes& bytes) {
  Checksum sum(key);
  sum.add(bytes.data(), bytes.size());
  return sum.value();
}

TEST(Checksum, TheValueDependsOnTheKey) {
  const Bytes bytes = random_bytes(5000, 33);
  EXPECT_NE(keyed_sum(numbered_key(1), bytes), keyed_sum(numbered_key(2), bytes));
  EXPECT_EQ(keyed_sum(numbered_key(1), bytes), keyed_sum(numbered_key(1), bytes));
  // Two runs draw two keys; within one run every sum uses the same.
  EXPECT_EQ(sum_in_pieces(bytes, 100), sum_in_pieces(bytes, 5000));
}

TEST(Checksum, ABlockMadeToCollideUnderOneHalfOfTheKeyIsStillSeen) {
  // Whoever knows the key can pick two words whose first products agree: their factors
  // swapped. The second product, keyed four words on, still tells the blocks apart.
  const Checksum::Key key = numbered_key(3);
  const Bytes bytes = random_bytes(Checksum::hash_block, 34);
  std::uint32_t a, b;
  std::memcpy(&a, bytes.data(), 4);
  std::memcpy(&b, bytes.data() + 4, 4);
  const std::uint32_t forged_a = b + key.words[1] - key.words[0];
  const std::uint32_t forged_b = a + key.words[0] - key.words[1];
  ASSERT_EQ(static_cast<std::uint64_t>(a + key.words[0]) * (b + key.words[1]),
            static_cast<std::uint64_t>(forged_a + key.words[0]) * (forged_b + key.words[1]));
  Bytes forged = bytes;
  std::memcpy(forged.data(), &forged_a, 4);
  std::memcpy(forged.data() + 4, &forged_b, 4);
  ASSERT_NE(forged, bytes);
  EXPECT_NE(keyed_sum(key, forged), keyed_sum(key, bytes));
}

// The process's key is drawn in one call: every word of a long draw must come from the system
// (a word left as it was, zero, has a chance of 2^-64 of being drawn), and two draws differ.
TEST(Checksum, KeysAreDrawnWholeFromTheSystem) {
  unsigned char first[sizeof(Checksum::Key)] = {}, second[sizeof(Checksum::Key)] = {};
  fill_random(first, sizeof first);
  fill_random(second, sizeof second);
  for (std::size_t at = 0; at + 8 <= sizeof first; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, first + at, 8);
    EXPECT_NE(word, 0u) << "at byte " << at;
  }
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
}

}  // namespace
}  // namespace vorl::test
