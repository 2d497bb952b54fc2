// checksum_test.cpp - the sum that tells whether an input's bytes changed
#include <gtest/gtest.h>

#include "app/checksum.h"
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
  const Bytes bytes = random_bytes(1000, 32);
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
  Bytes swapped = bytes;  // two words in other lanes, swapped
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(sum_in_pieces(swapped, 64), original);
}

}  // namespace
}  // namespace vorl::test
